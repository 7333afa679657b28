// The scheme of the application's own pages, twk://localhost/, served from
// the embedded asset table.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desk/context.h"

namespace desk::gtk {

struct ServedAsset {
  std::string mime_type;
  std::string body;
};

// The one place a request path ("/index.html") is looked up in the asset
// table. None when the table holds nothing for it.
std::optional<ServedAsset> lookup_asset(const AssetTable& assets, std::string_view path);

// Registers the twk scheme on `context` (secure, CORS-enabled), answering
// from `assets`, which must outlive the context's use of it (the holder
// keeps it alive).
void install_app_scheme(WebKitWebContext* context, std::shared_ptr<const AssetTable> assets);

}  // namespace desk::gtk
