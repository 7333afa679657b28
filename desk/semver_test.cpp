/*
 * Tests parse_semver, text() and the precedence ordering. A table of valid versions checks each
 * parsed field and that text() gives back the input unchanged. A list of malformed strings must
 * all fail to parse. A chain of versions checks strict ascending precedence in both directions,
 * and build metadata is checked to be ignored by <=> yet counted by ==.
 */
#include "desk/semver.h"

#include <gtest/gtest.h>

#include <vector>

namespace desk {
namespace {

using Ids = std::vector<std::string>;

// Parses a version the test expects to be valid; a failed parse is recorded as a test failure, and
// an all-zero SemVer is returned so the comparison still runs instead of crashing on an empty
// optional.
SemVer v(std::string_view text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SemVer{});
}

TEST(SemVer, ParsesEveryPart) {
  const struct {
    const char* text;
    SemVer want;
  } cases[] = {
      {"1.1.0", {1, 1, 0, {}, {}}},
      {"0.0.0", {0, 0, 0, {}, {}}},
      {"10.20.30", {10, 20, 30, {}, {}}},
      {"18446744073709551615.0.0", {UINT64_MAX, 0, 0, {}, {}}},
      {"1.0.0-alpha", {1, 0, 0, Ids{"alpha"}, {}}},
      {"1.0.0-alpha.1", {1, 0, 0, Ids{"alpha", "1"}, {}}},
      {"1.0.0-0.3.7", {1, 0, 0, Ids{"0", "3", "7"}, {}}},
      {"1.0.0-x-y-z.--", {1, 0, 0, Ids{"x-y-z", "--"}, {}}},
      {"1.0.0-alpha+001", {1, 0, 0, Ids{"alpha"}, Ids{"001"}}},
      {"1.0.0+20130313144700", {1, 0, 0, {}, Ids{"20130313144700"}}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, Ids{"beta"}, Ids{"exp", "sha", "5114f85"}}},
      {"1.0.0+21AF26D3----117B344092BD", {1, 0, 0, {}, Ids{"21AF26D3----117B344092BD"}}},
      {"1.0.0-0A.is.legal", {1, 0, 0, Ids{"0A", "is", "legal"}, {}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_semver(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.want) << c.text;
    // The round trip: text() must reproduce each input exactly, so every spelling in the table is
    // already canonical.
    EXPECT_EQ(parsed->text(), c.text);
  }
}

TEST(SemVer, RejectsWhatIsNotAVersion) {
  // Covers missing and extra parts, leading zeros in numbers and in numeric pre-release
  // identifiers, prefixes and stray blanks, empty identifiers, a second '+', a non-ASCII
  // character, and numbers one past UINT64_MAX and far beyond it.
  for (const char* text : {
           "", "1", "1.2", "1.2.3.4", "01.1.1", "1.01.1", "1.1.01", "v1.2.3", " 1.2.3",
           "1.2.3 ", "1..3", "1.2.", ".1.2", "-1.2.3", "1.2.-3", "+invalid", "1.2.3-",
           "1.2.3+", "1.2.3-+", "1.2.3-alpha..1", "1.2.3-alpha.", "1.2.3-01", "1.2.3-alpha.01",
           "1.2.3-alpha_beta", "1.2.3+build..1", "1.2.3+a+b", "1.2.3-é",
           "18446744073709551616.0.0", "99999999999999999999999.0.0",
       }) {
    EXPECT_FALSE(parse_semver(text).has_value()) << text;
  }
}

TEST(SemVer, PrecedenceInAscendingOrder) {
  // Each is strictly later than the one before it.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.0.9",      "1.1.0-rc.1",
      "1.1.0",       "1.1.1",         "1.2.0",            "1.10.0",     "2.0.0",
  };
  // Compares neighbours only; `i + 1 < size` keeps the second index in range, and checking both <
  // and > catches an ordering that is not antisymmetric.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1]));
    EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
  }
  // Numeric identifiers sort before alphanumeric ones, and as numbers.
  EXPECT_LT(v("1.0.0-2"), v("1.0.0-10"));
  EXPECT_LT(v("1.0.0-999"), v("1.0.0-a"));
  EXPECT_LT(v("1.0.0-Z"), v("1.0.0-a"));  // ASCII order
  // With all shared identifiers equal, the longer list is the later version.
  EXPECT_LT(v("1.0.0-1"), v("1.0.0-1.0"));
}

TEST(SemVer, BuildMetadataDoesNotCount) {
  // is_eq tests equivalence under the weak_ordering, while the == checks below still tell the two
  // versions apart.
  EXPECT_TRUE(is_eq(v("1.0.0+a") <=> v("1.0.0+b")));
  EXPECT_TRUE(is_eq(v("1.0.0-rc.1+a") <=> v("1.0.0-rc.1")));
  EXPECT_NE(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+a"));
  // Pre-release precedence outweighs build metadata: rc.1 sorts first whatever the build text
  // says.
  EXPECT_LT(v("1.0.0-rc.1+zzz"), v("1.0.0+aaa"));
}

}  // namespace
}  // namespace desk
