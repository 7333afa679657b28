#include "desk/url.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace desk {
namespace {

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

std::optional<std::string> optional_text(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// A host without the characters that no host may hold (controls, blanks,
// delimiters, escapes), or an IPv6 address (which GUri gives without its
// brackets).
bool is_valid_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos)
    return g_hostname_is_ip_address(std::string(host).c_str());
  // GUri hands hosts over decoded, so a "%" here was written "%25" and
  // could not be written back as it came.
  const std::string_view forbidden = "#%/:<>?@[\\]^|";
  for (unsigned char c : host)
    if (c <= ' ' || c == 0x7F || forbidden.find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // ENCODED keeps percent escapes as written (a "%2F" in a path stays one);
  // SCHEME_NORMALIZE gives http(s) its "/" path and drops a default port.
  constexpr auto flags = GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE);
  const std::string owned(text);
  UriPtr uri(g_uri_parse(owned.c_str(), flags, nullptr));
  if (!uri) return std::nullopt;

  Url url;
  // GUri documents these as never NULL for a parsed URI; a NULL all the
  // same is an address we cannot use, not a crash.
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* path = g_uri_get_path(uri.get());
  if (!scheme || !path) return std::nullopt;
  url.scheme = scheme;
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return g_ascii_tolower(c); });
  if (const char* host = g_uri_get_host(uri.get())) url.host = host;
  url.path = path;
  url.query = optional_text(g_uri_get_query(uri.get()));
  url.fragment = optional_text(g_uri_get_fragment(uri.get()));

  int port = g_uri_get_port(uri.get());
  const bool web = is_web_scheme(url.scheme);
  if (!is_valid_host(url.host)) return std::nullopt;
  if (web) {
    // Web addresses always name a host, and host names compare without case.
    if (url.host.empty()) return std::nullopt;
    std::transform(url.host.begin(), url.host.end(), url.host.begin(),
                   [](unsigned char c) { return g_ascii_tolower(c); });
    if (port == (url.scheme == "http" ? 80 : 443)) port = -1;
  }
  if (port >= 0) url.port = static_cast<std::uint16_t>(port);

  // Without an authority a path cannot start with "//" (it would read as
  // one), so such an address cannot be written back.
  if (!g_uri_get_host(uri.get()) && url.path.starts_with("//")) return std::nullopt;
  // Serialise from the normalised parts, so the text and the members agree.
  UriPtr normal(g_uri_build(flags, url.scheme.c_str(), g_uri_get_userinfo(uri.get()),
                            g_uri_get_host(uri.get()) ? url.host.c_str() : nullptr, port,
                            url.path.c_str(), g_uri_get_query(uri.get()),
                            g_uri_get_fragment(uri.get())));
  // Building can fail (a path such as "//b" after no authority cannot be
  // written back), and so can serialising; either leaves no address.
  if (!normal) return std::nullopt;
  std::unique_ptr<char, decltype(&g_free)> serialised(g_uri_to_string(normal.get()), g_free);
  if (!serialised) return std::nullopt;
  url.text = serialised.get();
  return url;
}

std::optional<WindowUrl> WindowUrl::from_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  const Kind kind = is_web_scheme(url->scheme) ? Kind::External : Kind::CustomProtocol;
  return WindowUrl{kind, url->text};
}

}  // namespace desk
