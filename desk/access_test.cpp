#include "desk/access.h"

#include <gtest/gtest.h>

namespace desk {
namespace {

// A Local origin admits only a source origin equal to kLocalOrigin; the window pattern is
// dereferenced unchecked, so it must compile.
CommandGrant local_grant(const char* window) {
  return CommandGrant{CallOrigin{CallOrigin::Kind::Local, std::nullopt, ""},
                      {*LabelPattern::compile(window)}, {}, std::nullopt};
}

// The pattern text is kept beside the compiled pattern because CallOrigin's equality compares only
// the kind and this text.
CommandGrant remote_grant(const char* pattern, const char* window) {
  return CommandGrant{CallOrigin{CallOrigin::Kind::Remote, UrlPattern::compile(pattern), pattern},
                      {*LabelPattern::compile(window)}, {}, std::nullopt};
}

// The shape of the main-window capability, with two of its keys.
AccessAuthority main_window_authority() {
  AccessAuthority a;
  for (const char* key : {"plugin:fs|read_file", "plugin:shell|open"})
    a.capability.allowed_grants[key] = {local_grant("main"),
                                        remote_grant("http://127.0.0.1:*", "main")};
  return a;
}

// The refusal check_call builds for this key: "Command ", the name, then " not allowed by ACL".
const std::string kRefusedRead = "Command plugin:fs|read_file not allowed by ACL";

struct Case {
  CallSource source;
  std::string command;
  bool admitted;
};

TEST(CheckCallTest, MainWindowCapability) {
  // Origins that only resemble a granted one (localhost, https, IPv6, a longer host, "null",
  // empty) are refused. "no_such_command" is admitted because own commands are not checked by
  // name: any grant that admits the caller is enough.
  const Case cases[] = {
      {{"main", "main", "http://127.0.0.1:3000"}, "plugin:fs|read_file", true},
      {{"main", "main", "http://127.0.0.1:41234"}, "plugin:shell|open", true},
      {{"main", "main", "twk://localhost"}, "plugin:fs|read_file", true},
      {{"main", "main", "http://localhost:3000"}, "plugin:fs|read_file", false},
      {{"main", "main", "https://127.0.0.1:3000"}, "plugin:fs|read_file", false},
      {{"main", "main", "http://[::1]:3000"}, "plugin:fs|read_file", false},
      {{"main", "main", "http://127.0.0.1.evil.com:3000"}, "plugin:fs|read_file", false},
      {{"main", "main", "null"}, "plugin:fs|read_file", false},
      {{"main", "main", ""}, "plugin:fs|read_file", false},
      {{"other", "other", "http://127.0.0.1:3000"}, "plugin:fs|read_file", false},
      {{"other", "other", "twk://localhost"}, "plugin:fs|read_file", false},
      // Not a granted key, from the best-placed caller.
      {{"main", "main", "http://127.0.0.1:3000"}, "plugin:fs|write_file", false},
      {{"main", "main", "http://127.0.0.1:3000"}, "plugin:window|set_title", false},
      {{"main", "main", "twk://localhost"}, "plugin:FS|read_file", false},
      // The application's own commands: the same callers as the grants.
      {{"main", "main", "http://127.0.0.1:3000"}, "fs_home", true},
      {{"main", "main", "twk://localhost"}, "get_server_port", true},
      {{"main", "main", "http://127.0.0.1:3000"}, "no_such_command", true},
      {{"main", "main", "http://localhost:3000"}, "fs_list", false},
      {{"main", "main", "http://127.0.0.1.evil.com"}, "fs_list", false},
      {{"other", "other", "http://127.0.0.1:3000"}, "fs_home", false},
  };
  AccessAuthority a = main_window_authority();
  for (const Case& c : cases) {
    std::optional<std::string> refusal = check_call(a, c.source, c.command);
    SCOPED_TRACE(c.command + " from " + c.source.window_label + " at " + c.source.origin);
    if (c.admitted) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      EXPECT_EQ(refusal, "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST(CheckCallTest, OwnCommandsNeedSomeGrantEvenWhenUnchecked) {
  // With no grants at all, capability_admits finds nothing, so even an unchecked own command is
  // refused.
  AccessAuthority empty;
  EXPECT_EQ(check_call(empty, {"main", "main", "twk://localhost"}, "fs_home"),
            "Command fs_home not allowed by ACL");
}

TEST(CheckCallTest, CheckedOwnCommandsGoByName) {
  AccessAuthority a = main_window_authority();
  // With checks_own_commands set, fs_home needs a grant under its own name. Its only grant is
  // local, so the loopback origin is refused, and fs_list, which has no key, is refused too.
  a.capability.checks_own_commands = true;
  a.capability.allowed_grants["fs_home"] = {local_grant("main")};
  EXPECT_EQ(check_call(a, {"main", "main", "twk://localhost"}, "fs_home"), std::nullopt);
  EXPECT_EQ(check_call(a, {"main", "main", "http://127.0.0.1:3000"}, "fs_home"),
            "Command fs_home not allowed by ACL");
  EXPECT_EQ(check_call(a, {"main", "main", "twk://localhost"}, "fs_list"),
            "Command fs_list not allowed by ACL");
}

TEST(CheckCallTest, DeniedGrantWins) {
  AccessAuthority a = main_window_authority();
  // The denied grant names port 3000 only, so port 3001 and the local origin still pass through
  // the allowed grants.
  a.capability.denied_grants["plugin:fs|read_file"] = {remote_grant("http://127.0.0.1:3000", "*")};
  EXPECT_EQ(check_call(a, {"main", "main", "http://127.0.0.1:3000"}, "plugin:fs|read_file"),
            kRefusedRead);
  EXPECT_EQ(check_call(a, {"main", "main", "http://127.0.0.1:3001"}, "plugin:fs|read_file"),
            std::nullopt);
  EXPECT_EQ(check_call(a, {"main", "main", "twk://localhost"}, "plugin:fs|read_file"),
            std::nullopt);
}

TEST(CheckCallTest, WebviewPatternsAdmitToo) {
  AccessAuthority a;
  CommandGrant g = local_grant("main");
  // grant_admits accepts a match on either list: "panel-1" matches the webview pattern even though
  // window "side" does not match "main".
  g.webview_patterns = {*LabelPattern::compile("panel-*")};
  a.capability.allowed_grants["plugin:fs|read_file"] = {g};
  EXPECT_EQ(check_call(a, {"side", "panel-1", "twk://localhost"}, "plugin:fs|read_file"),
            std::nullopt);
  EXPECT_EQ(check_call(a, {"side", "side", "twk://localhost"}, "plugin:fs|read_file"),
            kRefusedRead);
}

}  // namespace
}  // namespace desk
