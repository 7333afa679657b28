/*
 * Runs queued tasks on a fixed set of worker threads that share one mutex-guarded deque and
 * condition variable. spawn appends a task under the lock and wakes one worker; each worker waits,
 * pops the front task and runs it outside the lock, logging any exception to standard error. The
 * destructor sets stopping_ and wakes every worker, but a worker leaves only once the queue is
 * empty, so queued tasks run before the join. The Call overload wraps its task so that a throw
 * becomes a rejection of a call that is still pending.
 */
#include "desk/task_pool.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>

namespace desk {

namespace {

// Rethrows the captured exception to learn its kind: bad_alloc gets fixed text without calling
// what(), any other std::exception supplies what(), and anything else keeps "unknown exception".
std::string failure_text(const std::string& command, std::exception_ptr failure) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return "command " + command + " failed: " + what;
}

}  // namespace

TaskPool::TaskPool(unsigned threads) {
  // hardware_concurrency may report 0, so zero is raised to one and queued tasks always have a
  // worker.
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so a worker between its predicate check and its wait cannot miss the
    // change.
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskPool::spawn(Call call, std::function<void(Call&)> task) {
  // The call lives in a shared_ptr, so every copy of the wrapping lambda refers to the same call
  // and the call lasts as long as the last copy.
  auto held = std::make_shared<Call>(std::move(call));
  spawn([held, task = std::move(task)] {
    try {
      // The handler checks pending() because the task may already have answered or moved the call
      // before throwing.
      task(*held);
    } catch (...) {
      // The text is built before the reply: making it may fail too, and then
      // the call is still rejected as dropped when `held` goes.
      if (held->pending()) held->reject(failure_text(held->command(), std::current_exception()));
    }
  });
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // The predicate guards against spurious wakeups.
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The queue can be empty here only when stopping, so a worker exits only after the remaining
      // tasks have drained.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs with the lock released, so other workers can take tasks and spawn can queue
    // new ones meanwhile.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[desk] a task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[desk] a task failed: unknown exception\n");
    }
  }
}

}  // namespace desk
