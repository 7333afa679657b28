// The URL parser: any text either parses into an address whose own text
// parses back to the same address, or is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desk/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = desk::parse_url(text);
  desk::WindowUrl::from_url(text);
  if (url) {
    auto again = desk::parse_url(url->text);
    if (!again || again->text != url->text) std::abort();
  }
  return 0;
}
