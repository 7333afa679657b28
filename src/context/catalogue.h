// The permission catalogue: every module's permissions, built from the
// embedded catalogue data.
#pragma once

#include <string_view>

#include "desk/permissions.h"

namespace twk {

// Builds the catalogue from its JSON text. Per module the data lists the
// commands, which get one allow and one deny entry each, the members of
// the default set, and whatever else the module publishes beyond that
// rule. Throws when the text is malformed, an identifier comes twice, or a
// set names a permission that does not exist.
desk::PermissionCatalogue build_permission_catalogue(std::string_view json_text);

}  // namespace twk
