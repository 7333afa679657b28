/*
 * Checks that status_text puts a code before the phrase from its own table, and falls back to a
 * fixed marker for codes the table lacks.
 */
#include "src/commands/status_text.h"

#include <gtest/gtest.h>

#include <string>

namespace twk {
namespace {

TEST(StatusTextTest, CodeThenOwnPhrase) {
  struct Case {
    long code;
    std::string text;
  };
  // The rows sample both ends of the known ranges, codes in gaps such as 306, 420 and 509, and
  // codes below 100 or far above 599.
  const Case cases[] = {
      {100, "100 Continue"},
      {103, "103 Early Hints"},
      {302, "302 Found"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      // Gaps and ends of the table.
      {306, "306 <unknown status code>"},
      {420, "420 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {99, "99 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(c.code), c.text);
}

}  // namespace
}  // namespace twk
