#include "src/context/context.h"

#include <embedded/twk_assets.h>

namespace twk {

// The table is generated from frontend-dist at build time; handing it out
// copies only the views onto its constant data.
desk::AssetTable embedded_assets() { return twk_asset_table; }

}  // namespace twk
