/*
 * Checks home_text against set, empty, unset and invalid HOME values, restoring the caller's HOME
 * after each case.
 */
#include "src/home.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace twk {
namespace {

// Sets HOME (or unsets it) for one case and puts it back after.
class HomeAs {
 public:
  explicit HomeAs(std::optional<std::string> value) {
    // The old value is kept so the destructor can restore it; an unset HOME stays unset
    // afterwards.
    if (const char* old = getenv("HOME")) old_ = old;
    if (value)
      setenv("HOME", value->c_str(), 1);
    else
      unsetenv("HOME");
  }
  ~HomeAs() {
    if (old_)
      setenv("HOME", old_->c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(HomeText, TheValueOfHomeOnlyWhenItIsSetAndValidUtf8) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"/home/ann", "/home/ann"},
      {"/home/\xc3\xa9lodie", "/home/\xc3\xa9lodie"},
      {"", ""},
      {std::nullopt, ""},
      {"/home/\xff", ""},
  };
  for (const auto& [value, want] : cases) {
    // Each HomeAs ends with its iteration, so no case sees the previous one's HOME.
    HomeAs home(value);
    EXPECT_EQ(home_text(), want) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace twk
