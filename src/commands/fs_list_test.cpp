/*
 * Checks the directory listing on real directories: each test builds a fresh TempDir, fills it
 * with directories, files, links or FIFOs, and reads it back through read_dir_entries,
 * list_dir_json or dir_entries_json. The helpers list and list_error wrap the call with an
 * expectation of success or failure, so a wrong outcome is reported while the test goes on with
 * what came back. The ordering rule and the UTF-8 repair are also checked directly, through
 * dir_entry_less and utf8_lossy, on names given as plain entries.
 */
#include "src/commands/fs_list.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fixtures/unprivileged.h"

namespace twk {

// Lets gtest print an FsEntry in a failure message; gtest finds it by argument-dependent lookup,
// so it has to stay in namespace twk.
void PrintTo(const FsEntry& e, std::ostream* out) {
  *out << "{" << e.name << ", " << e.type << ", " << e.size << ", " << e.mtime << "}";
}

namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six trailing X's of the writable buffer in place and creates the
    // directory, so the template must end in exactly those characters.
    std::string tmpl = (fs::temp_directory_path() / "fs_list_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // remove_all has to read and search every directory inside, which is why the permission tests
  // give their directories back owner_all before this runs.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, const std::string& content = "") {
  std::ofstream(p, std::ios::binary) << content;
}

void set_mtime(const fs::path& p, time_t sec, long nsec) {
  // The first time is the access time, left as it is by UTIME_OMIT; the second is the modification
  // time, and AT_SYMLINK_NOFOLLOW sets a link's own time rather than its target's.
  timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  // An ASSERT in a void helper returns only from the helper; the calling test carries on.
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<FsEntry> list(const fs::path& dir) {
  std::vector<FsEntry> entries;
  std::string error;
  // On failure the test still gets the vector, which read_dir_entries has cleared, and goes on to
  // report its own mismatches.
  EXPECT_TRUE(read_dir_entries(dir.string(), entries, error)) << error;
  return entries;
}

std::vector<std::string> names(const std::vector<FsEntry>& entries) {
  std::vector<std::string> out;
  for (const FsEntry& e : entries) out.push_back(e.name);
  return out;
}

std::string list_error(const std::string& path) {
  std::vector<FsEntry> entries;
  std::string error;
  EXPECT_FALSE(read_dir_entries(path, entries, error)) << path;
  return error;
}

// The names in the order the system's reader returns them.
std::vector<std::string> reader_order(const fs::path& dir) {
  // The list keeps "." and ".." as the reader gives them; callers drop those.
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) out.push_back(e->d_name);
  closedir(d);
  return out;
}

TEST(FsListTest, DirectoriesFirstThenLoweredNames) {
  struct Case {
    std::vector<std::string> dirs, files;
    std::vector<std::string> order;
  };
  // In the third case lowering decides: as raw bytes "Z" (0x5A) would come before "_" (0x5F), but
  // lowered to "z" (0x7A) it comes after. In the second, "a" is a prefix of "a.txt" and so comes
  // first. In the fourth, the directories A, b, C lead, ordered without regard to case, then the
  // files a, B.
  const Case cases[] = {
      {{"Zeta"}, {"alpha", "Beta"}, {"Zeta", "alpha", "Beta"}},
      {{}, {"b.txt", "a", "a.txt"}, {"a", "a.txt", "b.txt"}},
      {{}, {"Z", "_x"}, {"_x", "Z"}},
      {{"b", "A", "C"}, {"a", "B"}, {"A", "b", "C", "a", "B"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& d : c.dirs) fs::create_directory(dir / d);
    for (const std::string& f : c.files) write_file(dir / f);
    EXPECT_EQ(names(list(dir.path())), c.order);
  }
}

TEST(FsListTest, NamesEqualAfterLoweringKeepTheReadersOrder) {
  TempDir dir;
  for (const char* name : {"Ab", "aB", "AB", "ab", "m"}) write_file(dir / name);
  std::vector<std::string> expected;
  // All four names lower to "ab", so only the index each got while being read separates them: the
  // expected order is the reader's own, with "m" last.
  for (const std::string& name : reader_order(dir.path()))
    if (name != "." && name != ".." && name != "m") expected.push_back(name);
  expected.push_back("m");
  EXPECT_EQ(names(list(dir.path())), expected);
}

TEST(FsListTest, TypesSizesAndTimes) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  write_file(dir / "five", "12345");
  fs::create_directory_symlink(dir / "sub", dir / "link");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  write_file(dir / "old");
  write_file(dir / "just_before");
  write_file(dir / "epoch_plus");
  // The nanoseconds are dropped: 1700000000.999999999 is listed as 1700000000, not rounded up.
  set_mtime(dir / "five", 1700000000, 999999999);
  // A year before 1970 gives a negative second count, which the listing shows as 0.
  set_mtime(dir / "old", -86400 * 365, 0);
  set_mtime(dir / "just_before", -1, 100000000);  // 1969-12-31 23:59:59.1
  set_mtime(dir / "epoch_plus", 1, 900000000);    // 1970-01-01 00:00:01.9

  std::vector<FsEntry> entries = list(dir.path());
  // The one directory leads; the link and the FIFO sort among the files by name, since only "dir"
  // is set apart.
  ASSERT_EQ(names(entries),
            (std::vector<std::string>{"sub", "epoch_plus", "five", "just_before", "link", "old",
                                      "pipe"}));
  EXPECT_EQ(entries[0].type, "dir");
  // 1.9 seconds after the epoch has tv_sec 1, so 1 and not 2.
  EXPECT_EQ(entries[1].mtime, 1u);
  EXPECT_EQ(entries[2], (FsEntry{"five", "file", 5, 1700000000}));
  // 0.9 seconds before the epoch has tv_sec -1, which is clamped to 0.
  EXPECT_EQ(entries[3].mtime, 0u);
  // The link itself is described, not its target.
  EXPECT_EQ(entries[4].type, "other");
  // A link's own size is the length of the target text it stores, here the whole path of "sub" as
  // given to create_directory_symlink.
  EXPECT_EQ(entries[4].size, (dir / "sub").string().size());
  EXPECT_EQ(entries[5].mtime, 0u);
  // A FIFO is neither a directory nor a regular file.
  EXPECT_EQ(entries[6].type, "other");
}

TEST(FsListTest, JsonKeysInOrderAndNamesEscaped) {
  TempDir dir;
  write_file(dir / "f", "abc");
  set_mtime(dir / "f", 86400, 0);
  // The keys come in the fixed order name, type, size, mtime, with no spaces.
  EXPECT_EQ(dir_entries_json(list(dir.path())),
            R"([{"name":"f","type":"file","size":3,"mtime":86400}])");

  TempDir odd;
  const std::string tricky = "q\"b\\c\n\x01 \xC3\xA9";
  write_file(odd / tricky);
  write_file(odd / "bad\xff.txt");
  std::string text = dir_entries_json(list(odd.path()));
  nlohmann::json parsed = nlohmann::json::parse(text);
  ASSERT_EQ(parsed.size(), 2u);
  // "bad" sorts before "q" since b comes before q; its 0xFF byte came out as U+FFFD.
  EXPECT_EQ(parsed[0]["name"], "bad\xEF\xBF\xBD.txt");
  EXPECT_EQ(parsed[1]["name"], tricky);
  // No entries give just the brackets.
  EXPECT_EQ(dir_entries_json({}), "[]");
}

TEST(FsListTest, TheReplyIsTheTextOfTheEntries) {
  TempDir dir;
  fs::create_directory(dir / "Zed");
  write_file(dir / "b\"q\n", "xy");
  write_file(dir / "\xC3\x89t\xC3\xA9");
  write_file(dir / "a\xff");
  fs::create_symlink("b", dir / "A");
  std::string json, error;
  ASSERT_TRUE(list_dir_json(dir.path().string(), json, error)) << error;
  // The names mix a directory, characters to escape, non-ASCII text, an invalid byte, and a link
  // whose target "b" does not exist but whose own metadata can still be read.
  EXPECT_EQ(json, dir_entries_json(list(dir.path())));
  TempDir empty;
  // json still holds the first listing here; list_dir_json clears it before writing, so only "[]"
  // remains.
  ASSERT_TRUE(list_dir_json(empty.path().string(), json, error));
  EXPECT_EQ(json, "[]");
  std::string missing = (dir / "missing").string();
  EXPECT_FALSE(list_dir_json(missing, json, error));
  // The error is the path, ": " and the system's text for ENOENT with its number.
  EXPECT_EQ(error, missing + ": No such file or directory (os error 2)");
}

TEST(FsListTest, EmptyDirectoryAndTrailingSeparator) {
  TempDir dir;
  EXPECT_TRUE(list(dir.path()).empty());
  fs::create_directory(dir / "d");
  write_file(dir / "d" / "x");
  // The trailing separator makes no difference to opening the directory.
  EXPECT_EQ(names(list(dir.path().string() + "/d/")), std::vector<std::string>{"x"});
}

TEST(FsListTest, ErrorsNameThePathAndTheCause) {
  TempDir dir;
  write_file(dir / "file");
  std::string file = (dir / "file").string(), missing = (dir / "missing").string();
  EXPECT_EQ(list_error(file), file + ": Not a directory (os error 20)");
  EXPECT_EQ(list_error(missing), missing + ": No such file or directory (os error 2)");
  // An empty path is refused as ENOENT before any directory is opened, and the message starts with
  // the empty path itself.
  EXPECT_EQ(list_error(""), ": No such file or directory (os error 2)");
  // The length-taking constructor keeps the NUL byte and the "x" after it; the message repeats the
  // whole text, NUL included.
  std::string with_nul = dir.path().string() + std::string("\0x", 2);
  EXPECT_EQ(list_error(with_nul), with_nul + ": paths passed to the system cannot contain NULs");
}

TEST(FsListTest, PermissionsAsAnUnprivilegedUser) {
  // Permission bits do not stop a privileged user, so these checks need an unprivileged run: when
  // the helper gives a result, that result decides this test and this run stops here.
  if (auto passed = testing::rerun_unprivileged_if_root()) {
    EXPECT_TRUE(*passed);
    return;
  }
  TempDir dir;
  // Not readable at all: the listing fails with the system's cause.
  fs::create_directory(dir / "locked");
  // With no permission bits at all, opening fails with EACCES, number 13.
  fs::permissions(dir / "locked", fs::perms::none);
  std::string locked = (dir / "locked").string();
  EXPECT_EQ(list_error(locked), locked + ": Permission denied (os error 13)");
  // Given back so TempDir can remove the directory.
  fs::permissions(dir / "locked", fs::perms::owner_all);

  // Readable but not searchable: no entry's metadata can be had, yet every
  // name is there, typed by what the directory says, with size and time 0.
  fs::path blind = dir / "blind";
  fs::create_directory(blind);
  fs::create_directory(blind / "Sub");
  write_file(blind / "data", "12345");
  fs::create_symlink("data", blind / "link");
  ASSERT_EQ(mkfifo((blind / "pipe").c_str(), 0600), 0);
  set_mtime(blind / "data", 1700000000, 0);
  // Read permission alone lets readdir return the names, while fstatat on each entry needs search
  // permission and fails, so every entry falls back on its d_type with size and mtime 0.
  fs::permissions(blind, fs::perms::owner_read);
  std::vector<FsEntry> entries = list(blind);
  // Restored before checking, so the directory can be removed whatever the result.
  fs::permissions(blind, fs::perms::owner_all);
  // "Sub" leads as the one directory; the link and the FIFO are typed "other" from their d_type,
  // and all three follow in lowered-name order.
  EXPECT_EQ(entries, (std::vector<FsEntry>{{"Sub", "dir", 0, 0},
                                           {"data", "file", 0, 0},
                                           {"link", "other", 0, 0},
                                           {"pipe", "other", 0, 0}}));
}

TEST(FsListTest, FullLowerCaseMapping) {
  auto file = [](const char* name) { return FsEntry{name, "file", 0, 0}; };
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"f", "\xC3\x89"},                 // "f" < "É": é sorts after every ASCII letter
      {"\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // "É" is a proper prefix of "été" once lowered
      // A capital sigma at the end of a word lowers to the final sigma
      // (U+03C2), which comes before the ordinary one (U+03C3).
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},
      // U+0130 lowers to "i" and a combining dot (U+0307): after "i", and
      // after "ia" too, where a one-to-one mapping would put it first.
      {"i", "\xC4\xB0"},
      {"ia", "\xC4\xB0"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(dir_entry_less(file(c.before), file(c.after))) << c.before << " < " << c.after;
    EXPECT_FALSE(dir_entry_less(file(c.after), file(c.before))) << c.after << " > " << c.before;
  }
  // Both lower to "ab", so neither is less: dir_entry_less has no tie-break by read order.
  EXPECT_FALSE(dir_entry_less(file("Ab"), file("aB")));
  EXPECT_FALSE(dir_entry_less(file("aB"), file("Ab")));
  // A directory comes first whatever its name.
  EXPECT_TRUE(dir_entry_less(FsEntry{"z", "dir", 0, 0}, file("a")));
  // "other" does not count as a directory, so it cannot come before one.
  EXPECT_FALSE(dir_entry_less(FsEntry{"a", "other", 0, 0}, FsEntry{"z", "dir", 0, 0}));
}

TEST(FsListTest, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xff" "b", "a" + r + "b"},
      {"a\xC3", "a" + r},
      {"\xF0\x9F\x98" "x", r + "x"},      // a cut sequence counts once
      {"\xE0\x80", r + r},                // overlong start
      {"\xED\xA0\x80", r + r + r},        // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xC0\xAF", r + r},
  };
  // Traced: in \xE0\x80 the E0 needs a second byte from A0 to BF, so 80 breaks it after one byte
  // and E0 alone gives a replacement; the 80, read afresh, starts nothing and gives another. \xC0
  // never starts a sequence, so \xC0\xAF likewise gives two. In a\xC3 the input ends after one
  // byte of two, giving one.
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace twk
