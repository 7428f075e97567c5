#include "server/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace fernwick::server {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  int idle = 0;
  bool closing = false;
  std::chrono::milliseconds keep_idle;
};

namespace {

// Threads are detached and share the state, so a task may outlive the pool
// (a handler still running after the server has been shut down).
void WorkerLoop(std::shared_ptr<WorkerPool::State> s) {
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
    task = nullptr;  // whatever it holds goes before the thread waits again
    lock.lock();
  }
}

}  // namespace

WorkerPool::WorkerPool(std::chrono::milliseconds keep_idle) : state_(std::make_shared<State>()) {
  state_->keep_idle = keep_idle;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->closing = true;
  state_->cv.notify_all();
}

void WorkerPool::Run(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  if (static_cast<int>(state_->tasks.size()) <= state_->idle) {
    state_->cv.notify_one();
    return;
  }
  lock.unlock();
  std::thread(WorkerLoop, state_).detach();
}

}  // namespace fernwick::server
