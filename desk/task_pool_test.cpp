/*
 * Checks the pool's failure handling on a one-thread pool. A throw from a Call-overload task
 * rejects the call with failure text for bad_alloc, for a std::exception and for a non-exception.
 * A plain task that drops its call while throwing leaves the call rejected as dropped, and a call
 * already resolved is not answered twice. A final task proves that the worker survived every
 * throw.
 */
#include "desk/task_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <new>
#include <stdexcept>

#include "tests/fixtures/plugin_calls.h"

namespace {

// Builds a call whose reply lands in `box`, so each case can read back what was sent.
desk::Call call_into(std::shared_ptr<shell_test::ReplyBox> box) {
  return desk::Call("plugin:updater|download", nlohmann::json::object(), shell_test::main_source(),
                    std::move(box));
}

TEST(TaskPool, ATaskThatThrowsHasItsCallRejectedAndTheWorkerGoesOn) {
  // A single worker runs every task on one thread in order, so the final task shows that this
  // thread outlived each throw.
  desk::TaskPool pool(1);
  const struct {
    const char* what;
    std::function<void()> fail;
    const char* text;
  } cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); },
       "command plugin:updater|download failed: out of memory"},
      {"an error", [] { throw std::runtime_error("disk on fire"); },
       "command plugin:updater|download failed: disk on fire"},
      {"not an exception", [] { throw 7; },
       "command plugin:updater|download failed: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto box = std::make_shared<shell_test::ReplyBox>();
    pool.spawn(call_into(box), [fail = c.fail](desk::Call&) { fail(); });
    std::optional<shell_test::Reply> reply = box->wait();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, c.text);
  }

  // A plain task holds its call itself: dropped by the throw, it is
  // rejected as dropped.
  auto box = std::make_shared<shell_test::ReplyBox>();
  auto held = std::make_shared<desk::Call>(call_into(box));
  pool.spawn([held]() mutable {
    held.reset();
    throw std::bad_alloc();
  });
  // Once both references are gone, the call is destroyed unanswered, whichever reset happens last.
  held.reset();
  std::optional<shell_test::Reply> reply = box->wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, "command plugin:updater|download ended without a reply");

  // A call the task answered is not answered again when it throws after.
  box = std::make_shared<shell_test::ReplyBox>();
  pool.spawn(call_into(box), [](desk::Call& call) {
    call.resolve(nlohmann::json("done"));
    throw std::runtime_error("late");
  });
  reply = box->wait();
  ASSERT_TRUE(reply);
  // ok stays true: the late throw did not replace the resolve with a rejection.
  EXPECT_TRUE(reply->ok);

  std::promise<void> ran;
  pool.spawn([&ran] { ran.set_value(); });
  // The wait is bounded so that a dead worker fails the test instead of hanging it.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
