// The shell configuration as the program ships it.
#pragma once

#include <string_view>

#include "desk/context.h"

namespace twk {

// Reads the configuration from its JSON text. Throws when the text is not
// JSON, a required key is missing, a value has the wrong type, a window
// names a key the shell does not know, or an address does not parse.
desk::ShellConfiguration parse_shell_configuration(std::string_view json_text);

}  // namespace twk
