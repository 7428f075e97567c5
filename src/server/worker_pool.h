// Threads for request handlers, which may block for minutes (a whole sync
// pass): each task runs at once on an idle thread or on a new one, so no
// handler ever waits for another. Threads left idle for a while end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace fernwick::server {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds keep_idle = std::chrono::seconds(10));
  // Idle threads end; busy ones finish their task and end. Nothing waits.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a thread of the pool.
  void Run(std::function<void()> task);

  struct State;  // shared with the threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fernwick::server
