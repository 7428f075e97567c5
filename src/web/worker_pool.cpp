#include "web/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace fernwick::web {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  int idle = 0;
  bool closing = false;
  std::chrono::milliseconds keep_idle;
};

namespace {

// Runs `first`, then whatever is queued for idle threads. Threads are
// detached and share the state, so a task may outlive the pool (a handler
// still running after the server has been shut down).
void WorkerLoop(std::shared_ptr<WorkerPool::State> s, std::function<void()> first) {
  first();
  first = nullptr;  // whatever it holds goes before the thread waits
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->tasks.empty()) {
      ++s->idle;
      const bool woken =
          s->cv.wait_for(lock, s->keep_idle, [&] { return !s->tasks.empty() || s->closing; });
      --s->idle;
      if (!woken || s->tasks.empty()) return;
    }
    std::function<void()> task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace

void StartDetachedThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

WorkerPool::WorkerPool(std::chrono::milliseconds keep_idle, ThreadStarter start)
    : state_(std::make_shared<State>()), start_(std::move(start)) {
  state_->keep_idle = keep_idle;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->closing = true;
  state_->cv.notify_all();
}

base::Status WorkerPool::Run(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    // Each idle thread takes one queued task; a task beyond them gets a
    // thread of its own, so none is ever left waiting.
    if (static_cast<int>(state_->tasks.size()) < state_->idle) {
      state_->tasks.push_back(std::move(task));
      state_->cv.notify_one();
      return {};
    }
  }
  // A new thread starts with its task in hand: if it cannot start, the task
  // is gone with it and nobody else can have taken it.
  try {
    start_([s = state_, t = std::move(task)]() mutable { WorkerLoop(std::move(s), std::move(t)); });
  } catch (const std::system_error& e) {
    return base::Fail(base::Error("cannot start a thread: " + e.code().message()));
  }
  return {};
}

}  // namespace fernwick::web
