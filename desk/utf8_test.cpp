#include "desk/utf8.h"

#include <gtest/gtest.h>

#include <utility>

namespace desk {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

struct Utf8Case {
  std::string in;
  std::string out;  // what valid_utf8 makes of it
};

TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
  const std::string r = kFffd;
  const Utf8Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                   // overlong "/"
      {"\xE0\x80\xAF", r + r + r},           // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},           // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {"\xE2\x82", r},                       // truncated at the end
      {"\xE2\x82x", r + "x"},                // truncated in the middle
      {"\xF0\x9F\x98", r},                   // truncated four-byte form
      {"\x80\x80", r + r},                   // lone continuation bytes
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(valid_utf8(c.in)));
  }
}

TEST(Utf8, Validity) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"/home/ann", true},
      {"/home/\xc3\xa9", true},          // é
      {"\xe2\x82\xac", true},            // €
      {"\xf0\x9d\x84\x9e", true},        // 𝄞
      {"\xff", false},
      {"\xc0\xaf", false},               // overlong /
      {"\xe0\x80\xaf", false},           // overlong /
      {"\xed\xa0\x80", false},           // a surrogate
      {"\xf4\x90\x80\x80", false},       // above U+10FFFF
      {"\xe2\x82", false},               // cut short
      {"\x80", false},                   // a lone continuation byte
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

}  // namespace
}  // namespace desk
