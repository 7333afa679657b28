/*
 * Tests for the updater plug-in and the minisign helpers it calls, run against real key pairs that
 * Signer makes with the minisign tool in a temporary directory. The first tests call the helpers
 * directly; the rest call the plug-in's commands through invoke or start_call on a FakeApp, with a
 * Feed (a fixture HTTP server that serves a manifest and one package) or a StreamingServer (raw
 * sockets, one thread per connection) standing in for the release host. The StreamingServer
 * answers can be oversized, deeply nested, redirecting, trickling or stalled. Each fixture puts
 * the cache inside its TempDir, so the tests can check which files are left behind.
 */
#include "desk/plugins/updater.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <glib.h>

#include "desk/plugins/minisign.h"
#include "tests/fixtures/fake_app.h"
#include "tests/fixtures/plugin_calls.h"
#include "tests/fixtures/shell_http_server.h"

namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using shell_test::invoke;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, because the
// stream simply yields nothing.
std::string read_text(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// g_base64_encode returns a newly allocated C string. It is copied into the std::string before
// g_free releases it. Keys and signatures go to the plug-in in this encoded form, and the first
// test shows the raw form is accepted too.
std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

// A key pair made with minisign for this test, and signatures by it.
class Signer {
 public:
  // -G makes a key pair and -W leaves the secret key without a password, so later signing needs no
  // prompt. The output is discarded. ok_ records only whether the command exited with 0, which
  // lets each test stop early with "minisign is needed".
  explicit Signer(const fsys::path& dir) : dir_(dir) {
    fsys::create_directories(dir_);
    std::string command = "minisign -G -W -p " + (dir_ / "key.pub").string() + " -s " +
                          (dir_ / "key.sec").string() + " >/dev/null 2>&1";
    ok_ = std::system(command.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  // Reads the file again on each call. The text is minisign's public key file as written, comment
  // line included.
  std::string public_file() const { return read_text(dir_ / "key.pub"); }
  // The signature file's text for `bytes`; `legacy` signs the bytes
  // themselves rather than their hash.
  std::string sign(const std::string& bytes, bool legacy = false) const {
    // Every call overwrites the same "message" and "message.sig" files, so one Signer must not
    // sign from two threads at once. A failed signing returns an empty string, which later
    // verification refuses.
    fsys::path message = dir_ / "message";
    std::ofstream(message, std::ios::binary) << bytes;
    std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                          (dir_ / "key.sec").string() + " -m " + message.string() + " -x " +
                          (dir_ / "message.sig").string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return "";
    return read_text(dir_ / "message.sig");
  }
  // The signature file's text for the file at `path`.
  std::string sign_file(const fsys::path& path, bool legacy = false) const {
    // Signs the file where it lies without reading it into this process. This is what lets the 1
    // GiB sparse package be signed.
    fsys::path sig = dir_ / "file.sig";
    std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                          (dir_ / "key.sec").string() + " -m " + path.string() + " -x " +
                          sig.string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return "";
    return read_text(sig);
  }

 private:
  fsys::path dir_;
  bool ok_ = false;
};

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX of the local array in place, and path_ copies the result.
  TempDir() {
    char pattern[] = "/tmp/updater-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  // Removes everything the test left, including keys, cache and packages.
  ~TempDir() { fsys::remove_all(path_); }
  const fsys::path& path() const { return path_; }

 private:
  fsys::path path_;
};

TEST(Minisign, VerifiesWhatTheKeySignedAndNothingElse) {
  TempDir dir;
  Signer signer(dir.path() / "a"), other(dir.path() / "b");
  ASSERT_TRUE(signer.ok() && other.ok()) << "minisign is needed";
  std::string error;
  auto key = desk::plugins::parse_minisign_key(base64(signer.public_file()), error);
  ASSERT_TRUE(key) << error;
  EXPECT_TRUE(desk::plugins::parse_minisign_key(signer.public_file(), error));
  EXPECT_FALSE(desk::plugins::parse_minisign_key("not a key", error));

  const std::string message = "package bytes\n";
  std::string hashed = signer.sign(message), legacy = signer.sign(message, true);
  std::string tampered_comment = hashed;
  // The prefix "\ntrusted comment: " is 1 + 17 = 18 characters long, so the four characters
  // replaced are the start of the comment text itself. The global signature covers that comment,
  // so the change must make verification fail.
  tampered_comment.replace(tampered_comment.find("\ntrusted comment: ") + 18, 4, "XXXX");
  const struct {
    const char* what;
    std::string signature;
    std::string message;
    bool valid;
  } cases[] = {
      {"hashed", hashed, message, true},
      {"hashed, as base64", base64(hashed), message, true},
      {"legacy", legacy, message, true},
      {"another message", hashed, "package bytes!\n", false},
      {"another key", other.sign(message), message, false},
      {"trusted comment changed", tampered_comment, message, false},
      {"empty", "", message, false},
      {"garbage", "untrusted comment: x\n!!!\ntrusted comment: y\n???\n", message, false},
  };
  // SCOPED_TRACE puts the case's name on any failure inside the loop. The error text is printed
  // only when the result differs from the expectation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(desk::plugins::minisign_verify(*key, c.signature, c.message, error), c.valid)
        << error;
  }
}

TEST(UpdaterManifest, PicksThisPlatformAndNamesPackagesSafely) {
  std::string error;
  json manifest = {{"version", "v1.2.0"},
                   {"notes", "n"},
                   {"pub_date", "2026-01-01T00:00:00Z"},
                   {"platforms",
                    {{"windows-x86_64", {{"url", "https://x/w.msi"}, {"signature", "s"}}},
                     {desk::plugins::update_target(), {{"url", "https://x/l.deb"}, {"signature", "t"}}}}}};
  // The manifest lists another platform first. Only the entry under this build's update_target is
  // returned, and the leading "v" of the version is dropped.
  auto release = desk::plugins::read_manifest(manifest.dump(), desk::plugins::update_target(), error);
  ASSERT_TRUE(release) << error;
  EXPECT_EQ(release->version.text(), "1.2.0");
  EXPECT_EQ(release->url, "https://x/l.deb");
  EXPECT_EQ(release->signature, "t");
  EXPECT_FALSE(desk::plugins::read_manifest(manifest.dump(), "other-arch", error));
  EXPECT_EQ(error, "the release manifest has no entry for other-arch");
  // Text that does not parse as JSON gives the "not a JSON object" error.
  EXPECT_FALSE(desk::plugins::read_manifest("<html>", "t", error));
  EXPECT_EQ(error, "the release manifest is not a JSON object");
  // A manifest whose version has only two parts and which has no url is refused. Which of the two
  // errors is reported is not checked.
  EXPECT_FALSE(desk::plugins::read_manifest(R"({"version":"1.2"})", "t", error));

  desk::SemVer v{1, 2, 0, {}, {}};
  // Everything from '?' on is cut before the last path segment is taken, so the query never
  // reaches the file name.
  EXPECT_EQ(desk::plugins::package_file_name("https://h/a/tarnwick_1.2.0_amd64.deb?x=1", v),
            "tarnwick_1.2.0_amd64.deb");
  // Trace: the last segment ".." keeps both dots, because dots are allowed characters. The loop
  // then erases every leading dot, the name is empty, and the fallback "update-" plus the version
  // applies.
  EXPECT_EQ(desk::plugins::package_file_name("https://h/a/..", v), "update-1.2.0");
  EXPECT_EQ(desk::plugins::package_file_name("https://h/a/", v), "update-1.2.0");
  // Percent escapes are not decoded. Each '%' becomes '_', so the name stays one plain segment
  // that cannot leave the download directory.
  EXPECT_EQ(desk::plugins::package_file_name("https://h/%2e%2e%2fx", v), "_2e_2e_2fx");
}

// A release feed on 127.0.0.1: its manifest, the package and what the test
// swaps in.
struct Feed {
  // Guards the three fields below between the test thread, which publishes, and the server's
  // thread, which answers.
  std::mutex mutex;
  std::string manifest;
  std::string package;
  int manifest_status = 200;
  // Any path besides the manifest and the one package gets a 404.
  shell_test::HttpServer server{[this](const shell_test::HttpRequest& request) {
    std::lock_guard lock(mutex);
    if (request.path == "/latest.json")
      return shell_test::HttpResponse{manifest_status, "application/json", manifest};
    if (request.path == "/tarnwick_1.2.0_amd64.deb")
      return shell_test::HttpResponse{200, "application/octet-stream", package};
    return shell_test::HttpResponse{404, "text/plain", "no"};
  }};
  // A signature of nullopt leaves the "signature" key out of the entry. A given signature is
  // stored base64-encoded. The package url always points back at this server.
  void publish(const std::string& version, const std::optional<std::string>& signature) {
    json entry = {{"url", server.origin() + "/tarnwick_1.2.0_amd64.deb"}};
    if (signature) entry["signature"] = base64(*signature);
    json m = {{"version", version},
              {"notes", "Fixes"},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"platforms", {{desk::plugins::update_target(), entry}}}};
    std::lock_guard lock(mutex);
    manifest = m.dump();
  }
};

class UpdaterPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    signer_ = std::make_unique<Signer>(dir_.path() / "keys");
    ASSERT_TRUE(signer_->ok()) << "minisign is needed";
    // The application's cache directory is derived from this variable and the identifier set in
    // context(). kept_dir() assumes that layout.
    setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
  }
  // The "windows" settings are not read by any of the updater's code. Only "endpoints" and
  // "pubkey" matter.
  desk::EmbeddedContext context(std::vector<std::string> endpoints) {
    desk::EmbeddedContext c;
    c.configuration.identifier = "com.twk.updater-test";
    c.product.version = *desk::parse_semver("1.1.0");
    c.configuration.plugins["updater"] = {{"endpoints", endpoints},
                                          {"pubkey", base64(signer_->public_file())},
                                          {"windows", {{"installMode", "passive"}}}};
    return c;
  }
  // Mirrors cache_root: the user cache directory, then the identifier, then "updates".
  fsys::path kept_dir() const { return dir_.path() / "cache" / "com.twk.updater-test" / "updates"; }
  bool nothing_kept() const { return !fsys::exists(kept_dir()) || fsys::is_empty(kept_dir()); }

  TempDir dir_;
  std::unique_ptr<Signer> signer_;
  // Default options, so these tests run under the real 1 MiB and 2 GiB bounds.
  desk::Plugin plugin_ = desk::plugins::updater_plugin();
};

TEST_F(UpdaterPlugin, FindsANewerReleaseAndNotAnEqualOrOlderOne) {
  Feed feed;
  shell_test::FakeApp app(context({feed.server.origin() + "/latest.json"}));
  // check never looks at the signature; it is read only when a download is prepared.
  feed.publish("1.2.0", "");
  shell_test::Reply reply = invoke(plugin_, app, "check");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["version"], "1.2.0");
  EXPECT_EQ(reply.value["currentVersion"], "1.1.0");
  EXPECT_EQ(reply.value["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(reply.value["body"], "Fixes");
  // The id comes from the plug-in's counter, which starts above zero and rises with each offer.
  EXPECT_TRUE(reply.value["id"].is_number_unsigned());
  // None of these ranks above 1.1.0. The "v" is stripped, a pre-release ranks below its release,
  // and build metadata is ignored in precedence. Each answer is null, and each such check also
  // drops the kept offer.
  for (const char* same_or_older : {"1.1.0", "v1.1.0", "1.0.9", "1.1.0-rc.1", "1.1.0+build.5"}) {
    SCOPED_TRACE(same_or_older);
    feed.publish(same_or_older, "");
    reply = invoke(plugin_, app, "check");
    EXPECT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, nullptr);
  }
}

TEST_F(UpdaterPlugin, FeedFailuresRejectWithAClearText) {
  Feed feed;
  {
    shell_test::FakeApp app(context({feed.server.origin() + "/latest.json"}));
    // A manifest that arrives but cannot be read is rejected at once. Only a failed fetch would
    // move on to the next endpoint.
    feed.manifest = "<html>not json</html>";
    EXPECT_EQ(invoke(plugin_, app, "check").value, "the release manifest is not a JSON object");
    feed.manifest_status = 500;
    shell_test::Reply reply = invoke(plugin_, app, "check");
    EXPECT_FALSE(reply.ok);
    // The status text comes from the fetch layer. Only its "status 500" part is checked.
    EXPECT_NE(reply.value.get<std::string>().find("status 500"), std::string::npos) << reply.value;
  }
  std::uint16_t closed;
  { closed = test_net::LoopbackListener(0, [](int) {}).port(); }
  shell_test::FakeApp unreachable(context({"http://127.0.0.1:" + std::to_string(closed) + "/x"}));
  shell_test::Reply reply = invoke(plugin_, unreachable, "check");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.value.get<std::string>().starts_with("could not fetch the release manifest"))
      << reply.value;
  // An empty endpoint list is refused before anything is fetched.
  shell_test::FakeApp none(context({}));
  EXPECT_EQ(invoke(plugin_, none, "check").value, "no update endpoint is configured");
}

TEST_F(UpdaterPlugin, OnlyAPackageWithAGoodSignatureIsKept) {
  Feed feed;
  feed.package = "the 1.2.0 package";
  shell_test::FakeApp app(context({feed.server.origin() + "/latest.json"}));
  Signer stranger(dir_.path() / "stranger");
  ASSERT_TRUE(stranger.ok());
  // Each of these fails in prepare_download, before any turn is taken or any byte of the package
  // is fetched.
  const struct {
    const char* what;
    std::optional<std::string> signature;
    const char* error_start;
  } refused[] = {
      {"missing", std::nullopt, "the release manifest gives no signature for the package"},
      {"of other bytes", signer_->sign("other bytes"), "signature verification failed: "},
      {"by another key", stranger.sign(feed.package), "signature verification failed: "},
      {"not a signature", std::string("garbage"), "signature verification failed: "},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    // Each case checks again, so each download uses the id of the offer the check just made.
    feed.publish("1.2.0", c.signature);
    shell_test::Reply found = invoke(plugin_, app, "check");
    ASSERT_TRUE(found.ok && found.value.is_object()) << found.value;
    json id = {{"id", found.value["id"]}};
    for (const char* command : {"download", "download_and_install"}) {
      shell_test::Reply reply = invoke(plugin_, app, command, id);
      EXPECT_FALSE(reply.ok);
      EXPECT_TRUE(reply.value.get<std::string>().starts_with(c.error_start)) << reply.value;
    }
    shell_test::Reply install = invoke(plugin_, app, "install", id);
    EXPECT_EQ(install.value, "the update has not been downloaded and verified");
    // Nothing reached the directory where packages are kept.
    EXPECT_TRUE(nothing_kept());
  }

  feed.publish("1.2.0", signer_->sign(feed.package));
  shell_test::Reply found = invoke(plugin_, app, "check");
  ASSERT_TRUE(found.ok) << found.value;
  json id = {{"id", found.value["id"]}};
  // With the good signature in place, install still refuses until a download has verified the
  // package.
  EXPECT_EQ(invoke(plugin_, app, "install", id).value,
            "the update has not been downloaded and verified");
  EXPECT_TRUE(invoke(plugin_, app, "download", id).ok);
  // download alone leaves the verified file in "downloads". Only install moves it to kept_dir().
  EXPECT_TRUE(nothing_kept()) << "download verifies; install keeps";
  shell_test::Reply kept = invoke(plugin_, app, "install", id);
  ASSERT_TRUE(kept.ok) << kept.value;
  fsys::path package = kept_dir() / "tarnwick_1.2.0_amd64.deb";
  EXPECT_EQ(kept.value["path"], package.string());
  EXPECT_NE(kept.value["message"].get<std::string>().find("package manager"), std::string::npos);
  EXPECT_EQ(read_text(package), "the 1.2.0 package");

  // This new check drops the previous offer. That offer was installed, so its destructor leaves
  // the kept file alone, and removing kept_dir() here is what clears it.
  fsys::remove_all(kept_dir());
  found = invoke(plugin_, app, "check");
  shell_test::Reply both = invoke(plugin_, app, "download_and_install", {{"id", found.value["id"]}});
  ASSERT_TRUE(both.ok) << both.value;
  EXPECT_EQ(read_text(package), "the 1.2.0 package");
  // The directory's first entry is the package, with no ".part" file beside it.
  EXPECT_EQ(fsys::directory_iterator(kept_dir())->path(), package) << "no partial file is left";
  // Any id other than the latest offer's is refused.
  EXPECT_FALSE(invoke(plugin_, app, "download", {{"id", 9999}}).ok);
}

TEST(Minisign, VerifiesAFileInBothForms) {
  TempDir dir;
  Signer signer(dir.path() / "keys");
  ASSERT_TRUE(signer.ok()) << "minisign is needed";
  std::string error;
  auto key = desk::plugins::parse_minisign_key(signer.public_file(), error);
  ASSERT_TRUE(key) << error;
  // Larger than one read, so the hash is made over several.
  std::string bytes(700 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  fsys::path file = dir.path() / "package";
  // Both signature forms, each over a large file and an empty one. After each check one appended
  // byte must make verification fail.
  for (bool legacy : {false, true}) {
    for (const std::string& content : {bytes, std::string()}) {
      SCOPED_TRACE(std::string(legacy ? "legacy" : "prehashed") + ", " +
                   std::to_string(content.size()) + " bytes");
      std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
      auto signature = desk::plugins::read_minisign_signature(*key, signer.sign_file(file, legacy),
                                                              error);
      ASSERT_TRUE(signature) << error;
      // minisign's default signature hashes the file first. The -l form does not, and
      // read_minisign_signature reports which form it found.
      EXPECT_EQ(signature->prehashed, !legacy);
      EXPECT_TRUE(desk::plugins::minisign_verify_file(*key, *signature, file.string(), error))
          << error;
      std::ofstream(file, std::ios::binary | std::ios::app) << 'x';
      EXPECT_FALSE(desk::plugins::minisign_verify_file(*key, *signature, file.string(), error));
      EXPECT_EQ(error, "the signature does not match the package");
    }
  }
  // After the loops the file holds the single appended byte. It is signed afresh so that only the
  // unreadable path can cause the failure below.
  auto signature = desk::plugins::read_minisign_signature(*key, signer.sign_file(file), error);
  ASSERT_TRUE(signature) << error;
  EXPECT_FALSE(desk::plugins::minisign_verify_file(*key, *signature, "/nonexistent/p", error));
  EXPECT_EQ(error, "the package cannot be read: /nonexistent/p: No such file or directory");
}

// Writes all of `data`; false once the peer has gone.
bool send_bytes(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A 200 answer's head; without a length the body ends with the connection.
std::string ok_head(std::optional<std::uint64_t> length) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  return head + "Connection: close\r\n\r\n";
}

bool send_answer(int fd, std::string_view body) {
  return send_bytes(fd, ok_head(body.size()) + std::string(body));
}

// An HTTP server on 127.0.0.1 that takes any number of connections at once,
// one thread each, and hands each request's path and socket to `serve`,
// which writes the whole answer as it likes, at its own pace. Going, it
// shuts every connection still open and waits for its thread.
class StreamingServer {
 public:
  using Serve = std::function<void(StreamingServer&, const std::string& path, int fd)>;

  // listener_ is declared last, so it starts accepting only after the members its callback uses
  // exist, and it is destroyed before them.
  explicit StreamingServer(Serve serve)
      : serve_(std::move(serve)), listener_(0, [this](int fd) { take(fd); }) {}
  ~StreamingServer() { stop(); }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  bool stopping() const { return stopping_; }
  // Waits up to `limit` for the server to be stopping; true when it is.
  bool sleep(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return stopping_.load(); });
  }
  // Shutting each open socket makes a handler that is blocked in a send fail at once. The threads
  // are joined outside the lock, because each thread takes mutex_ as it ends and joining under the
  // lock would deadlock. A second call, from the destructor, finds no threads left.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    changed_.notify_all();
    for (std::thread& t : threads) t.join();
  }

 private:
  void take(int listened) {
    // The listener closes its own descriptor once take returns, so the connection thread works on
    // a duplicate.
    int fd = ::dup(listened);  // the listener closes its own when this returns
    std::lock_guard lock(mutex_);
    // Once stopping, new connections are closed here. No thread is then added after stop has
    // swapped the list out.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.insert(fd);
    threads_.emplace_back([this, fd] {
      std::string data;
      std::size_t head_end;
      if (test_net::read_head(fd, data, head_end)) {
        // The request line reads "METHOD PATH VERSION", so the path lies between the first two
        // spaces.
        std::size_t sp1 = data.find(' '), sp2 = data.find(' ', sp1 + 1);
        serve_(*this, data.substr(sp1 + 1, sp2 - sp1 - 1), fd);
      }
      // The descriptor leaves open_ and is closed under the same lock. stop therefore never shuts
      // a descriptor number that was already closed and handed out again.
      std::lock_guard lock(mutex_);
      open_.erase(fd);
      ::close(fd);
    });
  }

  Serve serve_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stopping_{false};
  std::set<int> open_;
  std::vector<std::thread> threads_;
  test_net::LoopbackListener listener_;  // last: its thread uses the members above
};

// One line of /proc/self/status, in bytes ("VmRSS", "VmSize").
std::uint64_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(std::string(field) + ":"))
      return std::stoull(line.substr(line.find(':') + 1)) * 1024;
  return 0;
}

constexpr std::uint64_t MiB = 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The updater against servers that misbehave: with its own cache
// directory and, where a test needs them, smaller bounds.
class UpdaterUnderAHostileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    signer_ = std::make_unique<Signer>(dir_.path() / "keys");
    ASSERT_TRUE(signer_->ok()) << "minisign is needed";
  }
  desk::EmbeddedContext context(const std::string& endpoint) {
    desk::EmbeddedContext c;
    c.configuration.identifier = "com.twk.updater-test";
    c.product.version = *desk::parse_semver("1.1.0");
    c.configuration.plugins["updater"] = {{"endpoints", {endpoint}},
                                          {"pubkey", base64(signer_->public_file())}};
    return c;
  }
  // With cache_dir set, cache_root uses it as given. Packages are then kept in "cache/updates" and
  // downloads go to "cache/downloads", without an identifier level.
  desk::plugins::UpdaterOptions options() const {
    desk::plugins::UpdaterOptions o;
    o.cache_dir = (dir_.path() / "cache").string();
    return o;
  }
  fsys::path kept_dir() const { return dir_.path() / "cache" / "updates"; }
  fsys::path downloads_dir() const { return dir_.path() / "cache" / "downloads"; }
  // The names in the downloads directory.
  std::set<std::string> downloads() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(downloads_dir(), ec))
      names.insert(e.path().filename().string());
    return names;
  }
  // A manifest offering 1.2.0 at `url`.
  static std::string manifest(const std::string& url, const std::string& signature,
                              const std::string& notes = "Fixes") {
    json entry = {{"url", url}, {"signature", base64(signature)}};
    return json{{"version", "1.2.0"},
                {"notes", notes},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms", {{desk::plugins::update_target(), entry}}}}
        .dump();
  }

  TempDir dir_;
  std::unique_ptr<Signer> signer_;
};

TEST_F(UpdaterUnderAHostileServer, AFeedIsRefusedAtItsBoundsAndNotesAreKeptAsGiven) {
  constexpr std::uint64_t kHuge = 100 * MiB;
  std::atomic<std::uint64_t> sent{0};
  // About 900 KiB of notes keep the whole feed under the 1 MiB bound. The first 12 characters are
  // replaced by 11 that include quotes and a newline, so the reply must hand back exactly what the
  // JSON escaping encoded.
  std::string notes(900 * 1024, 'n');
  notes.replace(0, 12, "Fixes: \"a\"\n");
  std::string big_notes_feed = manifest("http://127.0.0.1:1/p.deb", "sig", notes);
  StreamingServer server([&](StreamingServer&, const std::string& path, int fd) {
    if (path == "/deep.json")
      return (void)send_answer(fd, std::string(500000, '[') + std::string(500000, ']'));
    if (path == "/notes.json") return (void)send_answer(fd, big_notes_feed);
    // 100 MB of one long text, declared or ending with the connection.
    std::optional<std::uint64_t> length;
    if (path == "/declared.json") length = kHuge;
    if (!send_bytes(fd, ok_head(length) + "{\"notes\":\"")) return;
    const std::string chunk(64 * 1024, 'x');
    // sent counts what was accepted for sending. A peer that stops reading makes send_bytes fail
    // and ends the loop.
    for (std::uint64_t n = 0; n < kHuge; n += chunk.size()) {
      if (!send_bytes(fd, chunk)) return;
      sent += chunk.size();
    }
  });
  desk::Plugin plugin = desk::plugins::updater_plugin(options());
  const struct {
    const char* path;
    const char* error;
  } refused[] = {
      {"/streamed.json", "the release manifest is larger than the 1 MiB bound"},
      {"/declared.json", "the release manifest is larger than the 1 MiB bound"},
      {"/deep.json", "the release manifest nests deeper than 64 levels"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    // sent is reset per case so each bound's cut-off is measured on its own. 32 MiB is far below
    // the 100 MiB offered.
    sent = 0;
    shell_test::FakeApp app(context(server.origin() + c.path));
    shell_test::Reply reply = invoke(plugin, app, "check");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.error);
    // Cut off near the bound, not read to its end.
    EXPECT_LT(sent.load(), 32 * MiB);
  }

  // The large but legal notes come back unchanged as "body".
  shell_test::FakeApp app(context(server.origin() + "/notes.json"));
  shell_test::Reply reply = invoke(plugin, app, "check");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["body"], notes);
}

TEST_F(UpdaterUnderAHostileServer, RedirectsAreFollowedOnlyOnTheWebsProtocols) {
  StreamingServer server([&](StreamingServer&, const std::string& path, int fd) {
    auto redirect = [fd](const std::string& to) {
      send_bytes(fd, "HTTP/1.1 302 Found\r\nLocation: " + to +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    };
    // Redirects to file: and ftp: addresses, and one that points back at itself, each end as a
    // fetch error. "/moved" is followed to the manifest.
    if (path == "/to-file") return redirect("file:///etc/passwd");
    if (path == "/to-ftp") return redirect("ftp://127.0.0.1/latest.json");
    if (path == "/loop") return redirect("/loop");
    if (path == "/moved") return redirect("/latest.json");
    send_answer(fd, manifest("http://127.0.0.1:1/p.deb", "sig"));
  });
  desk::Plugin plugin = desk::plugins::updater_plugin(options());
  for (const char* path : {"/to-file", "/to-ftp", "/loop"}) {
    SCOPED_TRACE(path);
    shell_test::FakeApp app(context(server.origin() + path));
    shell_test::Reply reply = invoke(plugin, app, "check");
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.value.get<std::string>().starts_with(
        "could not fetch the release manifest from " + server.origin() + path + ": "))
        << reply.value;
  }
  shell_test::FakeApp app(context(server.origin() + "/moved"));
  shell_test::Reply reply = invoke(plugin, app, "check");
  EXPECT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["version"], "1.2.0");
}

TEST_F(UpdaterUnderAHostileServer, OnlyTheLatestChecksOfferIsKept) {
  // Port 1 is never fetched here; the test only compares offers.
  std::string feed = manifest("http://127.0.0.1:1/p.deb", signer_->sign("p"));
  StreamingServer server(
      [&](StreamingServer&, const std::string&, int fd) { send_answer(fd, feed); });
  desk::Plugin plugin = desk::plugins::updater_plugin(options());
  shell_test::FakeApp app(context(server.origin() + "/latest.json"));
  shell_test::Reply first = invoke(plugin, app, "check");
  shell_test::Reply second = invoke(plugin, app, "check");
  ASSERT_TRUE(first.ok && second.ok) << first.value << second.value;
  EXPECT_NE(first.value["id"], second.value["id"]);
  std::string old_id = first.value["id"].dump();
  // Every command that takes an id refuses the replaced offer's id, quoting the id as it was sent.
  for (const char* command : {"download", "install", "download_and_install"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(invoke(plugin, app, command, {{"id", first.value["id"]}}).value,
              "no update with id " + old_id);
  }
  // The latest offer is found, but nothing of it has been downloaded yet.
  EXPECT_EQ(invoke(plugin, app, "install", {{"id", second.value["id"]}}).value,
            "the update has not been downloaded and verified");
}

TEST_F(UpdaterUnderAHostileServer, APackageOverItsBoundIsRefusedAndTheProgramGoesOn) {
  const std::string large(2 * MiB, 'p'), good = "a good package";
  const std::string large_signature = signer_->sign(large), good_signature = signer_->sign(good);
  StreamingServer server([&](StreamingServer& self, const std::string& path, int fd) {
    if (path.starts_with("/feed")) {
      // "/feed" is 5 characters, so "/feed/good.deb" gives "/good.deb". The manifest signs the
      // small package only for that path; every other path gets the large package's signature.
      std::string package = path.substr(5);
      return (void)send_answer(fd, manifest(self.origin() + package,
                                            package == "/good.deb" ? good_signature
                                                                   : large_signature));
    }
    // The declared 3 GiB exceeds the default 2 GiB bound. After 1000 bytes the handler waits up to
    // 30 s, or until stop, without sending more.
    if (path == "/declared.deb") {
      // Claims 3 GiB, sends a little, then waits.
      if (send_bytes(fd, ok_head(std::uint64_t{3} << 30) + large.substr(0, 1000)))
        self.sleep(std::chrono::seconds(30));
      return;
    }
    // 2 MiB without a length, against the 1 MiB bound set in small.
    if (path == "/streamed.deb") send_bytes(fd, ok_head(std::nullopt) + large);
    if (path == "/good.deb") send_answer(fd, good);
  });
  desk::plugins::UpdaterOptions small = options();
  small.package_bytes = 1 * MiB;
  const struct {
    const char* path;
    desk::plugins::UpdaterOptions options;
    const char* error;
  } refused[] = {
      {"/declared.deb", options(), "download: the package is larger than the 2 GiB bound"},
      {"/streamed.deb", small, "download: the package is larger than the 1 MiB bound"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    desk::Plugin plugin = desk::plugins::updater_plugin(c.options);
    shell_test::FakeApp app(context(server.origin() + "/feed" + c.path));
    // Each command starts from a fresh check, so each has an offer of its own.
    for (const char* command : {"download", "download_and_install"}) {
      shell_test::Reply found = invoke(plugin, app, "check");
      ASSERT_TRUE(found.ok) << found.value;
      shell_test::Reply reply = invoke(plugin, app, command, {{"id", found.value["id"]}});
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.value, c.error);
      EXPECT_TRUE(downloads().empty()) << "no partial file is left";
      EXPECT_FALSE(fsys::exists(kept_dir()));
    }
    // The same updater then keeps a good package.
    shell_test::FakeApp next(context(server.origin() + "/feed/good.deb"));
    shell_test::Reply found = invoke(plugin, next, "check");
    shell_test::Reply kept =
        invoke(plugin, next, "download_and_install", {{"id", found.value["id"]}});
    ASSERT_TRUE(kept.ok) << kept.value;
    EXPECT_EQ(read_text(kept.value["path"].get<std::string>()), good);
    // Cleared so the next case's check that kept_dir() does not exist holds.
    fsys::remove_all(kept_dir());
  }
}

// A package of 1 GiB, in a child whose address space may grow by a quarter
// of that: downloaded, verified and kept, with its resident memory back
// where it was.
TEST_F(UpdaterUnderAHostileServer, APackageFarLargerThanTheFreeAddressSpaceIsVerifiedAndKept) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space limit";
  // The package is four times the room the child is given to grow its address space. Holding it in
  // memory would fail, while streaming it to disk fits.
  constexpr std::uint64_t kSize = 1024 * MiB, kHeadroom = 256 * MiB;
  fsys::path source = dir_.path() / "big.deb";
  { std::ofstream(source, std::ios::binary); }
  // resize_file on an empty file extends it with zeros, which a sparse file system need not store.
  fsys::resize_file(source, kSize);  // sparse: zeros that take no disk
  std::string signature = signer_->sign_file(source);
  ASSERT_FALSE(signature.empty());
  StreamingServer server([&](StreamingServer& self, const std::string& path, int fd) {
    if (path == "/latest.json")
      return (void)send_answer(fd, manifest(self.origin() + "/big.deb", signature));
    std::ifstream in(source, std::ios::binary);
    if (!send_bytes(fd, ok_head(kSize))) return;
    std::vector<char> chunk(1 * MiB);
    // A short final read fails the stream but leaves gcount above zero, so that remainder is still
    // sent. 1 GiB is a whole number of 1 MiB chunks, so here the last read returns 0 and the loop
    // ends.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
      if (!send_bytes(fd, std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount()))))
        return;
  });
  // The parent serves; the child, alone under the limit, downloads.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Only the forking thread exists in the child. The server's threads stay in the parent, which
  // keeps serving the child's connections.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    json result;
    {
      // The plug-in and app go out of scope before the child writes and exits.
      desk::Plugin plugin = desk::plugins::updater_plugin(options());
      shell_test::FakeApp app(context(server.origin() + "/latest.json"));
      shell_test::Reply found = invoke(plugin, app, "check");
      // Measured after the check, so only the download, verification and install count toward the
      // growth.
      std::uint64_t rss_before = status_bytes("VmRSS");
      // Both limits are set to the current address space plus 256 MiB, so the child cannot raise
      // its own limit again.
      rlimit limit{status_bytes("VmSize") + kHeadroom, RLIM_INFINITY};
      limit.rlim_max = limit.rlim_cur;
      result["limited"] = ::setrlimit(RLIMIT_AS, &limit) == 0;
      shell_test::Reply kept =
          invoke(plugin, app, "download_and_install", {{"id", found.value["id"]}});
      result["ok"] = kept.ok;
      result["value"] = kept.value;
      result["rss_growth"] = static_cast<std::int64_t>(status_bytes("VmRSS")) -
                             static_cast<std::int64_t>(rss_before);
    }
    std::string text = result.dump();
    for (std::string_view rest = text; !rest.empty();) {
      ssize_t n = ::write(out[1], rest.data(), rest.size());
      // _exit skips atexit handlers and gtest's teardown, which belong to the parent.
      if (n <= 0) ::_exit(2);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // Reads until end of file, which comes once the child's write end closes at exit. EINTR retries;
  // any other error stops the reading.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;)
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child ended with status " << status << " (" << text << ")";
  json result = json::parse(text);
  EXPECT_TRUE(result["limited"]);
  ASSERT_TRUE(result["ok"]) << result["value"];
  fsys::path kept = kept_dir() / "big.deb";
  EXPECT_EQ(result["value"]["path"], kept.string());
  EXPECT_EQ(fsys::file_size(kept), kSize);
  EXPECT_TRUE(downloads().empty());
  // Resident memory may grow by less than 8 MiB after 1 GiB has passed through the process.
  EXPECT_LT(result["rss_growth"].get<std::int64_t>(), static_cast<std::int64_t>(8 * MiB))
      << "resident memory after the install, against before the download";
}

// A reply box that holds no answer after 1 ms counts as not yet answered.
bool answered(const std::shared_ptr<shell_test::ReplyBox>& box) {
  return box->wait(std::chrono::milliseconds(1)).has_value();
}

TEST_F(UpdaterUnderAHostileServer, ATricklingServerHoldsNoWorker) {
  const std::string signature = signer_->sign("never whole");
  StreamingServer server([&](StreamingServer& self, const std::string& path, int fd) {
    // "{}" lacks "version", and text_of gives an empty string for a missing key. That is why the
    // expected error ends in ": ".
    if (path == "/good.json") return (void)send_answer(fd, "{}");
    if (path == "/slow.json")
      return (void)send_answer(fd, manifest(self.origin() + "/slow.deb", signature));
    // Anything else trickles: a byte every 100 ms of a long answer.
    if (!send_bytes(fd, ok_head(MiB) + "[")) return;
    while (!self.sleep(std::chrono::milliseconds(100)))
      if (!send_bytes(fd, " ")) return;
  });
  desk::plugins::UpdaterOptions o = options();
  o.feed_time = std::chrono::seconds(5);
  o.package_time = std::chrono::seconds(5);
  desk::Plugin plugin = desk::plugins::updater_plugin(o);
  // The application's pool has one worker, the updater two: more trickling
  // fetches than all of them.
  shell_test::FakeApp app(context(server.origin() + "/trickle.json"));
  shell_test::FakeApp slow(context(server.origin() + "/slow.json"));
  std::vector<std::shared_ptr<shell_test::ReplyBox>> checks;
  // Four trickling checks plus the download below make five fetches at once, more than the
  // updater's two workers and the application's one.
  for (int i = 0; i < 4; ++i) checks.push_back(shell_test::start_call(plugin, app, "check", {}));
  shell_test::Reply found = invoke(plugin, slow, "check");
  ASSERT_TRUE(found.ok) << found.value;
  auto download = shell_test::start_call(plugin, slow, "download", {{"id", found.value["id"]}});

  std::promise<void> ran;
  // The application's pool still runs a task while the fetches trickle, so none of them holds its
  // worker.
  app.tasks().spawn([&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  shell_test::FakeApp good(context(server.origin() + "/good.json"));
  // The updater's workers are free too: a separate check gets its answer while all five fetches
  // continue.
  EXPECT_EQ(invoke(plugin, good, "check").value,
            "the release manifest's version is not a semantic version: ");
  for (const auto& box : checks) EXPECT_FALSE(answered(box)) << "a check ended too soon";
  EXPECT_FALSE(answered(download)) << "the download ended too soon";

  // Each ends at its time limit.
  for (const auto& box : checks) {
    std::optional<shell_test::Reply> reply = box->wait();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, "could not fetch the release manifest from " + server.origin() +
                                "/trickle.json: the release manifest did not arrive within 5 s");
  }
  std::optional<shell_test::Reply> reply = download->wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, "download: the package did not arrive within 5 s");
  // The timed-out download's ".part" file was removed before the rejection was sent.
  EXPECT_TRUE(downloads().empty());
}

TEST_F(UpdaterUnderAHostileServer, TwoUpdatesDownloadAtOnceAndCommandsOnOneTakeTurns) {
  const std::string first = "the first package", second = "the second package";
  const std::string first_signature = signer_->sign(first);
  const std::string second_signature = signer_->sign(second);
  std::atomic<bool> first_started{false}, release_first{false};
  StreamingServer server([&](StreamingServer& self, const std::string& path, int fd) {
    if (path == "/feed/first.deb")
      return (void)send_answer(fd, manifest(self.origin() + "/first.deb", first_signature));
    if (path == "/feed/second.deb")
      return (void)send_answer(fd, manifest(self.origin() + "/second.deb", second_signature));
    if (path == "/second.deb") return (void)send_answer(fd, second);
    // The first package: half of it, then the rest only once released.
    if (!send_bytes(fd, ok_head(first.size()) + first.substr(0, 5))) return;
    first_started = true;
    while (!release_first && !self.sleep(std::chrono::milliseconds(20))) {
    }
    send_bytes(fd, first.substr(5));
  });
  desk::Plugin plugin = desk::plugins::updater_plugin(options());
  shell_test::FakeApp one(context(server.origin() + "/feed/first.deb"));
  shell_test::FakeApp two(context(server.origin() + "/feed/second.deb"));
  shell_test::Reply found_one = invoke(plugin, one, "check");
  ASSERT_TRUE(found_one.ok) << found_one.value;
  auto stalled = shell_test::start_call(plugin, one, "download", {{"id", found_one.value["id"]}});
  // Waits up to 20 s for the server to see the first download begin.
  for (int i = 0; i < 2000 && !first_started; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(first_started);

  // A later check's offer, downloaded and installed while the first waits;
  // its install, sent at once, waits for its download.
  shell_test::Reply found_two = invoke(plugin, two, "check");
  ASSERT_TRUE(found_two.ok) << found_two.value;
  json id = {{"id", found_two.value["id"]}};
  auto download = shell_test::start_call(plugin, two, "download", id);
  // Sent at once, the install queues in the second update's turn behind its download. It finds the
  // package verified and moves it into kept_dir().
  auto install = shell_test::start_call(plugin, two, "install", id);
  std::optional<shell_test::Reply> installed = install->wait();
  ASSERT_TRUE(installed);
  ASSERT_TRUE(installed->ok) << installed->value;
  EXPECT_EQ(read_text(kept_dir() / "second.deb"), second);
  std::optional<shell_test::Reply> downloaded = download->wait();
  ASSERT_TRUE(downloaded);
  EXPECT_TRUE(downloaded->ok) << downloaded->value;
  // The second update ran to completion while the first download stayed open, so the two updates
  // did not wait for each other.
  EXPECT_FALSE(answered(stalled));

  // The first ends well, but its offer is gone, and its file with it.
  release_first = true;
  std::optional<shell_test::Reply> first_reply = stalled->wait();
  ASSERT_TRUE(first_reply);
  EXPECT_TRUE(first_reply->ok) << first_reply->value;
  EXPECT_EQ(invoke(plugin, one, "install", {{"id", found_one.value["id"]}}).value,
            "no update with id " + found_one.value["id"].dump());
  for (int i = 0; i < 1000 && !downloads().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(downloads().empty());
}

TEST_F(UpdaterUnderAHostileServer, AnInstallThatCannotRenameSaysWhyAndKeepsTheDownload) {
  const std::string package = "the package";
  const std::string signature = signer_->sign(package);
  StreamingServer server([&](StreamingServer& self, const std::string& path, int fd) {
    send_answer(fd,
                path == "/latest.json" ? manifest(self.origin() + "/p.deb", signature) : package);
  });
  desk::Plugin plugin = desk::plugins::updater_plugin(options());
  shell_test::FakeApp app(context(server.origin() + "/latest.json"));
  fsys::path target = kept_dir() / "p.deb";
  // A non-empty directory sits where the package would go, so the rename that install makes fails
  // with "Is a directory".
  fsys::create_directories(target / "in-the-way");
  shell_test::Reply found = invoke(plugin, app, "check");
  json id = {{"id", found.value["id"]}};
  // The download verified, but the install failed. The verified file stays in the downloads
  // directory, and the offer still holds it.
  EXPECT_EQ(invoke(plugin, app, "download_and_install", id).value,
            "install: " + target.string() + ": Is a directory");
  fsys::remove_all(target);
  // Once the way is clear, install with the same id moves that file, and the downloads directory
  // is left empty.
  shell_test::Reply kept = invoke(plugin, app, "install", id);
  ASSERT_TRUE(kept.ok) << kept.value;
  EXPECT_EQ(read_text(target), package);
  EXPECT_TRUE(downloads().empty());
}

}  // namespace
