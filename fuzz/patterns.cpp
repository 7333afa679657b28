// The URL-pattern and label-pattern compilers: the first line is compiled as
// both kinds of pattern and matched against the rest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desk/patterns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view pattern = input.substr(0, newline);
  std::string_view subject = newline == std::string_view::npos ? "" : input.substr(newline + 1);
  if (auto url = desk::UrlPattern::compile(pattern)) url->matches(subject);
  if (auto label = desk::LabelPattern::compile(pattern)) label->matches(subject);
  return 0;
}
