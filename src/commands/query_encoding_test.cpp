/*
 * Tests the encoder on fixed value pairs, then checks every ASCII byte against a rule built
 * separately from isalnum and snprintf.
 */
#include "src/commands/query_encoding.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace twk {
namespace {

TEST(QueryEncodingTest, KeepsUnreservedBytesAndEscapesEveryOther) {
  struct Case {
    std::string value, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"a /~\xC3\xA9", "a%20%2F~%C3%A9"},
      {"%", "%25"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"C:\\dir\\f?#", "C%3A%5Cdir%5Cf%3F%23"},
      {std::string("\0\x01\x7F", 3), "%00%01%7F"},
      {"\xFF\x80", "%FF%80"},  // bytes, whether or not they form UTF-8
      {"\xE2\x82\xAC", "%E2%82%AC"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_query_value(c.value), c.encoded) << c.value;
}

TEST(QueryEncodingTest, EscapesEachAsciiByteOutsideTheUnreservedSet) {
  // Only bytes below 0x80 are checked, where isalnum in the default C locale accepts just the
  // ASCII letters and digits that the encoder keeps.
  for (int b = 0; b < 0x80; ++b) {
    char c = static_cast<char>(b);
    bool kept = std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~';
    std::string encoded = encode_query_value(std::string(1, c));
    char escaped[4];
    // The format gives a percent sign and two upper-case hex digits, so byte 10 is expected as
    // "%0A"; the buffer holds those three and the terminator.
    std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned>(b));
    EXPECT_EQ(encoded, kept ? std::string(1, c) : std::string(escaped)) << b;
  }
}

}  // namespace
}  // namespace twk
