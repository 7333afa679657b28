/*
 * Serves the application's embedded assets under the twk scheme. install_app_scheme prepares the
 * table, registers a request handler that holds its own heap copy of the shared pointer until
 * WebKit drops the scheme, and marks the scheme secure and CORS-enabled. Each request path goes
 * through lookup_asset, which maps the root to /index.html and picks a content type from the last
 * path segment's extension. When the guarded lookup does not answer, the request gets a 404.
 */
#include "desk/gtk/app_scheme.h"

#include "desk/gtk/bridge.h"
#include "desk/gtk/callback_guard.h"

namespace desk::gtk {

namespace {

// Content types by file extension; anything else is served as plain bytes.
constexpr struct {
  std::string_view extension;
  const char* type;
} kContentTypes[] = {
    {".html", "text/html"},        {".htm", "text/html"},
    {".js", "text/javascript"},    {".mjs", "text/javascript"},
    {".css", "text/css"},          {".json", "application/json"},
    {".svg", "image/svg+xml"},     {".png", "image/png"},
    {".ico", "image/x-icon"},      {".wasm", "application/wasm"},
    {".txt", "text/plain"},
};

// With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole key is used. "/app.min.js"
// gives "app.min.js", which ends with ".js" and is served as text/javascript. The match is
// case-sensitive.
std::string content_type_of(std::string_view key) {
  const std::string_view name = key.substr(key.rfind('/') + 1);
  for (const auto& known : kContentTypes)
    if (name.ends_with(known.extension)) return known.type;
  return "application/octet-stream";
}

}  // namespace

std::optional<ServedAsset> lookup_asset(const AssetTable& assets, std::string_view path) {
  // The root of the application's pages is its index page.
  const std::string key = path == "/" || path.empty() ? "/index.html" : std::string(path);
  auto bytes = assets.lookup(key);
  if (!bytes) return std::nullopt;
  return ServedAsset{content_type_of(key), std::string(bytes->begin(), bytes->end())};
}

namespace {

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<std::shared_ptr<const AssetTable>*>(data);
  bool answered = false;
  guard("serving an application page", [&] {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null or empty path is treated as the root.
    std::string_view wanted = path && *path ? path : "/";
    if (auto asset = lookup_asset(*assets, wanted)) {
      // Set before answering so the 404 below never finishes the same request a second time.
      answered = true;
      finish_request(request, 200, asset->mime_type.c_str(), std::move(asset->body), {});
    }
  });
  if (!answered) finish_request(request, 404, "text/plain", "not found", {});
}

}  // namespace

void install_app_scheme(WebKitWebContext* context, std::shared_ptr<const AssetTable> assets) {
  // Called before registration so the table is prepared before any request can reach it.
  assets->prepare();
  webkit_web_context_register_uri_scheme(
      context, "twk", on_app_request, new std::shared_ptr<const AssetTable>(std::move(assets)),
      [](gpointer data) { delete static_cast<std::shared_ptr<const AssetTable>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "twk");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "twk");
}

}  // namespace desk::gtk
