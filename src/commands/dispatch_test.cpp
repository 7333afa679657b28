/*
 * Tests dispatch_command by sending calls through a fake application and reading the answers back
 * from a recording sink. The dispatch helper builds one call per command name. It reports whether
 * the handler took the call, and which replies reached the sink. The cases cover names that must
 * not match, the five commands answered at once, the HOME edge cases, the published port, and the
 * two pool tasks. The task tests wait for their reply from another thread.
 */
#include "src/commands/dispatch.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "src/host.h"
#include "src/ports.h"
#include "tests/fixtures/fake_app.h"
#include "tests/fixtures/recording_sink.h"

namespace twk {
namespace {

// One recorded answer: success or failure, plus the JSON text sent. Defaulted equality lets whole
// reply vectors be compared in a single EXPECT_EQ.
struct Reply {
  bool ok;
  std::string json;
  bool operator==(const Reply&) const = default;
};

using shell_test::FakeApp;
using shell_test::RecordingSink;

// The recorded replies, in the form the cases below compare.
std::vector<Reply> as_replies(const RecordingSink::Replies& replies) {
  std::vector<Reply> out;
  for (const auto& [ok, json] : replies) out.push_back({ok, json});
  return out;
}

// Whether dispatch_command claimed the call, and every reply recorded for it.
struct Outcome {
  bool taken;
  std::vector<Reply> replies;
};

// The app and host are function statics, so every case goes through the same pair. The call lives
// in an inner block, so it is dropped before the sink's replies are read.
Outcome dispatch(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
  static FakeApp app;
  static Host host;
  auto sink = std::make_shared<RecordingSink>();
  bool taken;
  {
    desk::Call call(name, std::move(args), {"main", "main", "twk://localhost"}, sink);
    taken = dispatch_command(host, app, call);
    if (!taken) {
      EXPECT_TRUE(call.pending()) << name << ": a refused call is the shell's to answer";
      call.resolve(std::string("null"));  // keep the dropped-call reply out of the record
      return {false, {}};
    }
  }
  return {taken, as_replies(sink->replies())};
}

// err turns the message into a JSON string, the form the sink records. For example, err("HOME not
// set") compares against {false, "\"HOME not set\""}.
Reply ok(std::string json) { return {true, std::move(json)}; }
Reply err(const std::string& text) { return {false, nlohmann::json(text).dump()}; }

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // name_ keeps only the pointer, so the name must outlive the guard; the tests pass string
  // literals.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Near misses by case, spaces, a dropped or changed character, a suffix, and a plugin-style name.
// The seven-byte "fs_hom\0" checks that the whole length is compared, not a NUL-ended prefix.
TEST(DispatchTest, OnlyTheSevenNamesExactly) {
  for (const char* name : {"fs_hone", "fs_lisT", "FS_HOME", "fs_home ", " fs_home", "", "fs",
                           "fs_parents", "get_app_inf0", "get_server_pork", "fs_upload_to_remot",
                           "fs_download_from_remoteX", "fs_download_from_remot3",
                           "plugin:fs|read_file"}) {
    EXPECT_FALSE(dispatch(name).taken) << '"' << name << '"';
  }
  EXPECT_FALSE(dispatch(std::string("fs_hom\0", 7)).taken);
}

// HOME is fixed so the expected paths are known. The last case shows that get_app_info ignores any
// arguments it is given.
TEST(DispatchTest, SynchronousCommandsReplyOnce) {
  EnvGuard home("HOME");
  setenv("HOME", "/home/bob", 1);
  const struct {
    std::string name;
    nlohmann::json args;
    Reply reply;
  } cases[] = {
      {"fs_home", {}, ok(R"("/home/bob")")},
      {"fs_parent", {{"path", "/home/bob/notes"}}, ok(R"("/home/bob")")},
      {"fs_parent", {{"path", "/"}}, ok(R"("/")")},
      {"fs_parent", {{"path", ""}}, ok(R"("/")")},
      {"fs_parent", {{"path", "bob"}}, ok(R"("")")},
      {"fs_parent", {{"path", "a/.."}}, ok(R"("a")")},
      {"fs_parent", {{"path", R"(C:\Users\bob)"}}, ok(R"("")")},
      {"fs_parent", {{"path", "/home/b\"o\\b/x"}}, ok(R"("/home/b\"o\\b")")},
      {"fs_parent", {}, err("invalid args `path` for command `fs_parent`: command fs_parent "
                            "missing required key path")},
      {"fs_parent", {{"path", 5}},
       err("invalid args `path` for command `fs_parent`: invalid type: integer `5`, expected a "
           "string")},
      {"fs_list", {{"path", nullptr}},
       err("invalid args `path` for command `fs_list`: invalid type: null, expected a string")},
      {"get_app_info", {{"name", "x"}, {"extra", 1}},
       ok(R"({"name":"Tarnwick","version":"1.1.0","platform":"linux"})")},
  };
  for (const auto& c : cases) {
    Outcome out = dispatch(c.name, c.args);
    EXPECT_TRUE(out.taken) << c.name;
    EXPECT_EQ(out.replies, std::vector<Reply>{c.reply}) << c.name << " " << c.args.dump();
  }
}

// An unset HOME and one holding the non-UTF-8 byte 0xff fail the same way. An empty HOME is
// answered with an empty string.
TEST(DispatchTest, HomeUnsetOrNotText) {
  EnvGuard home("HOME");
  unsetenv("HOME");
  EXPECT_EQ(dispatch("fs_home").replies, std::vector<Reply>{err("HOME not set")});
  setenv("HOME", "/home/\xff", 1);
  EXPECT_EQ(dispatch("fs_home").replies, std::vector<Reply>{err("HOME not set")});
  setenv("HOME", "", 1);
  EXPECT_EQ(dispatch("fs_home").replies, std::vector<Reply>{ok(R"("")")});
}

// The earlier port is put back so later tests see the value they started with.
TEST(DispatchTest, ServerPortIsThePublishedOne) {
  std::uint16_t before = server_port();
  lock_server_port().set(41234);
  EXPECT_EQ(dispatch("get_server_port").replies, std::vector<Reply>{ok("41234")});
  lock_server_port().set(before);
}

// Once taken, the call has moved into the task, so it is no longer pending here. The reply comes
// from a pool thread, and the sink waits up to ten seconds for it.
TEST(DispatchTest, TransfersAnswerFromTheirTask) {
  static FakeApp app;
  static Host host;
  for (const char* name : {"fs_upload_to_remote", "fs_download_from_remote"}) {
    auto sink = std::make_shared<RecordingSink>();
    desk::Call call(name, nlohmann::json::object(), {"main", "main", "twk://localhost"}, sink);
    EXPECT_TRUE(dispatch_command(host, app, call)) << name;
    EXPECT_FALSE(call.pending()) << name << ": the task owns the call";
    std::vector<Reply> replies = as_replies(sink->wait(std::chrono::seconds(10)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].ok);
    // No arguments at all: the task's first key is the one reported.
    EXPECT_EQ(replies[0].json,
              nlohmann::json(desk::invalid_args_text(
                                 name, "port",
                                 std::string("command ") + name + " missing required key port"))
                  .dump());
  }
}

}  // namespace
}  // namespace twk
