// Diagnostic lines: "[TWK] " + text + "\n" on standard error, nowhere else.
#pragma once

#include <string_view>

namespace twk {

// Writes the line in one piece; a missing or closed standard error is fine.
void diagnostic(std::string_view text);

}  // namespace twk
