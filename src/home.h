// The user's home directory as the port files name it.
#pragma once

#include <string>
#include <string_view>

namespace twk {

// The value of HOME; the empty text when it is unset or not valid UTF-8.
std::string home_text();

}  // namespace twk
