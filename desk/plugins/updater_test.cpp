#include "desk/plugins/updater.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <glib.h>

#include "desk/plugins/minisign.h"
#include "tests/fixtures/fake_app.h"
#include "tests/fixtures/plugin_calls.h"
#include "tests/fixtures/shell_http_server.h"

namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using shell_test::invoke;

std::string read_text(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

// A key pair made with minisign for this test, and signatures by it.
class Signer {
 public:
  explicit Signer(const fsys::path& dir) : dir_(dir) {
    fsys::create_directories(dir_);
    std::string command = "minisign -G -W -p " + (dir_ / "key.pub").string() + " -s " +
                          (dir_ / "key.sec").string() + " >/dev/null 2>&1";
    ok_ = std::system(command.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string public_file() const { return read_text(dir_ / "key.pub"); }
  // The signature file's text for `bytes`; `legacy` signs the bytes
  // themselves rather than their hash.
  std::string sign(const std::string& bytes, bool legacy = false) const {
    fsys::path message = dir_ / "message";
    std::ofstream(message, std::ios::binary) << bytes;
    std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                          (dir_ / "key.sec").string() + " -m " + message.string() + " -x " +
                          (dir_ / "message.sig").string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return "";
    return read_text(dir_ / "message.sig");
  }

 private:
  fsys::path dir_;
  bool ok_ = false;
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/updater-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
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
  auto release = desk::plugins::read_manifest(manifest.dump(), desk::plugins::update_target(), error);
  ASSERT_TRUE(release) << error;
  EXPECT_EQ(release->version.text(), "1.2.0");
  EXPECT_EQ(release->url, "https://x/l.deb");
  EXPECT_EQ(release->signature, "t");
  EXPECT_FALSE(desk::plugins::read_manifest(manifest.dump(), "other-arch", error));
  EXPECT_EQ(error, "the release manifest has no entry for other-arch");
  EXPECT_FALSE(desk::plugins::read_manifest("<html>", "t", error));
  EXPECT_EQ(error, "the release manifest is not a JSON object");
  EXPECT_FALSE(desk::plugins::read_manifest(R"({"version":"1.2"})", "t", error));

  desk::SemVer v{1, 2, 0, {}, {}};
  EXPECT_EQ(desk::plugins::package_file_name("https://h/a/tarnwick_1.2.0_amd64.deb?x=1", v),
            "tarnwick_1.2.0_amd64.deb");
  EXPECT_EQ(desk::plugins::package_file_name("https://h/a/..", v), "update-1.2.0");
  EXPECT_EQ(desk::plugins::package_file_name("https://h/a/", v), "update-1.2.0");
  EXPECT_EQ(desk::plugins::package_file_name("https://h/%2e%2e%2fx", v), "_2e_2e_2fx");
}

// A release feed on 127.0.0.1: its manifest, the package and what the test
// swaps in.
struct Feed {
  std::mutex mutex;
  std::string manifest;
  std::string package;
  int manifest_status = 200;
  shell_test::HttpServer server{[this](const shell_test::HttpRequest& request) {
    std::lock_guard lock(mutex);
    if (request.path == "/latest.json")
      return shell_test::HttpResponse{manifest_status, "application/json", manifest};
    if (request.path == "/tarnwick_1.2.0_amd64.deb")
      return shell_test::HttpResponse{200, "application/octet-stream", package};
    return shell_test::HttpResponse{404, "text/plain", "no"};
  }};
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
    setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
  }
  desk::EmbeddedContext context(std::vector<std::string> endpoints) {
    desk::EmbeddedContext c;
    c.configuration.identifier = "com.twk.updater-test";
    c.product.version = *desk::parse_semver("1.1.0");
    c.configuration.plugins["updater"] = {{"endpoints", endpoints},
                                          {"pubkey", base64(signer_->public_file())},
                                          {"windows", {{"installMode", "passive"}}}};
    return c;
  }
  fsys::path kept_dir() const { return dir_.path() / "cache" / "com.twk.updater-test" / "updates"; }
  bool nothing_kept() const { return !fsys::exists(kept_dir()) || fsys::is_empty(kept_dir()); }

  TempDir dir_;
  std::unique_ptr<Signer> signer_;
  desk::Plugin plugin_ = desk::plugins::updater_plugin();
};

TEST_F(UpdaterPlugin, FindsANewerReleaseAndNotAnEqualOrOlderOne) {
  Feed feed;
  shell_test::FakeApp app(context({feed.server.origin() + "/latest.json"}));
  feed.publish("1.2.0", "");
  shell_test::Reply reply = invoke(plugin_, app, "check");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["version"], "1.2.0");
  EXPECT_EQ(reply.value["currentVersion"], "1.1.0");
  EXPECT_EQ(reply.value["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(reply.value["body"], "Fixes");
  EXPECT_TRUE(reply.value["id"].is_number_unsigned());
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
    feed.manifest = "<html>not json</html>";
    EXPECT_EQ(invoke(plugin_, app, "check").value, "the release manifest is not a JSON object");
    feed.manifest_status = 500;
    shell_test::Reply reply = invoke(plugin_, app, "check");
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.value.get<std::string>().find("status 500"), std::string::npos) << reply.value;
  }
  std::uint16_t closed;
  { closed = test_net::LoopbackListener(0, [](int) {}).port(); }
  shell_test::FakeApp unreachable(context({"http://127.0.0.1:" + std::to_string(closed) + "/x"}));
  shell_test::Reply reply = invoke(plugin_, unreachable, "check");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.value.get<std::string>().starts_with("could not fetch the release manifest"))
      << reply.value;
  shell_test::FakeApp none(context({}));
  EXPECT_EQ(invoke(plugin_, none, "check").value, "no update endpoint is configured");
}

TEST_F(UpdaterPlugin, OnlyAPackageWithAGoodSignatureIsKept) {
  Feed feed;
  feed.package = "the 1.2.0 package";
  shell_test::FakeApp app(context({feed.server.origin() + "/latest.json"}));
  Signer stranger(dir_.path() / "stranger");
  ASSERT_TRUE(stranger.ok());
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
    EXPECT_TRUE(nothing_kept());
  }

  feed.publish("1.2.0", signer_->sign(feed.package));
  shell_test::Reply found = invoke(plugin_, app, "check");
  ASSERT_TRUE(found.ok) << found.value;
  json id = {{"id", found.value["id"]}};
  EXPECT_EQ(invoke(plugin_, app, "install", id).value,
            "the update has not been downloaded and verified");
  EXPECT_TRUE(invoke(plugin_, app, "download", id).ok);
  EXPECT_TRUE(nothing_kept()) << "download verifies; install keeps";
  shell_test::Reply kept = invoke(plugin_, app, "install", id);
  ASSERT_TRUE(kept.ok) << kept.value;
  fsys::path package = kept_dir() / "tarnwick_1.2.0_amd64.deb";
  EXPECT_EQ(kept.value["path"], package.string());
  EXPECT_NE(kept.value["message"].get<std::string>().find("package manager"), std::string::npos);
  EXPECT_EQ(read_text(package), "the 1.2.0 package");

  fsys::remove_all(kept_dir());
  found = invoke(plugin_, app, "check");
  shell_test::Reply both = invoke(plugin_, app, "download_and_install", {{"id", found.value["id"]}});
  ASSERT_TRUE(both.ok) << both.value;
  EXPECT_EQ(read_text(package), "the 1.2.0 package");
  EXPECT_EQ(fsys::directory_iterator(kept_dir())->path(), package) << "no partial file is left";
  EXPECT_FALSE(invoke(plugin_, app, "download", {{"id", 9999}}).ok);
}

}  // namespace
