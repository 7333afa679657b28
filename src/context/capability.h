// The main window's capability, resolved into the commands it allows.
#pragma once

#include <string_view>

#include "desk/access.h"

namespace twk {

// Resolves the capability from its JSON text: the windows and origins it
// is for, and the permissions it names ("core:default",
// "shell:allow-execute"), which are expanded through `catalogue`. Every
// command an entry reached allows gets one grant per origin, each for the
// listed windows; denied commands get the same grants in denied_grants; an
// entry's scope values become a numbered command scope of its grants, or
// its module's global scope when the entry names no command. Throws when
// the text is malformed, a permission names nothing or a pattern does not
// compile.
desk::ResolvedCapability resolve_capability(std::string_view json_text,
                                            const desk::PermissionCatalogue& catalogue);

}  // namespace twk
