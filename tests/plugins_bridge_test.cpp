// The shell and fs plug-ins through the real bridge, from a page served by
// 127.0.0.1 in the window `main`, with the application's real context:
// its capability, its plug-in settings and its (empty) file-system scope.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/app.h"
#include "src/context/context.h"
#include "tests/fixtures/page_run.h"

namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A builder holding every plug-in the application itself registers, so commands go through the
// real handlers.
desk::Builder real_plugins() {
  desk::Builder builder;
  twk::register_plugins(builder);
  return builder;
}

// A desktop handler for https addresses that notes what it was given.
fsys::path install_fake_browser(const fsys::path& home) {
  // Stays absent until the handler first runs. Each run appends its first argument and a newline.
  fsys::path seen = home / "browser-saw.txt";
  fsys::path script = home / "fake-browser.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << seen.string() << "'\n";
  // Makes the script executable so the desktop entry's Exec can launch it.
  fsys::permissions(script, fsys::perms::owner_all);
  fsys::create_directories(home / "data" / "applications");
  std::ofstream(home / "data" / "applications" / "twk-fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
  fsys::create_directories(home / "config");
  std::ofstream(home / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=twk-fake-browser.desktop\n"
         "x-scheme-handler/http=twk-fake-browser.desktop\n"
         "x-scheme-handler/file=twk-fake-browser.desktop\n";
  return seen;
}

const char* const kPage = R"html(<!doctype html><html><body><script>
CALL_HELPER
(async () => {
  const r = {};
  r.open_file = await call('plugin:shell|open', { path: 'file:///etc/passwd' });
  r.open_js = await call('plugin:shell|open', { path: 'javascript:alert(1)' });
  r.open_web = await call('plugin:shell|open', { path: 'https://example.org/x' });
  r.execute = await call('plugin:shell|execute',
                         { program: 'sh', args: ['-c', 'touch MARKER'], options: {} });
  r.spawn = await call('plugin:shell|spawn',
                       { program: 'sh', args: ['-c', 'touch MARKER'], onEvent: 1 });
  r.read_file = await call('plugin:fs|read_file', { path: 'SECRET' });
  r.read_home = await call('plugin:fs|read_text_file', { path: 'secret.txt', options: { baseDir: 'Home' } });
  r.exists = await call('plugin:fs|exists', { path: 'SECRET' });
  r.index = await call('plugin:fs|scope-app-index', { path: 'SECRET' });
  r.recursive = await call('plugin:fs|scope-app-recursive', {});
  await fetch('/result', { method: 'POST', body: JSON.stringify(r) });
})();
</script></body></html>)html";

void replace(std::string& text, const std::string& from, const std::string& to) {
  // Replaces every occurrence. For example, MARKER appears in both execute and spawn, and both get
  // the marker path.
  for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
}

TEST(PluginsBridge, ShellAndFsRefuseWhatTheRealContextDoesNotAllow) {
  const fsys::path& home = shell_test::private_home();
  fsys::path seen = install_fake_browser(home);
  fsys::path secret = home / "secret.txt";
  std::ofstream(secret) << "secret";
  fsys::path marker = home / "executed";
  std::string page = kPage;
  replace(page, "MARKER", marker.string());
  replace(page, "SECRET", secret.string());

  desk::Builder builder = real_plugins();
  shell_test::PageRun run =
      shell_test::run_page(builder, twk::build_app_context(twk::embedded_assets()), page);
  ASSERT_EQ(run.code, 0) << "the page did not report back in time";
  const json& r = run.result;
  // Every refusal comes back as ok false with the error text as its value.
  auto refused = [](const std::string& text) { return json{{"ok", false}, {"value", text}}; };
  EXPECT_EQ(r["open_file"],
            refused("open: the address does not match the allowed pattern: file:///etc/passwd"));
  EXPECT_EQ(r["open_js"],
            refused("open: the address does not match the allowed pattern: javascript:alert(1)"));
  // Of the three open calls, only the https address passes the allowed pattern.
  EXPECT_EQ(r["open_web"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["execute"], refused("program not allowed on the configured shell scope: sh"));
  EXPECT_EQ(r["spawn"], refused("program not allowed on the configured shell scope: sh"));
  // The fs scope is empty, so even an existing file inside the private home is forbidden, whether
  // given as an absolute path or relative to Home.
  EXPECT_EQ(r["read_file"], refused("forbidden path: " + secret.string()));
  EXPECT_EQ(r["read_home"], refused("forbidden path: " + secret.string()));
  EXPECT_EQ(r["exists"], refused("forbidden path: " + secret.string()));
  // The scope-app commands are not registered, so the bridge finds no command by that name.
  EXPECT_EQ(r["index"], refused("Command plugin:fs|scope-app-index not found"));
  EXPECT_EQ(r["recursive"], refused("Command plugin:fs|scope-app-recursive not found"));

  // The handler runs on its own; give it a moment to note what it got.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !fsys::exists(seen) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  std::ifstream in(seen);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  // An exact match also shows the handler ran once, and that the file and javascript addresses
  // never reached it.
  EXPECT_EQ(got, "https://example.org/x\n") << "only the web address reaches the handler";
  EXPECT_FALSE(fsys::exists(marker)) << "a refused program ran";
}

const char* const kScopedPage = R"html(<!doctype html><html><body><script>
CALL_HELPER
(async () => {
  const r = {};
  r.text = await call('plugin:fs|read_text_file', { path: 'ROOT/scope/a.txt' });
  r.bytes = await call('plugin:fs|read_file', { path: 'ROOT/scope/a.txt' });
  r.dir = await call('plugin:fs|read_dir', { path: 'ROOT/scope' });
  r.mkdir = await call('plugin:fs|mkdir', { path: 'ROOT/scope/made' });
  r.dotdot = await call('plugin:fs|read_text_file', { path: 'ROOT/scope/../outside/secret.txt' });
  r.link = await call('plugin:fs|read_text_file', { path: 'ROOT/scope/out/secret.txt' });
  r.lines = await call('plugin:fs|read_text_file_lines', { path: 'ROOT/scope/a.txt' });
  r.line = await call('plugin:fs|read_text_file_lines_next', { rid: r.lines.value });
  r.program = await call('plugin:shell|execute', { program: 'echo-test', args: ['hi'] });
  await fetch('/result', { method: 'POST', body: JSON.stringify(r) });
})();
</script></body></html>)html";

TEST(PluginsBridge, WithScopesGivenTheyReadAndRunWhatTheScopesName) {
  char pattern[] = "/tmp/plugins-bridge-XXXXXX";
  // mkdtemp fills in the X's of `pattern` in place and returns the new directory's name.
  fsys::path root = mkdtemp(pattern);
  fsys::create_directories(root / "scope");
  fsys::create_directories(root / "outside");
  std::ofstream(root / "scope" / "a.txt") << "ab\ncd";
  std::ofstream(root / "outside" / "secret.txt") << "secret";
  // Puts a link inside the scope that points outside it, so a read through it has to be refused.
  fsys::create_directory_symlink(root / "outside", root / "scope" / "out");
  std::string page = kScopedPage;
  replace(page, "ROOT", root.string());

  desk::EmbeddedContext context = twk::build_app_context(twk::embedded_assets());
  context.access.capability.global_scopes["fs"].allowed = {
      {{"path", (root / "scope").string()}}, {{"path", (root / "scope").string() + "/**"}}};
  // The page runs the program by the name "echo-test", which this entry maps to /bin/echo with any
  // arguments allowed.
  context.access.capability.global_scopes["shell"].allowed = {
      {{"name", "echo-test"}, {"cmd", "/bin/echo"}, {"args", true}}};
  desk::Builder builder = real_plugins();
  shell_test::PageRun run = shell_test::run_page(builder, std::move(context), page);
  ASSERT_EQ(run.code, 0) << "the page did not report back in time";
  const json& r = run.result;
  auto ok = [](const json& v) { return json{{"ok", true}, {"value", v}}; };
  EXPECT_EQ(r["text"], ok("ab\ncd"));
  // read_file answers with the bytes as a JSON array of numbers, so each char literal here
  // compares as its integer code.
  EXPECT_EQ(r["bytes"], ok(json::array({'a', 'b', '\n', 'c', 'd'})));
  // read_dir runs before mkdir, so the two entries are a.txt and the "out" link.
  ASSERT_EQ(r["dir"]["value"].size(), 2u) << r["dir"];
  EXPECT_EQ(r["mkdir"], ok(nullptr));
  EXPECT_TRUE(fsys::is_directory(root / "scope" / "made"));
  // The ".." path is refused even though it starts with the scope prefix, and the error quotes the
  // path as given.
  EXPECT_EQ(r["dotdot"]["value"], "forbidden path: " + (root / "scope/../outside/secret.txt").string());
  // Reading through the link into outside/ is refused in the same way.
  EXPECT_EQ(r["link"]["value"], "forbidden path: " + (root / "scope/out/secret.txt").string());
  // The rid from read_text_file_lines yields the first line without its newline.
  EXPECT_EQ(r["line"], ok("ab"));
  EXPECT_EQ(r["program"],
            ok(json{{"code", 0}, {"signal", nullptr}, {"stdout", "hi\n"}, {"stderr", ""}}));
  // Removes the temporary tree, including the directory the page made and the link into outside/.
  fsys::remove_all(root);
}

}  // namespace
