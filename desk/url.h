// Absolute URLs as the shell parses them, and the address kinds a window
// can start at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace desk {

struct Url {
  std::string scheme;     // lower case, without ':'
  std::string host;       // empty for URLs without authority (about:blank)
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  std::string path;       // "/" for http(s) URLs without a path
  std::optional<std::string> query, fragment;
  std::string text;       // the serialised form

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL; none for anything else (a relative reference, bad
// syntax, a port out of range).
std::optional<Url> parse_url(std::string_view text);

// A window's start address: a web address (http or https), a path of the
// application's own pages, or any other absolute address (about:blank).
struct WindowUrl {
  enum class Kind { External, App, CustomProtocol };
  Kind kind = Kind::App;
  std::string text;  // the URL's text, or the app page's path

  static WindowUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  // Classifies an absolute URL; none when it does not parse.
  static std::optional<WindowUrl> from_url(std::string_view text);

  bool operator==(const WindowUrl&) const = default;
};

}  // namespace desk
