#include "src/context/context.h"

#include <string_view>

#include <embedded/twk_embedded.h>

#include "src/context/capability.h"
#include "src/context/catalogue.h"
#include "src/context/configuration.h"
#include "src/context/product.h"

namespace twk {
namespace {

std::string_view embedded_text(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

desk::EmbeddedContext build_app_context(desk::AssetTable assets) {
  // Straight-line on purpose: every input is embedded data, so any failure
  // here is a build fault and is left to end start-up.
  desk::EmbeddedContext context;
  context.configuration =
      parse_shell_configuration(embedded_text(twk_config_json, twk_config_json_size));
  context.assets = std::move(assets);
  context.product = product_info();
  context.access.catalogue =
      build_permission_catalogue(embedded_text(twk_catalogue_json, twk_catalogue_json_size));
  // The capability names permissions; the catalogue says what they allow.
  context.access.capability = resolve_capability(
      embedded_text(twk_capability_json, twk_capability_json_size), context.access.catalogue);
  context.default_window_icon = default_window_icon();
  return context;
}

}  // namespace twk
