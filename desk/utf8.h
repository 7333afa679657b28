// UTF-8 validity for texts that leave the shell: every reply a page gets is
// JSON text, and JSON text must be valid UTF-8 whatever a command or a page
// put into it.
#pragma once

#include <string>
#include <string_view>

namespace desk {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart; valid text comes back unchanged.
std::string valid_utf8(std::string_view text);

}  // namespace desk
