// How the tests start outside programs: arguments reach the program as they
// are, and a program that is not installed ends the test binary at once
// with its name, rather than passing for a failed step of the test.
#include <gtest/gtest.h>

#include "tests/fixtures/programs.h"

namespace {

TEST(TestPrograms, RunsWithoutAShellAndGivesStatusAndOutput) {
  const std::string word = "a b;$(touch x)'\"";
  test_programs::Result r =
      test_programs::run({"sh", "-c", "printf '%s' \"$1\"; echo not-captured >&2; exit 3", "sh", word});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, word);

  r = test_programs::run({"sh", "-c", "echo out; echo err >&2"}, {{"TWK_UNUSED", "1"}}, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(test_programs::run({"sh", "-c", "printf %s \"$TWK_PROBE\""}, {{"TWK_PROBE", "seen"}})
                .output,
            "seen");
}

TEST(TestProgramsDeathTest, AMissingProgramEndsTheTestAtOnceWithItsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(test_programs::run({"twk-no-such-program", "--version"}),
              ::testing::ExitedWithCode(1),
              "twk-no-such-program: not installed; scripts/setup-deps must install it");
  EXPECT_EXIT(test_programs::require("/usr/bin/twk-no-such-program"),
              ::testing::ExitedWithCode(1),
              "/usr/bin/twk-no-such-program: not installed; scripts/setup-deps must install it");
  // A directory on PATH of the same name is no program either.
  EXPECT_EXIT(test_programs::require("/tmp"), ::testing::ExitedWithCode(1), "not installed");
}

}  // namespace
