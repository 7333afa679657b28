/*
 * Table-driven tests of the two pattern types. Each case compiles a pattern, checks one match
 * result and checks that text() gives back the source unchanged. A separate list checks that
 * compile refuses input with no scheme, groups, named parts, regular expressions, modifiers, bad
 * ports, an unclosed IPv6 host or a trailing backslash.
 */
#include "desk/patterns.h"

#include <gtest/gtest.h>

namespace desk {
namespace {

// One URL case: the pattern text, a URL, and whether the whole URL should match.
struct UrlCase {
  const char* pattern;
  const char* url;
  bool matches;
};

TEST(UrlPatternTest, MatchesWholeUrls) {
  // The scheme is compared without case, and a pattern without a port accepts any port. A port
  // equal to the scheme's default matches a URL that leaves it out, and a written path must match
  // exactly. A URL that is not a valid absolute URL, such as one with port 99999 or with no
  // scheme, never matches.
  const UrlCase cases[] = {
      // The loopback web server's pages, on any port and any path.
      {"http://127.0.0.1:*", "http://127.0.0.1:3000", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:3000/", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:41234/any/path?q", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:3000/#top", true},
      {"http://127.0.0.1:*", "HTTP://127.0.0.1:3000", true},
      {"http://127.0.0.1:*", "http://127.0.0.1", true},
      // Scheme and host must be as written.
      {"http://127.0.0.1:*", "http://localhost:3000", false},
      {"http://127.0.0.1:*", "https://127.0.0.1:3000", false},
      {"http://127.0.0.1:*", "http://[::1]:3000", false},
      {"http://127.0.0.1:*", "http://127.0.0.1.evil.com:3000", false},
      {"http://127.0.0.1:*", "http://127.0.0.1@evil.com:3000", false},
      {"http://127.0.0.1:*", "http://evil.com/http://127.0.0.1:3000", false},
      {"http://127.0.0.1:*", "twk://localhost", false},
      {"http://127.0.0.1:*", "http://127.0.0.1:99999", false},
      {"http://127.0.0.1:*", "127.0.0.1:3000", false},
      {"http://127.0.0.1:*", "", false},
      // A fixed port, compared in the URL's own form.
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000/x", true},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3001", false},
      {"http://example.com:80", "http://example.com/", true},
      {"https://example.com", "https://example.com:8443/", true},
      // Wildcards inside components, and a written path.
      {"https://*.example.com/*", "https://a.b.example.com/x/y", true},
      {"https://*.example.com/*", "https://example.com/x", false},
      {"https://example.com/docs/*", "https://example.com/docs/a?b=1", true},
      {"https://example.com/docs/*", "https://example.com/blog/a", false},
      {"https://example.com/docs", "https://example.com/docs/", false},
      {"https://example.com/a*b*c", "https://example.com/axxbyybzc", true},
      {"https://example.com/a*b*c", "https://example.com/axxbyybz", false},
      // A written query makes the path in front of it "/".
      {"https://example.com?x=*", "https://example.com/?x=1", true},
      {"https://example.com?x=*", "https://example.com/p?x=1", false},
      // Escaped delimiters are literal.
      {"https://example.com/a\\?b", "https://example.com/a%3Fb", false},
  };
  for (const UrlCase& c : cases) {
    std::optional<UrlPattern> p = UrlPattern::compile(c.pattern);
    // ASSERT stops this test here, since the next lines dereference the optional.
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.url), c.matches) << c.pattern << " against " << c.url;
    EXPECT_EQ(p->text(), c.pattern);
  }
}

// Each text here must make compile return an empty optional rather than a pattern.
TEST(UrlPatternTest, RefusesWhatItCannotCompile) {
  for (const char* text : {"", "127.0.0.1:*", "/relative/*", "http{s}?://example.com",
                           "https://example.com/:id", "https://example.com/(\\d+)",
                           "https://example.com/*+", "http://127.0.0.1:x", "http://[::1",
                           "https://example.com/a\\"}) {
    EXPECT_FALSE(UrlPattern::compile(text)) << text;
  }
}

struct LabelCase {
  const char* pattern;
  const char* label;
  bool matches;
};

TEST(LabelPatternTest, ShellWildcards) {
  // ? takes a whole character, so "doc-é" matches although é is more than one byte. A ] right
  // after [ is a literal, and [! negates a class. * gives back characters, so a later class can
  // still match the last one.
  const LabelCase cases[] = {
      {"main", "main", true},          {"main", "Main", false},
      {"main", "main2", false},        {"main", "mai", false},
      {"main", "", false},             {"*", "", true},
      {"*", "anything", true},         {"doc-?", "doc-1", true},
      {"doc-?", "doc-12", false},      {"doc-?", "doc-é", true},
      {"doc-*", "doc-", true},         {"*-view-*", "a-view-b", true},
      {"*-view-*", "a-vie-b", false},  {"w[0-9]", "w7", true},
      {"w[0-9]", "wa", false},         {"w[!0-9]", "wa", true},
      {"w[!0-9]", "w7", false},        {"w[]x]", "w]", true},
      {"w[ab]c", "wbc", true},         {"w[ab]c", "wcc", false},
      {"*ab", "aab", true},            {"a*b?c", "axxbbyc", true},
      {"*[0-9]", "doc-9", true},       {"*[0-9]", "doc-9x", false},
  };
  for (const LabelCase& c : cases) {
    std::optional<LabelPattern> p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.matches) << c.pattern << " against " << c.label;
    EXPECT_EQ(p->text(), c.pattern);
  }
  // An unclosed bracket class is refused rather than read as literal text.
  EXPECT_FALSE(LabelPattern::compile("w[ab"));
}

}  // namespace
}  // namespace desk
