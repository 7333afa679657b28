// A fixed pool of worker threads (one per hardware thread) for commands that
// must not hold the main thread. No exception leaves a task: one that throws
// is noted on standard error and the worker goes on with the next.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "desk/call.h"

namespace desk {

class TaskPool {
 public:
  explicit TaskPool(unsigned threads = std::thread::hardware_concurrency());
  // Finishes the tasks already queued, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task and returns at once; nothing waits for it. A call that the
  // task holds and drops when it throws is rejected as dropped.
  void spawn(std::function<void()> task);

  // Queues a task that answers `call`. The task may move the call on; while
  // the pool still holds it and the task throws, the call is rejected with
  // "command NAME failed: WHAT".
  void spawn(Call call, std::function<void(Call&)> task);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace desk
