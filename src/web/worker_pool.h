// Threads for request handlers, which may block for minutes (a whole sync
// pass): each task runs at once on an idle thread or on a new one, so no
// handler ever waits for another. Threads left idle for a while end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace fernwick::web {

// Starts `body` on a new thread that nobody joins. Throws std::system_error
// when the thread cannot be started, as std::thread's constructor does.
// Tests pass their own to make starting fail.
using ThreadStarter = std::function<void(std::function<void()> body)>;

// The usual ThreadStarter: a detached std::thread.
void StartDetachedThread(std::function<void()> body);

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds keep_idle = std::chrono::seconds(10),
                      ThreadStarter start = StartDetachedThread);
  // Idle threads end; busy ones finish their task and end. Nothing waits.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle thread of the pool, or on a new one. When no
  // thread is idle and a new one cannot be started (the system's limit on
  // threads or memory), `task` is dropped unrun and the error says why.
  base::Status Run(std::function<void()> task);

  struct State;  // shared with the threads

 private:
  std::shared_ptr<State> state_;
  ThreadStarter start_;
};

}  // namespace fernwick::web
