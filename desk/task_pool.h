// A fixed pool of worker threads (one per hardware thread) for commands that
// must not hold the main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace desk {

class TaskPool {
 public:
  explicit TaskPool(unsigned threads = std::thread::hardware_concurrency());
  // Finishes the tasks already queued, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task and returns at once; nothing waits for it.
  void spawn(std::function<void()> task);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace desk
