// The embedded application context.
#pragma once

#include "desk/context.h"

namespace twk {

// The embedded asset table, prepared before the context is built.
desk::AssetTable embedded_assets();

// Builds the constant record from the embedded data. Throws only when the
// embedded data is broken (a build fault).
desk::EmbeddedContext build_app_context(desk::AssetTable assets);

}  // namespace twk
