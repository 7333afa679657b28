// The main window's capability, resolved into the commands it allows.
#pragma once

#include <string_view>

#include "desk/access.h"

namespace twk {

// Resolves the capability from its JSON text: every listed command of every
// module gets one grant per origin, each for the listed windows. Throws when
// the text is malformed, a command is listed twice or a pattern does not
// compile.
desk::ResolvedCapability resolve_capability(std::string_view json_text);

}  // namespace twk
