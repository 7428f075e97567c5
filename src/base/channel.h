// A bounded hand-over between two threads of one pipeline: the sender waits
// while the channel is full, the receiver while it is empty, and Close ends
// both waits.
//
//   base::Channel<std::string> pieces(4);
//   std::jthread parser([&] { while (auto p = pieces.Receive()) Parse(*p); });
//   pieces.Send(std::move(piece));   // waits for room
//   pieces.Close();                  // the parser drains what is left and ends
//
// Thread-safe. A channel must outlive every call on it.
//
// A sender that found the channel full is woken once it is at most half
// full again, to fill it in one go rather than a value at a time; and
// waiters are woken after the lock is let go, so that a thread woken does
// not at once wait for the lock and wake a second time. Each wake-up can
// take the processor of the thread that woke it: a pipeline on two cores
// keeps the thread that limits it running longer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace fernwick::base {

template <class T>
class Channel {
 public:
  // Holds at most `capacity` (at least 1) values.
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room, then adds `value` at the back. False, with the value
  // dropped, when the channel is closed (before or during the wait).
  bool Send(T value) {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Waits for a value and takes it; std::nullopt once the channel is closed
  // and every value sent before has been taken.
  std::optional<T> Receive() {
    std::optional<T> value;
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      value.emplace(TakeFront(wake));
    }
    if (wake) room_.notify_one();
    return value;
  }

  // The front value, taken without waiting; std::nullopt when there is none.
  std::optional<T> TryReceive() {
    std::optional<T> value;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      value.emplace(TakeFront(wake));
    }
    if (wake) room_.notify_one();
    return value;
  }

  // No more values: waiting and later sends fail, the receiver drains the rest.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    room_.notify_all();
    ready_.notify_all();
  }

 private:
  // Takes the front value, with `mu_` held; `wake` tells whether the room
  // left is enough to wake a sender for.
  T TakeFront(bool& wake) {
    T value = std::move(items_.front());
    items_.pop_front();
    wake = items_.size() <= capacity_ / 2;
    return value;
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace fernwick::base
