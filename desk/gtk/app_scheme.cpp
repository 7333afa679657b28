#include "desk/gtk/app_scheme.h"

#include "desk/gtk/bridge.h"

namespace desk::gtk {

std::optional<ServedAsset> lookup_asset(const AssetTable&, std::string_view) {
  // The table carries no files yet.
  return std::nullopt;
}

namespace {

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<std::shared_ptr<const AssetTable>*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view wanted = path && *path ? path : "/";
  if (auto asset = lookup_asset(*assets, wanted)) {
    finish_request(request, 200, asset->mime_type.c_str(), std::move(asset->body), {});
    return;
  }
  finish_request(request, 404, "text/plain", "not found", {});
}

}  // namespace

void install_app_scheme(WebKitWebContext* context, std::shared_ptr<const AssetTable> assets) {
  webkit_web_context_register_uri_scheme(
      context, "twk", on_app_request, new std::shared_ptr<const AssetTable>(std::move(assets)),
      [](gpointer data) { delete static_cast<std::shared_ptr<const AssetTable>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "twk");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "twk");
}

}  // namespace desk::gtk
