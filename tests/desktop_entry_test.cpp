// The desktop entry as a desktop reads it, and the installed layout that
// `cmake --install` makes, which the entry starts.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/programs.h"

#include "desk/gtk/gobject_ptr.h"

namespace {

namespace fs = std::filesystem;
// The entry as kept in the source tree; the first test reads this copy, while the second only
// checks that install places one under share/applications.
const fs::path kEntry = fs::path(TWK_SOURCE_DIR) / "resources/tarnwick.desktop";

// Exit status and output (both streams) of a command.
int run(std::vector<std::string> argv, std::string& output) {
  // Output is appended rather than assigned, so one string passed to several calls collects all of
  // their output.
  test_programs::Result result = test_programs::run(std::move(argv), {}, true);
  output += result.output;
  return result.status;
}

TEST(DesktopEntry, ValidatesAndSaysWhatTheLauncherNeeds) {
  std::string output;
  EXPECT_EQ(run({"desktop-file-validate", kEntry.string()}, output), 0) << output;
  EXPECT_EQ(output, "") << "no hints or warnings either";

  desk::gtk::GKeyFilePtr file(g_key_file_new());
  // Keeping translations is what retains keys such as Name[fr]; without this flag GLib drops other
  // locales' values and the key-list checks below would fail.
  ASSERT_TRUE(g_key_file_load_from_file(file.get(), kEntry.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
  auto text = [&](const char* key) {
    desk::gtk::GCharPtr value(g_key_file_get_string(file.get(), "Desktop Entry", key, nullptr));
    return std::string(value ? value.get() : "");
  };
  // The interface is French: both texts have their French form.
  auto french = [&](const char* key) {
    desk::gtk::GCharPtr value(
        g_key_file_get_locale_string(file.get(), "Desktop Entry", key, "fr", nullptr));
    return std::string(value ? value.get() : "");
  };
  gsize count = 0;
  // The key list is checked because g_key_file_get_locale_string falls back to the plain value
  // when no [fr] key exists, so french("Name") equal to Tarnwick alone proves nothing.
  desk::gtk::GStrvPtr keys(g_key_file_get_keys(file.get(), "Desktop Entry", &count, nullptr));
  ASSERT_TRUE(keys);
  EXPECT_TRUE(g_strv_contains(keys.get(), "Name[fr]"));
  EXPECT_TRUE(g_strv_contains(keys.get(), "Comment[fr]"));
  EXPECT_EQ(text("Name"), "Tarnwick");
  EXPECT_EQ(french("Name"), "Tarnwick");
  EXPECT_FALSE(text("Comment").empty());
  EXPECT_FALSE(french("Comment").empty());
  // Differing texts show the French comment is a real translation rather than a copy of the plain
  // one.
  EXPECT_NE(french("Comment"), text("Comment"));
  EXPECT_EQ(text("Exec"), "tarnwick");
  EXPECT_EQ(text("Icon"), "tarnwick");
  EXPECT_TRUE(g_key_file_get_boolean(file.get(), "Desktop Entry", "StartupNotify", nullptr));
}

TEST(DesktopEntry, InstallLaysOutWhatTheEntryStarts) {
  char pattern[] = "/tmp/twk-install-XXXXXX";
  // mkdtemp rewrites the six X's in place, which is why the pattern is a writable array.
  const fs::path prefix = mkdtemp(pattern);
  std::string output;
  ASSERT_EQ(run({"cmake", "--install", TWK_BINARY_DIR, "--prefix", prefix.string()}, output),
            0)
      << output;
  // fs::canonical follows symlinks and throws if either path is missing, so equality means
  // bin/tarnwick resolves to the very program under lib/tarnwick.
  EXPECT_EQ(fs::canonical(prefix / "bin/tarnwick"), fs::canonical(prefix / "lib/tarnwick/tarnwick"));
  EXPECT_TRUE(fs::exists(prefix / "lib/tarnwick/node"));
  EXPECT_TRUE(fs::exists(prefix / "lib/tarnwick/server/packages/web/server.js"));
  EXPECT_TRUE(fs::exists(prefix / "lib/tarnwick/server/pty-server.mjs"));
  EXPECT_TRUE(fs::exists(prefix / "share/applications/tarnwick.desktop"));
  // The streamed size names which icon is missing.
  for (const char* size : {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"})
    EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor" / size / "apps/tarnwick.png")) << size;
  fs::remove_all(prefix);
}

}  // namespace
