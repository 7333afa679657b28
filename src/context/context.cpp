// Placeholder until the context lands.
#include "src/context/context.h"

#include <embedded/twk_embedded.h>

namespace twk {
desk::AssetTable embedded_assets() { return {}; }
desk::EmbeddedContext build_app_context(desk::AssetTable assets) {
  desk::EmbeddedContext context;
  context.assets = std::move(assets);
  return context;
}
}  // namespace twk
