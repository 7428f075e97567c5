// A queue between tasks, the way one task hands values to another: any thread
// pushes, any other pops (waiting, with a time limit, or not at all), and
// ReceiveEither waits on two queues at once.
//
//   base::Queue<base::Error> errors(1);     // room for one error
//   errors.Push(err);                       // false when full
//   auto e = errors.PopFor(500ms);          // std::nullopt after 500 ms
//   auto v = base::ReceiveEither(errors, controls);  // variant index 0 or 1
//
// Thread-safe. A queue must outlive every call on it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace fernwick::base {

namespace queue_internal {

// Woken by every push to a queue it watches.
struct Watcher {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void Wake() {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  }
};

}  // namespace queue_internal

template <class T>
class Queue {
 public:
  // Holds at most `capacity` values.
  explicit Queue(std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds `value` at the back; false (and nothing added) when the queue is full.
  bool Push(T value) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_one();
    // Woken under our lock, so a watcher cannot unregister and go meanwhile.
    for (queue_internal::Watcher* w : watchers_) w->Wake();
    return true;
  }

  // The front value, removed; std::nullopt when the queue is empty.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Waits for a value.
  T Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    return *TakeLocked();
  }

  // Waits up to `limit` for a value; std::nullopt when none came.
  std::optional<T> PopFor(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !items_.empty(); });
    return TakeLocked();
  }

 private:
  template <class A, class B>
  friend std::variant<A, B> ReceiveEither(Queue<A>& a, Queue<B>& b);

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  void Watch(queue_internal::Watcher* w) {
    std::lock_guard lock(mu_);
    watchers_.push_back(w);
  }

  void Unwatch(queue_internal::Watcher* w) {
    std::lock_guard lock(mu_);
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), w), watchers_.end());
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::vector<queue_internal::Watcher*> watchers_;
};

// Waits until `a` or `b` holds a value and takes it: index 0 of the result
// for `a`, 1 for `b`. When both hold one, `a` is taken first.
template <class A, class B>
std::variant<A, B> ReceiveEither(Queue<A>& a, Queue<B>& b) {
  queue_internal::Watcher watcher;
  a.Watch(&watcher);
  b.Watch(&watcher);
  std::optional<std::variant<A, B>> got;
  for (;;) {
    if (auto v = a.TryPop()) {
      got.emplace(std::in_place_index<0>, std::move(*v));
    } else if (auto w = b.TryPop()) {
      got.emplace(std::in_place_index<1>, std::move(*w));
    }
    if (got) break;
    std::unique_lock lock(watcher.mu);
    watcher.cv.wait(lock, [&] { return watcher.woken; });
    watcher.woken = false;
  }
  a.Unwatch(&watcher);
  b.Unwatch(&watcher);
  return std::move(*got);
}

}  // namespace fernwick::base
