/*
 * Exercises the file-system plug-in against a real temporary tree on disk. `Tree` builds the tree
 * in its constructor and removes it in its destructor, so each test gets its own fresh copy.
 * `scoped` builds a context whose "fs" global scope holds the given allowed and denied patterns,
 * and `invoke` runs one plug-in command through a `FakeApp` made from that context. The tests
 * cover pattern matching on its own, refusal when the scope is empty, and reading, listing,
 * creating and line-by-line reading inside a scope. They also cover escapes through "..", links
 * and outside paths, and denied patterns combined with base directories.
 */
#include "desk/plugins/fs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/fixtures/fake_app.h"
#include "tests/fixtures/plugin_calls.h"

namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using shell_test::invoke;

// A real directory tree: the scope, a file outside it, and links that point
// out of it and within it.
class Tree {
 public:
  Tree() {
    // mkdtemp rewrites the trailing X's of this writable buffer in place and creates the
    // directory, so each Tree gets a directory of its own.
    char pattern[] = "/tmp/fs-plugin-test-XXXXXX";
    root_ = mkdtemp(pattern);
    fsys::create_directories(root_ / "scope" / "sub");
    fsys::create_directories(root_ / "outside");
    // The text has a CRLF line end and a lone 0xFF byte, which is not valid UTF-8. The reads below
    // expect that byte replaced, the CRLF kept by read_text_file and the line end dropped by the
    // line reader.
    std::ofstream(root_ / "scope" / "a.txt") << "first line\r\nsecond \xFF\n";
    std::ofstream(root_ / "scope" / "sub" / "b.txt") << "bee";
    std::ofstream(root_ / "outside" / "secret.txt") << "secret";
    // link_out and secret_link lead out of the scope while link_in stays inside it, so a check on
    // the written path alone would judge these links wrongly.
    fsys::create_directory_symlink(root_ / "outside", root_ / "scope" / "link_out");
    fsys::create_symlink(root_ / "outside" / "secret.txt", root_ / "scope" / "secret_link");
    fsys::create_directory_symlink(root_ / "scope" / "sub", root_ / "scope" / "link_in");
  }
  ~Tree() { fsys::remove_all(root_); }
  fsys::path operator/(const char* rel) const { return root_ / rel; }
  std::string str(const char* rel) const { return (root_ / rel).string(); }

 private:
  fsys::path root_;
};

// Each pattern is a JSON object with a "path" key, the shape the tests pass. The identifier set
// here names the directory that $APPCONFIG resolves under in the last test.
desk::EmbeddedContext scoped(std::vector<json> allowed, std::vector<json> denied = {}) {
  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.fs-test";
  context.access.capability.global_scopes["fs"] = {std::move(allowed), std::move(denied)};
  return context;
}

TEST(FsScope, PatternsMatchOneNameOrAnyDepth) {
  const struct {
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
      {"/a", "/a", true},
      {"/a", "/a/b", false},
      {"/a/*", "/a/b", true},
      {"/a/*", "/a/b/c", false},
      {"/a/*", "/a", false},
      {"/a/**", "/a/b/c/d", true},
      {"/a/**", "/a", true},
      {"/a/**/*.txt", "/a/b/c.txt", true},
      {"/a/**/*.txt", "/a/b/c.png", false},
      {"/a/**/**/**/x", "/a/x", true},
      {"/a/b*", "/a/bc", true},
      {"/a/b*", "/ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(desk::plugins::path_matches(c.pattern, c.path), c.matches);
  }
}

TEST(FsPlugin, WithoutAScopeEveryPathIsForbidden) {
  Tree tree;
  desk::Plugin plugin = desk::plugins::fs_plugin();
  desk::EmbeddedContext context;
  // An "fs" scope with no patterns at all: every command must refuse, and the message repeats the
  // path as the page wrote it.
  context.access.capability.global_scopes["fs"] = {};
  shell_test::FakeApp app(std::move(context));
  for (const char* command : {"exists", "mkdir", "read_dir", "read_file", "read_text_file",
                              "read_text_file_lines"}) {
    SCOPED_TRACE(command);
    shell_test::Reply reply = invoke(plugin, app, command, {{"path", tree.str("scope/a.txt")}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "forbidden path: " + tree.str("scope/a.txt"));
  }
  // The plug-in registers no "scope-app-index" or "scope-app-recursive" command.
  EXPECT_EQ(plugin.commands.count("scope-app-index"), 0u);
  EXPECT_EQ(plugin.commands.count("scope-app-recursive"), 0u);
}

TEST(FsPlugin, WithinAScopeReadsWhatItShouldAndJudgesWhereAPathReallyPoints) {
  Tree tree;
  desk::Plugin plugin = desk::plugins::fs_plugin();
  shell_test::FakeApp app(
      scoped({{{"path", tree.str("scope")}}, {{"path", tree.str("scope") + "/**"}}}));

  // read_text_file keeps the CRLF and turns the invalid byte into the three-byte UTF-8 replacement
  // character.
  EXPECT_EQ(invoke(plugin, app, "read_text_file", {{"path", tree.str("scope/a.txt")}}).value,
            "first line\r\nsecond \xEF\xBF\xBD\n");
  // read_file answers with the raw bytes as a JSON array of numbers, compared here with the char
  // values of "bee".
  EXPECT_EQ(invoke(plugin, app, "read_file", {{"path", tree.str("scope/sub/b.txt")}}).value,
            json::array({'b', 'e', 'e'}));
  // link_in really points at scope/sub, which is inside the scope, so a link is followed when its
  // target is allowed.
  EXPECT_EQ(invoke(plugin, app, "read_text_file", {{"path", tree.str("scope/link_in/b.txt")}})
                .value,
            "bee");
  // A missing name inside the scope answers false rather than an error.
  EXPECT_EQ(invoke(plugin, app, "exists", {{"path", tree.str("scope/none")}}).value, false);
  EXPECT_EQ(invoke(plugin, app, "exists", {{"path", tree.str("scope/sub")}}).value, true);

  shell_test::Reply listing = invoke(plugin, app, "read_dir", {{"path", tree.str("scope")}});
  ASSERT_TRUE(listing.ok) << listing.value;
  std::map<std::string, json> by_name;
  for (const json& e : listing.value) by_name[e["name"]] = e;
  // Five entries: a.txt, sub, link_out, secret_link and link_in. Each entry describes the link
  // itself, which is why link_in reports isSymlink.
  EXPECT_EQ(by_name.size(), 5u);
  EXPECT_EQ(by_name["sub"],
            (json{{"name", "sub"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}}));
  EXPECT_EQ(by_name["link_in"]["isSymlink"], true);

  // Each escape leaves the scope a different way: by ".." folding, through a directory link,
  // through a file link, as the link itself, as the tree root, or as a sibling directory. Every
  // command must refuse it, quoting the path as written.
  for (const char* escape : {"scope/sub/../../outside/secret.txt", "scope/link_out/secret.txt",
                             "scope/secret_link", "scope/link_out", "scope/..", "outside"}) {
    SCOPED_TRACE(escape);
    for (const char* command : {"read_text_file", "exists", "read_dir"}) {
      shell_test::Reply reply = invoke(plugin, app, command, {{"path", tree.str(escape)}});
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.value, "forbidden path: " + tree.str(escape));
    }
  }
  // Without a baseDir, a relative path is refused.
  EXPECT_FALSE(invoke(plugin, app, "read_text_file", {{"path", "scope/a.txt"}}).ok)
      << "a relative path names no place";
  // The string length 4 keeps the embedded NUL; the reply text is checked even though the call is
  // refused.
  EXPECT_EQ(invoke(plugin, app, "exists", {{"path", tree.str("scope") + std::string("/a\0b", 4)}})
                .value,
            "paths passed to the system cannot contain NULs");

  EXPECT_TRUE(invoke(plugin, app, "mkdir", {{"path", tree.str("scope/made")}}).ok);
  EXPECT_TRUE(fsys::is_directory(tree / "scope/made"));
  // Without the recursive option mkdir fails when the parent x is missing; with it, both levels
  // are created.
  EXPECT_FALSE(invoke(plugin, app, "mkdir", {{"path", tree.str("scope/x/y")}}).ok);
  EXPECT_TRUE(invoke(plugin, app, "mkdir",
                     {{"path", tree.str("scope/x/y")}, {"options", {{"recursive", true}}}})
                  .ok);
  // mkdir through link_out is judged by where it would land, which is outside the scope, and the
  // next line confirms nothing was created there.
  EXPECT_FALSE(invoke(plugin, app, "mkdir", {{"path", tree.str("scope/link_out/new")}}).ok);
  EXPECT_FALSE(fsys::exists(tree / "outside/new"));

  // The reply is a resource id. Each _next call yields one line without its line end and answers
  // null at the end; a further call after that is refused.
  shell_test::Reply reader =
      invoke(plugin, app, "read_text_file_lines", {{"path", tree.str("scope/a.txt")}});
  ASSERT_TRUE(reader.ok) << reader.value;
  json rid = reader.value;
  EXPECT_EQ(invoke(plugin, app, "read_text_file_lines_next", {{"rid", rid}}).value, "first line");
  EXPECT_EQ(invoke(plugin, app, "read_text_file_lines_next", {{"rid", rid}}).value,
            "second \xEF\xBF\xBD");
  EXPECT_EQ(invoke(plugin, app, "read_text_file_lines_next", {{"rid", rid}}).value, nullptr);
  EXPECT_FALSE(invoke(plugin, app, "read_text_file_lines_next", {{"rid", rid}}).ok);
}

TEST(FsPlugin, DeniedPatternsWinAndBaseDirectoriesResolve) {
  Tree tree;
  // The variable stays set for the rest of the process. With it, $APPCONFIG and baseDir
  // "AppConfig" both resolve to scope/<identifier>.
  setenv("XDG_CONFIG_HOME", tree.str("scope").c_str(), 1);
  fsys::create_directories(tree / "scope/com.twk.fs-test");
  std::ofstream(tree / "scope/com.twk.fs-test/settings.json") << "{}";
  std::ofstream(tree / "scope/com.twk.fs-test/key.pem") << "key";
  desk::Plugin plugin = desk::plugins::fs_plugin();
  // The denied "*.pem" pattern outranks the allowed "**" pattern for key.pem.
  shell_test::FakeApp app(scoped({{{"path", "$APPCONFIG/**"}}}, {{{"path", "$APPCONFIG/*.pem"}}}));
  EXPECT_EQ(invoke(plugin, app, "read_text_file",
                   {{"path", "settings.json"}, {"options", {{"baseDir", "AppConfig"}}}})
                .value,
            "{}");
  shell_test::Reply denied = invoke(plugin, app, "read_text_file",
                                    {{"path", "key.pem"}, {"options", {{"baseDir", "AppConfig"}}}});
  // The refusal quotes the resolved absolute path, even though the page gave only a name relative
  // to the base directory.
  EXPECT_EQ(denied.value, "forbidden path: " + tree.str("scope/com.twk.fs-test/key.pem"));
  EXPECT_FALSE(invoke(plugin, app, "read_text_file",
                      {{"path", "../a.txt"}, {"options", {{"baseDir", "AppConfig"}}}})
                   .ok);
  EXPECT_FALSE(invoke(plugin, app, "read_text_file",
                      {{"path", tree.str("scope/a.txt")}, {"options", {{"baseDir", "AppConfig"}}}})
                   .ok);
  // A baseDir that names no directory variable gets its own error text rather than "forbidden
  // path".
  EXPECT_EQ(invoke(plugin, app, "exists", {{"path", "x"}, {"options", {{"baseDir", "Nowhere"}}}})
                .value,
            "unknown base directory: Nowhere");
}

}  // namespace
