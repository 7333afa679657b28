// The seven page commands through the real bridge in a real web view: a page
// served from 127.0.0.1 in window `main` calls them and posts what it got to
// the server that served it. A second window and a cross-origin iframe show
// the sender check.
//
// Publishes the web server's port (into a private HOME): TWK_USES_PORT_RANGE.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <nlohmann/json.hpp>

#include "desk/app.h"
#include "src/commands/dispatch.h"
#include "src/host.h"
#include "src/ports.h"
#include "tests/fixtures/shell_app_support.h"
#include "tests/fixtures/shell_http_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell_test::HttpRequest;
using shell_test::HttpResponse;
using shell_test::HttpServer;

// `test_set_home` and `test_publish_port` are the test's own commands, run by
// the handler on the main thread between the page's calls.
const char* const kMainPage = R"html(<!doctype html>
<html><body>
<iframe id="foreign"></iframe>
<script>
CALL_HELPER
async function main() {
  const dir = DIR_JSON, home = HOME_JSON, port = PORT_NUMBER;
  const r = {};
  r.home = await call('fs_home');
  await call('test_set_home', { value: null });
  r.home_unset = await call('fs_home');
  await call('test_set_home', { value: '' });
  r.home_empty = await call('fs_home');
  await call('test_set_home', { value: home });

  r.list = await call('fs_list', { path: dir });
  if (r.list.ok && r.list.value.length) r.list_keys = Object.keys(r.list.value[0]).join(',');
  r.list_trailing = await call('fs_list', { path: dir + '/' });
  r.list_empty_dir = await call('fs_list', { path: dir + '/Zeta' });
  r.list_file = await call('fs_list', { path: dir + '/alpha' });
  r.list_empty_path = await call('fs_list', { path: '' });
  r.list_no_args = await call('fs_list');
  r.list_number = await call('fs_list', { path: 5 });
  r.list_null = await call('fs_list', { path: null });

  r.parent = await call('fs_parent', { path: '/home/bob/notes.txt' });
  r.parent_root = await call('fs_parent', { path: '/' });
  r.parent_relative = await call('fs_parent', { path: 'bob' });
  r.parent_no_args = await call('fs_parent', {});
  r.parent_number = await call('fs_parent', { path: 7 });
  r.parent_null = await call('fs_parent', { path: null });

  r.info = await call('get_app_info', { name: 'Other', version: '9', extra: [1, 2] });
  r.port_before = await call('get_server_port');
  await call('test_publish_port', { port });
  r.port_after = await call('get_server_port', { ignored: true });

  r.upload = await call('fs_upload_to_remote', {});
  r.download = await call('fs_download_from_remote', {});

  r.capitals = await call('FS_HOME');
  r.trailing_blank = await call('fs_home ');
  r.changed_letter = await call('fs_homf');
  r.empty_name = await call('');

  await fetch('/result', { method: 'POST', body: JSON.stringify(r) });
}
document.getElementById('foreign').src = 'FOREIGN_URL';
main();
</script>
</body></html>)html";

// Served both to the second window and to the cross-origin iframe.
const char* const kProbePage = R"html(<!doctype html>
<html><body><script>
(async () => {
  let result;
  try { result = { ok: true, value: await __TWK_INTERNALS__.invoke('fs_home') }; }
  catch (e) { result = { ok: false, value: e instanceof TypeError ? 'TypeError' : e }; }
  await fetch('/probe-result', { method: 'POST', body: JSON.stringify(result) });
})();
</script></body></html>)html";

// Holds the answers the pages post back. The server thread writes them and the exit check reads
// them, so both sides go through the mutex.
struct Collected {
  std::mutex mutex;
  std::optional<json> main, probe;
  // With want_main false, only the probe answer counts. The foreign server only ever receives the
  // iframe's probe, while the main server receives both the main page's results and the side
  // window's probe.
  bool ready(bool want_main) {
    std::lock_guard lock(mutex);
    return probe.has_value() && (!want_main || main.has_value());
  }
};

// Builds a handler that stores each POST body under its path. It serves kProbePage at /probe and
// `main_page` at every other path. `collected` is held by reference, so it must outlive the
// server.
HttpServer::Handler serve(std::string main_page, Collected& collected) {
  return [main_page = std::move(main_page), &collected](const HttpRequest& request) {
    if (request.method == "POST") {
      std::lock_guard lock(collected.mutex);
      // Parsing without exceptions turns a body that is not JSON into a discarded value instead of
      // a throw on the server thread; the comparisons at the end then fail instead of the test
      // crashing.
      json value = json::parse(request.body, nullptr, false);
      if (request.path == "/result") collected.main = value;
      if (request.path == "/probe-result") collected.probe = value;
      return HttpResponse{200, "text/plain", "ok"};
    }
    if (request.path == "/probe") return HttpResponse{200, "text/html; charset=utf-8", kProbePage};
    return HttpResponse{200, "text/html; charset=utf-8", main_page};
  };
}

// A grant limited to windows labelled "main", so any other window, such as `side`, gets nothing
// from it.
desk::CommandGrant grant(desk::CallOrigin origin) {
  desk::CommandGrant g;
  g.origin = std::move(origin);
  g.window_patterns.push_back(*desk::LabelPattern::compile("main"));
  return g;
}

// The main-window capability's shape, with one of its keys.
desk::ResolvedCapability main_window_capability() {
  desk::ResolvedCapability cap;
  desk::CallOrigin remote{desk::CallOrigin::Kind::Remote,
                          desk::UrlPattern::compile("http://127.0.0.1:*"), "http://127.0.0.1:*"};
  // One key with two grants: the local origin (the application's own pages) and the remote test
  // server. Both are limited to `main`.
  cap.allowed_grants["plugin:app|version"] = {grant({desk::CallOrigin::Kind::Local, {}, ""}),
                                               grant(remote)};
  return cap;
}

// Replaces the first occurrence only; each placeholder appears exactly once in the page it is used
// on.
void replace(std::string& text, std::string_view what, const std::string& with) {
  text.replace(text.find(what), what.size(), with);
}

void touch(const fs::path& p, const std::string& content, time_t mtime) {
  std::ofstream(p, std::ios::binary) << content;
  // The first entry (access time) is UTIME_OMIT and stays as it is; the second sets the
  // modification time to `mtime` whole seconds.
  timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

TEST(CommandsE2E, SevenCommandsThroughTheBridge) {
  // Everything the test writes lives under the private HOME, which the page restores after
  // changing it.
  const fs::path home = shell_test::private_home();
  const fs::path dir = home / "listing";
  fs::create_directories(dir / "Zeta");
  // Five bytes dated one day after the epoch, so the listing must report size 5 and mtime 86400.
  touch(dir / "alpha", "12345", 86400);
  // An empty file dated 5 seconds before the epoch; the listing is expected to report mtime 0 for
  // it.
  touch(dir / "Beta", "", -5);

  Collected main_results, foreign_results;
  // Its main page is empty and never loaded; only its /probe is used, by the iframe, which then
  // reports to this server's own results.
  HttpServer foreign_server(serve("", foreign_results));
  std::string page = shell_test::with_call_helper(kMainPage);
  // Reads `page` by reference at request time, rebuilding the handler on each request, so the
  // replacements below still reach the served page even though they need this server's port.
  HttpServer main_server([&page, &main_results](const HttpRequest& r) {
    return serve(page, main_results)(r);
  });
  replace(page, "DIR_JSON", json(dir.string()).dump());
  replace(page, "HOME_JSON", json(home.string()).dump());
  replace(page, "PORT_NUMBER", std::to_string(main_server.port()));
  // The same kind of server reached by another host name: another origin.
  replace(page, "FOREIGN_URL", "http://localhost:" + std::to_string(foreign_server.port()) + "/probe");

  // The test's own context: two windows and the main-window capability, without the product's
  // configuration.
  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.commands-e2e";
  context.configuration.app.windows.push_back(shell_test::blank_window("main"));
  context.configuration.app.windows.push_back(shell_test::blank_window("side"));
  context.access.capability = main_window_capability();

  // Guards `seen`, which the handler appends to and the checks at the end read.
  std::mutex seen_mutex;
  std::vector<desk::CallSource> seen;  // every call that reached the handler
  twk::Host host;
  desk::Builder builder;
  // Each call that reaches the handler is recorded first. The two test commands are answered here;
  // every other command goes to the real dispatcher.
  builder.invoke_handler([&](desk::App& app, desk::Call& call) {
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(call.source());
    }
    if (call.command() == "test_set_home") {
      const json& value = call.args()["value"];
      // A JSON null unsets HOME, so fs_home reports "HOME not set"; an empty string sets HOME to
      // "", and fs_home returns it as is.
      if (value.is_null()) unsetenv("HOME");
      else setenv("HOME", value.get<std::string>().c_str(), 1);
      // Resolves with the JSON text null, so the page's await yields null.
      call.resolve(std::string("null"));
      return true;
    }
    if (call.command() == "test_publish_port") {
      // From here on, get_server_port answers with the main server's port instead of the 3000 it
      // gave before.
      twk::publish_server_port(call.args()["port"].get<std::uint16_t>());
      call.resolve(std::string("null"));
      return true;
    }
    return twk::dispatch_command(host, app, call);
  });
  std::unique_ptr<shell_test::ExitWhen> exit_when;
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    // Both windows come from the configuration; if either is missing, setup fails with this
    // message instead of running.
    desk::Window* main = app.window("main");
    desk::Window* side = app.window("side");
    if (!main || !side) return "the windows were not created";
    main->navigate(main_server.origin() + "/");
    // Same origin as main, but window `side`. Its probe posts to the main server, so
    // main_results.probe is the side window's answer and foreign_results.probe is the iframe's.
    side->navigate(main_server.origin() + "/probe");
    main->show();
    // The app exits once the main page's results and both probes have arrived.
    exit_when = std::make_unique<shell_test::ExitWhen>(
        app, [&] { return main_results.ready(true) && foreign_results.ready(false); });
    return std::nullopt;
  });

  // A non-zero code means ExitWhen gave up before all three reports came in.
  int code = shell_test::run_app(builder, std::move(context), exit_when);
  ASSERT_EQ(code, 0) << "the pages did not report back in time";

  json r = *main_results.main;
  // The { ok, value } shapes the call helper posts for a resolved or a rejected call.
  auto ok = [](const json& v) { return json{{"ok", true}, {"value", v}}; };
  auto err = [](const json& v) { return json{{"ok", false}, {"value", v}}; };
  // The decoder's argument errors all begin with this prefix for the `path` key; `reason` is the
  // decoder's own text.
  auto decoder = [](const std::string& command, const std::string& reason) {
    return "invalid args `path` for command `" + command + "`: " + reason;
  };

  // fs_home reads HOME at call time: first the private home, then the effect of each
  // test_set_home.
  EXPECT_EQ(r["home"], ok(home.string()));
  EXPECT_EQ(r["home_unset"], err("HOME not set"));
  EXPECT_EQ(r["home_empty"], ok(""));

  ASSERT_TRUE(r["list"]["ok"]) << r["list"];
  const json& list = r["list"]["value"];
  // Zeta, alpha and Beta; `listing` holds nothing else.
  ASSERT_EQ(list.size(), 3u);
  // The expected order puts the directory first, then alpha before Beta, even though 'B' sorts
  // before 'a' by byte value.
  EXPECT_EQ(list[0]["name"], "Zeta");
  EXPECT_EQ(list[0]["type"], "dir");
  EXPECT_EQ(list[1], (json{{"name", "alpha"}, {"type", "file"}, {"size", 5}, {"mtime", 86400}}));
  EXPECT_EQ(list[2], (json{{"name", "Beta"}, {"type", "file"}, {"size", 0}, {"mtime", 0}}));
  // Key order is checked through the string the page built, because comparing nlohmann json
  // objects ignores key order.
  EXPECT_EQ(r["list_keys"], "name,type,size,mtime");
  // A trailing slash lists the same directory.
  EXPECT_EQ(r["list_trailing"], r["list"]);
  EXPECT_EQ(r["list_empty_dir"], ok(json::array()));
  EXPECT_EQ(r["list_file"], err((dir / "alpha").string() + ": Not a directory (os error 20)"));
  // An empty path is passed through and fails like a missing file, with an empty name before the
  // colon.
  EXPECT_EQ(r["list_empty_path"], err(": No such file or directory (os error 2)"));
  // Having no args object at all gives the same decoder error as an object without `path`.
  EXPECT_EQ(r["list_no_args"],
            err(decoder("fs_list", "command fs_list missing required key path")));
  EXPECT_EQ(r["list_number"],
            err(decoder("fs_list", "invalid type: integer `5`, expected a string")));
  EXPECT_EQ(r["list_null"], err(decoder("fs_list", "invalid type: null, expected a string")));

  EXPECT_EQ(r["parent"], ok("/home/bob"));
  EXPECT_EQ(r["parent_root"], ok("/"));
  // A relative path with one component has an empty parent.
  EXPECT_EQ(r["parent_relative"], ok(""));
  EXPECT_EQ(r["parent_no_args"],
            err(decoder("fs_parent", "command fs_parent missing required key path")));
  EXPECT_EQ(r["parent_number"],
            err(decoder("fs_parent", "invalid type: integer `7`, expected a string")));
  EXPECT_EQ(r["parent_null"], err(decoder("fs_parent", "invalid type: null, expected a string")));

  // The name, version and extra arguments the page sent are ignored; the answer is the product's
  // own data.
  EXPECT_EQ(r["info"], ok({{"name", "Tarnwick"}, {"version", "1.1.0"}, {"platform", "linux"}}));
  EXPECT_EQ(r["port_before"], ok(3000));
  // The uint16 port becomes a JSON number on both sides of the comparison.
  EXPECT_EQ(r["port_after"], ok(main_server.port()));

  // The transfers answer from their task; what they answer is theirs.
  for (const char* key : {"upload", "download"}) {
    EXPECT_EQ(r[key]["ok"], false) << key;
    EXPECT_TRUE(r[key]["value"].is_string()) << key;
  }

  // Command names match exactly: different case, a trailing space, one changed letter and an empty
  // name each give "not found".
  EXPECT_EQ(r["capitals"], err("Command FS_HOME not found"));
  EXPECT_EQ(r["trailing_blank"], err("Command fs_home  not found"));
  EXPECT_EQ(r["changed_letter"], err("Command fs_homf not found"));
  EXPECT_EQ(r["empty_name"], err("Command  not found"));

  // Another window, at the very same page address, is refused by name.
  EXPECT_EQ(*main_results.probe, err("Command fs_home not allowed by ACL"));
  // The cross-origin iframe in `main` is refused before any command runs
  // (and may not even read the refusal).
  EXPECT_EQ((*foreign_results.probe)["ok"], false);
  // Taken on the main thread after run_app has returned.
  std::lock_guard lock(seen_mutex);
  // The main page makes exactly 30 calls: 26 before the four unknown names, then those four. So
  // every one of them, unknown names included, must have reached the handler, while no call from
  // the side window or the iframe may appear.
  EXPECT_GE(seen.size(), 30u);
  for (const desk::CallSource& s : seen) {
    EXPECT_EQ(s.window_label, "main") << s.origin;
    // Each origin is the main server's; none is the localhost origin that served the iframe.
    EXPECT_EQ(s.origin, main_server.origin());
  }
}

// The application's own page, served in `main` from the asset table: its
// calls come from the local origin and are answered like the web server's.
const char* const kOwnPage = R"html(<!doctype html>
<html><body><script>
CALL_HELPER
(async () => {
  const r = {};
  r.info = await call('get_app_info');
  r.parent = await call('fs_parent', { path: '/home/bob/notes.txt' });
  r.list = await call('fs_list', {});
  // A simple cross-origin POST: sent even though the answer is not readable.
  await fetch('REPORT_URL', { method: 'POST', mode: 'no-cors', body: JSON.stringify(r) });
})();
</script></body></html>)html";

// A table of one page, "/index.html", compressed here; a single-bucket map
// puts any key in its one slot, so the seed does not matter.
desk::AssetTable one_page_table(const std::string& page) {
  // Static because the returned table only holds spans into `stored`, `entry` and `bucket`, which
  // must outlive it; a second call overwrites what the first one returned.
  static std::vector<std::uint8_t> stored;
  static desk::AssetFileMap::Entry entry;
  static const desk::Displacement bucket[] = {{0, 0}};
  // Sized for the worst case first, then shrunk to the compressed size that BrotliEncoderCompress
  // writes back into `size`.
  stored.resize(BrotliEncoderMaxCompressedSize(page.size()));
  std::size_t size = stored.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_MODE_TEXT, page.size(),
                                    reinterpret_cast<const std::uint8_t*>(page.data()), &size,
                                    stored.data()));
  stored.resize(size);
  entry = {"/index.html", std::span<const std::uint8_t>(stored)};
  desk::AssetTable table;
  // Seed 0, the one bucket and the one entry.
  table.files = {0, bucket, std::span<const desk::AssetFileMap::Entry>(&entry, 1)};
  return table;
}

TEST(CommandsE2E, OwnPagesInMainAreAnswered) {
  // Only the private HOME is wanted here; the returned path is not used.
  shell_test::private_home();
  Collected results;
  // Only receives the report; the page itself comes from the asset table.
  HttpServer report_server(serve("", results));
  std::string page = shell_test::with_call_helper(kOwnPage);
  replace(page, "REPORT_URL", report_server.origin() + "/result");

  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.commands-e2e-local";
  context.configuration.app.windows.push_back(shell_test::blank_window("main"));
  context.access.capability = main_window_capability();
  context.assets = one_page_table(page);

  std::vector<desk::CallSource> seen;  // the handler runs on the main thread
  twk::Host host;
  desk::Builder builder;
  // Each call is recorded before dispatch, so the page's three calls must all show up.
  builder.invoke_handler([&](desk::App& app, desk::Call& call) {
    seen.push_back(call.source());
    return twk::dispatch_command(host, app, call);
  });
  std::unique_ptr<shell_test::ExitWhen> exit_when;
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    desk::Window* main = app.window("main");
    if (!main) return "the window was not created";
    // The asset table is served from the local origin.
    main->navigate(std::string(desk::kLocalOrigin) + "/index.html");
    // Waits only for the report, because this test has no probe.
    exit_when = std::make_unique<shell_test::ExitWhen>(app, [&] {
      std::lock_guard lock(results.mutex);
      return results.main.has_value();
    });
    return std::nullopt;
  });
  int code = shell_test::run_app(builder, std::move(context), exit_when);
  ASSERT_EQ(code, 0) << "the page did not report back in time";

  const json& r = *results.main;
  EXPECT_EQ(r["info"], (json{{"ok", true},
                             {"value", {{"name", "Tarnwick"}, {"version", "1.1.0"},
                                        {"platform", "linux"}}}}));
  EXPECT_EQ(r["parent"], (json{{"ok", true}, {"value", "/home/bob"}}));
  // fs_list with an empty object fails in the decoder, which shows that calls from the local
  // origin reach the real dispatcher.
  EXPECT_EQ(r["list"], (json{{"ok", false},
                             {"value", "invalid args `path` for command `fs_list`: command "
                                       "fs_list missing required key path"}}));
  // One record for each of the page's calls: get_app_info, fs_parent and fs_list.
  ASSERT_EQ(seen.size(), 3u);
  for (const desk::CallSource& s : seen) {
    EXPECT_EQ(s.window_label, "main");
    EXPECT_EQ(s.origin, desk::kLocalOrigin);
  }
}

}  // namespace
