/*
 * Tests parse_url and WindowUrl::from_url with tables. Accepted URLs are compared member by
 * member, including the serialised text after normalisation. A list of inputs must be refused.
 * Classification must map http and https to External and other schemes to CustomProtocol, keeping
 * the normalised text.
 */
#include "desk/url.h"

#include <gtest/gtest.h>

namespace desk {
namespace {

// The expected Url is written in member order: scheme, host, port, path, query, fragment, text.
struct ParseCase {
  const char* input;
  Url expected;
};

TEST(ParseUrl, AbsoluteUrls) {
  // Cases cover URLs without authority, explicit and default ports, a missing path, mixed case, a
  // query and fragment, an IPv6 host kept without its brackets, escapes kept as written, and a
  // custom scheme.
  const ParseCase cases[] = {
      {"about:blank", {"about", "", {}, "blank", {}, {}, "about:blank"}},
      {"http://127.0.0.1:3000/",
       {"http", "127.0.0.1", 3000, "/", {}, {}, "http://127.0.0.1:3000/"}},
      // A web address without a path gets "/".
      {"http://127.0.0.1:3000",
       {"http", "127.0.0.1", 3000, "/", {}, {}, "http://127.0.0.1:3000/"}},
      // The scheme's default port is not kept; scheme and host lose their case.
      {"HTTP://Example.COM:80", {"http", "example.com", {}, "/", {}, {}, "http://example.com/"}},
      {"https://a.example:443/x?y=1#z",
       {"https", "a.example", {}, "/x", "y=1", "z", "https://a.example/x?y=1#z"}},
      {"https://a.example:8443", {"https", "a.example", 8443, "/", {}, {}, "https://a.example:8443/"}},
      {"http://[::1]:8080/a", {"http", "::1", 8080, "/a", {}, {}, "http://[::1]:8080/a"}},
      // Escapes stay as written.
      {"http://x/a%2Fb", {"http", "x", {}, "/a%2Fb", {}, {}, "http://x/a%2Fb"}},
      {"twk://localhost/index.html",
       {"twk", "localhost", {}, "/index.html", {}, {}, "twk://localhost/index.html"}},
      {"mailto:someone@example.com",
       {"mailto", "", {}, "someone@example.com", {}, {}, "mailto:someone@example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value());
    // Url's defaulted == compares every member, so the serialised text must match as well as the
    // parts.
    EXPECT_EQ(*url, c.expected);
  }
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  for (const char* input :
       {"", "index.html", "/index.html", "//host/path", "http://x:70000/", "http://", "http:",
        // Parses, but its path cannot be written back without an authority.
        "a:/..//b",
        // Hosts with characters no host may hold.
        "http://a b/", "http://a[b/", "http://a%3Ab/", "http://a\x01b/", "h://%25"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(parse_url(input).has_value());
  }
}

TEST(WindowUrl, ClassifiesByScheme) {
  struct {
    const char* input;
    WindowUrl::Kind kind;
    const char* text;
  } const cases[] = {
      {"about:blank", WindowUrl::Kind::CustomProtocol, "about:blank"},
      {"http://127.0.0.1:3000", WindowUrl::Kind::External, "http://127.0.0.1:3000/"},
      {"https://example.com/a", WindowUrl::Kind::External, "https://example.com/a"},
      {"twk://localhost/", WindowUrl::Kind::CustomProtocol, "twk://localhost/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = WindowUrl::from_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->kind, c.kind);
    EXPECT_EQ(url->text, c.text);
  }
  // A relative reference fails to parse, so it gets no kind at all rather than App.
  EXPECT_FALSE(WindowUrl::from_url("index.html").has_value());
}

}  // namespace
}  // namespace desk
