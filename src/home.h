// The user's home directory as the port files name it.
#pragma once

#include <string>
#include <string_view>

namespace twk {

// The value of HOME; the empty text when it is unset or not valid UTF-8.
std::string home_text();

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace twk
