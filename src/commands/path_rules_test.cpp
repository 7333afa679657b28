/*
 * Checks parent_path and file_name against tables of paths under both rule sets. Each row pairs a
 * path with its expected answer, either a text or no value at all. Each failure message names the
 * path, so the row that failed can be found.
 */
#include "src/commands/path_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace twk {
namespace {

// A null pointer marks the rows whose expected result is no value; it is tested by pointer before
// any string is built.
constexpr const char* kNone = nullptr;

struct Case {
  const char* path;
  const char* parent;  // kNone: no parent
};

// Runs every row through parent_path; an optional holding the expected text compares equal only
// when the returned view has the same characters.
void check_parents(PathRules rules, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    std::optional<std::string_view> got = parent_path(c.path, rules);
    if (c.parent == kNone) {
      EXPECT_EQ(got, std::nullopt) << "parent of " << c.path;
    } else {
      EXPECT_EQ(got, std::optional<std::string_view>(c.parent)) << "parent of " << c.path;
    }
  }
}

// These rows cover drive, UNC, verbatim and device prefixes: a path that is only a prefix or a
// root has no parent, while a bare relative name has the empty parent.
TEST(PathRulesTest, WindowsParents) {
  check_parents(PathRules::Windows, {
      {R"(C:\Users\bob)", R"(C:\Users)"},
      {R"(C:\Users\bob\)", R"(C:\Users)"},
      {"C:/Users/bob", "C:/Users"},
      {R"(C:\Users)", R"(C:\)"},
      {R"(C:\)", kNone},
      {"C:", kNone},
      {"C:docs", "C:"},
      {R"(\\server\share\dir)", R"(\\server\share\)"},
      {R"(\\server\share)", kNone},
      {"/home/x", "/home"},
      {"/", kNone},
      {"bob", ""},
      {"a/..", "a"},
      {"", kNone},
      // Separators mix, runs count as one, "." in the middle is skipped.
      {R"(C:\Users/bob)", R"(C:\Users)"},
      {R"(C:\Users\\.\bob\.\)", R"(C:\Users)"},
      {R"(a\b\..)", R"(a\b)"},
      {R"(.\a)", "."},
      {"C:.", "C:"},
      {"//server/share/dir/f", "//server/share/dir"},
      // Verbatim paths: only "\" separates, "." is a name.
      {R"(\\?\C:\Users\bob)", R"(\\?\C:\Users)"},
      {R"(\\?\C:\)", kNone},
      {R"(\\?\C:)", kNone},
      {R"(\\?\C:\a/b)", R"(\\?\C:\)"},
      {R"(\\?\C:\a\.)", R"(\\?\C:\a)"},
      {R"(\\?\UNC\server\share\dir)", R"(\\?\UNC\server\share\)"},
      {R"(\\?\UNC\server\share)", kNone},
      // Device paths.
      {R"(\\.\COM1)", kNone},
      {R"(\\.\pipe\name)", R"(\\.\pipe\)"},
  });
}

// Under POSIX a leading "." is itself a component, so "./a" has the parent "." and "." has the
// parent "", while "a/./b/." drops both dots.
TEST(PathRulesTest, PosixParents) {
  check_parents(PathRules::Posix, {
      {"/home/bob", "/home"},
      {"/home/bob/", "/home"},
      {"/home//bob", "/home"},
      {"/home", "/"},
      {"/", kNone},
      {"//", kNone},
      {"docs", ""},
      {"a/b", "a"},
      {"bob", ""},
      {"a/..", "a"},
      {"a/./b/.", "a"},
      {"./a", "."},
      {".", ""},
      {"", kNone},
      // Backslashes and drive letters are ordinary characters here.
      {R"(C:\Users\bob)", ""},
      {"C:/Users", "C:"},
      {R"(\\server\share\dir)", ""},
  });
}

struct NameCase {
  PathRules rules;
  const char* path;
  const char* name;
};

// Both rule sets share one table: a trailing separator or "." leaves the name as it is, while
// "..", a lone prefix or a root gives none.
TEST(PathRulesTest, FileNames) {
  const NameCase cases[] = {
      {PathRules::Windows, R"(C:\Users\bob.txt)", "bob.txt"},
      {PathRules::Windows, R"(dir/file\)", "file"},
      {PathRules::Windows, R"(dir\file\.)", "file"},
      {PathRules::Windows, "C:file", "file"},
      {PathRules::Windows, "C:", kNone},
      {PathRules::Windows, R"(C:\)", kNone},
      {PathRules::Windows, R"(\)", kNone},
      {PathRules::Windows, R"(a\..)", kNone},
      {PathRules::Windows, ".", kNone},
      {PathRules::Windows, "", kNone},
      {PathRules::Windows, R"(\\server\share)", kNone},
      {PathRules::Posix, "/home/bob/notes.txt", "notes.txt"},
      {PathRules::Posix, "notes.txt/", "notes.txt"},
      {PathRules::Posix, R"(C:\x\y.txt)", R"(C:\x\y.txt)"},
      {PathRules::Posix, "/", kNone},
      {PathRules::Posix, "a/..", kNone},
      {PathRules::Posix, "./", kNone},
  };
  for (const NameCase& c : cases) {
    std::optional<std::string_view> got = file_name(c.path, c.rules);
    if (c.name == kNone) {
      EXPECT_EQ(got, std::nullopt) << c.path;
    } else {
      EXPECT_EQ(got, std::optional<std::string_view>(c.name)) << c.path;
    }
  }
}

}  // namespace
}  // namespace twk
