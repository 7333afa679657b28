// URL patterns and label patterns.
//
// A URL pattern is split into its eight components the way the URL Pattern
// standard's constructor-string parser does, and each component becomes a
// sequence of literal text and `*` wildcards. Components the text leaves out
// are wildcards; when a later component is written, the path in front of it
// defaults to "/" (special schemes) and the query in front of a fragment to
// "". Groups, named parts and regular expressions are not supported: a
// pattern that uses them does not compile, rather than matching something
// other than what its author meant.
#include "desk/patterns.h"

#include <array>
#include <cstdint>
#include <vector>

namespace desk {

namespace {

// One component: literal runs separated by wildcards.
struct Glob {
  struct Piece {
    bool wildcard = false;
    std::string text;
  };
  std::vector<Piece> pieces;

  static Glob any() { return Glob{{Piece{true, {}}}}; }
  static Glob exactly(std::string text) { return Glob{{Piece{false, std::move(text)}}}; }

  // `*` matches any run of characters, including none. Backtracking to the
  // most recent wildcard alone is enough for patterns without other
  // operators.
  bool matches(std::string_view s) const {
    std::size_t p = 0, i = 0;
    std::size_t star = SIZE_MAX, star_i = 0;
    while (true) {
      if (p < pieces.size() && pieces[p].wildcard) {
        star = p++;
        star_i = i;
        continue;
      }
      if (p < pieces.size() && s.substr(i).starts_with(pieces[p].text)) {
        i += pieces[p].text.size();
        ++p;
        continue;
      }
      if (p == pieces.size() && i == s.size()) return true;
      if (star == SIZE_MAX || star_i >= s.size()) return false;
      p = star + 1;
      i = ++star_i;
    }
  }
};

enum Component { kProtocol, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash, kCount };

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}

// Compiles one component's pattern text. None for syntax we do not support
// (groups, named parts, modifiers) or a dangling escape.
std::optional<Glob> compile_component(std::string_view text, bool lower_case) {
  Glob g;
  auto literal = [&](char c) {
    if (lower_case && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (g.pieces.empty() || g.pieces.back().wildcard) g.pieces.push_back({false, {}});
    g.pieces.back().text.push_back(c);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
        if (++i == text.size()) return std::nullopt;
        literal(text[i]);
        break;
      case '*':
        if (g.pieces.empty() || !g.pieces.back().wildcard) g.pieces.push_back({true, {}});
        break;
      case '(': case ')': case '{': case '}': case '+': case '?':
        return std::nullopt;
      case ':':
        if (i + 1 < text.size() && is_name_start(text[i + 1])) return std::nullopt;
        literal(c);
        break;
      default:
        literal(c);
    }
  }
  return g;
}

// The components of a URL or a pattern text, split at the delimiters.
// A pattern escapes delimiters with a backslash, so the splitter skips
// escaped characters when `pattern` is set.
struct Split {
  std::array<std::optional<std::string>, kCount> part;
};

// Index of the first character of `s` from `from` that is one of `stops`,
// skipping backslash escapes when `escapes` is set.
std::size_t find_stop(std::string_view s, std::size_t from, std::string_view stops, bool escapes) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (escapes && s[i] == '\\') {
      ++i;
      continue;
    }
    if (stops.find(s[i]) != std::string_view::npos) return i;
  }
  return s.size();
}

std::size_t rfind_unescaped(std::string_view s, char c, bool escapes) {
  std::size_t found = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (escapes && s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == c) found = i;
  }
  return found;
}

// Splits `text` into components. For a URL (escapes off) backslashes count
// as slashes in special schemes, as browsers treat them. None when there is
// no scheme.
std::optional<Split> split(std::string_view text, bool pattern) {
  Split out;
  std::size_t colon = find_stop(text, 0, ":/?#", pattern);
  if (colon == 0 || colon == text.size() || text[colon] != ':') return std::nullopt;
  std::string scheme = lower(text.substr(0, colon));
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (pattern && scheme[0] == '*')))
    return std::nullopt;
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || (pattern && (c == '*' || c == '\\'));
    if (!ok) return std::nullopt;
  }
  out.part[kProtocol] = scheme;
  bool special = is_special(scheme);
  std::string slashes = (!pattern && special) ? "/\\" : "/";

  std::size_t pos = colon + 1;
  std::string_view rest = text.substr(pos);
  bool authority = rest.size() >= 2 && slashes.find(rest[0]) != std::string::npos &&
                   slashes.find(rest[1]) != std::string::npos;
  if (authority) {
    pos += 2;
    std::string stops = "?#" + slashes;
    std::size_t end = find_stop(text, pos, stops, pattern);
    std::string_view auth = text.substr(pos, end - pos);
    std::size_t at = rfind_unescaped(auth, '@', pattern);
    if (at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      std::size_t sep = find_stop(info, 0, ":", pattern);
      out.part[kUsername] = std::string(info.substr(0, sep));
      if (sep < info.size()) out.part[kPassword] = std::string(info.substr(sep + 1));
      else if (!pattern) out.part[kPassword] = "";
      auth = auth.substr(at + 1);
    } else if (!pattern) {
      out.part[kUsername] = "";
      out.part[kPassword] = "";
    }
    std::size_t host_end;
    if (!auth.empty() && auth[0] == '[') {
      host_end = auth.find(']');
      if (host_end == std::string_view::npos) return std::nullopt;
      ++host_end;
    } else {
      host_end = find_stop(auth, 0, ":", pattern);
    }
    out.part[kHostname] = lower(auth.substr(0, host_end));
    if (host_end < auth.size()) {
      if (auth[host_end] != ':') return std::nullopt;
      out.part[kPort] = std::string(auth.substr(host_end + 1));
    } else if (!pattern) {
      out.part[kPort] = "";
    }
    pos = end;
  }

  std::size_t path_end = find_stop(text, pos, "?#", pattern);
  std::string path(text.substr(pos, path_end - pos));
  pos = path_end;
  std::optional<std::string> search, hash;
  if (pos < text.size() && text[pos] == '?') {
    std::size_t search_end = find_stop(text, pos + 1, "#", pattern);
    search = std::string(text.substr(pos + 1, search_end - pos - 1));
    pos = search_end;
  }
  if (pos < text.size() && text[pos] == '#') hash = std::string(text.substr(pos + 1));

  if (pattern) {
    // A pattern's path is written when it has text or a later component
    // follows; in front of a query or fragment it defaults as in a URL.
    if (!path.empty()) out.part[kPathname] = path;
    else if (search || hash) out.part[kPathname] = special ? "/" : "";
    if (search) out.part[kSearch] = *search;
    else if (hash) out.part[kSearch] = "";
    if (hash) out.part[kHash] = *hash;
  } else {
    if (special)
      for (char& c : path)
        if (c == '\\') c = '/';
    if (path.empty() && special) path = "/";
    out.part[kPathname] = path;
    out.part[kSearch] = search.value_or("");
    out.part[kHash] = hash.value_or("");
  }
  return out;
}

// A URL's port as the URL parser would serialise it: digits without leading
// zeros, empty for the scheme's default. None when it is not a port.
std::optional<std::string> normal_port(std::string_view port, std::string_view scheme) {
  if (port.empty()) return std::string();
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  std::string text = std::to_string(value);
  if (text == default_port(scheme)) return std::string();
  return text;
}

}  // namespace

struct UrlPattern::Compiled {
  std::array<Glob, kCount> parts;
};

std::optional<UrlPattern> UrlPattern::compile(std::string_view text) {
  std::optional<Split> s = split(text, true);
  if (!s) return std::nullopt;
  auto compiled = std::make_shared<Compiled>();
  for (int c = 0; c < kCount; ++c) {
    if (!s->part[c]) {
      compiled->parts[c] = Glob::any();
      continue;
    }
    std::string value = *s->part[c];
    if (c == kPort && value.find_first_of("*\\") == std::string::npos) {
      // A literal port is compared in the URL's own form.
      std::optional<std::string> port = normal_port(value, *s->part[kProtocol]);
      if (!port) return std::nullopt;
      value = *port;
    }
    std::optional<Glob> g =
        compile_component(value, c == kProtocol || c == kHostname);
    if (!g) return std::nullopt;
    compiled->parts[c] = std::move(*g);
  }
  UrlPattern p;
  p.text_ = std::string(text);
  p.compiled_ = std::move(compiled);
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  if (!compiled_) return false;
  std::optional<Split> s = split(url, false);
  if (!s) return false;
  std::optional<std::string> port = normal_port(s->part[kPort].value_or(""), *s->part[kProtocol]);
  if (!port) return false;
  s->part[kPort] = *port;
  for (int c = 0; c < kCount; ++c)
    if (!compiled_->parts[c].matches(s->part[c].value_or(""))) return false;
  return true;
}

namespace {

// Decodes UTF-8 into code points; a byte that starts no valid sequence
// stands for itself, so every label can be matched.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 0x2) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(b);
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

// Length of the bracket expression starting at p[0] == '[', or 0 when it
// is not closed.
std::size_t class_length(const std::vector<char32_t>& p, std::size_t at) {
  std::size_t i = at + 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading ']' is a member
  for (; i < p.size(); ++i)
    if (p[i] == ']') return i - at + 1;
  return 0;
}

bool class_matches(const std::vector<char32_t>& p, std::size_t at, std::size_t len, char32_t c) {
  std::size_t i = at + 1, end = at + len - 1;
  bool negate = p[i] == '!' || p[i] == '^';
  if (negate) ++i;
  bool found = false;
  for (std::size_t first = i; i < end; ++i) {
    if (i + 2 < end && p[i + 1] == '-') {
      if (p[i] <= c && c <= p[i + 2]) found = true;
      i += 2;
    } else if (p[i] == c || (i == first && p[i] == ']' && c == ']')) {
      found = true;
    }
  }
  return found != negate;
}

// Matches one `?`, bracket expression or literal at p[pi] against `c`;
// sets `len` to the pattern characters it took.
bool one_matches(const std::vector<char32_t>& p, std::size_t pi, char32_t c, std::size_t& len) {
  if (p[pi] == '?') {
    len = 1;
    return true;
  }
  if (p[pi] == '[') {
    len = class_length(p, pi);
    return class_matches(p, pi, len, c);
  }
  len = 1;
  return p[pi] == c;
}

// Wildcard matching with one backtrack point: on a mismatch, the most
// recent `*` takes one more character. That is enough for `*`, and keeps
// the cost linear in practice whatever the pattern.
bool glob_match(const std::vector<char32_t>& p, const std::vector<char32_t>& s) {
  std::size_t pi = 0, si = 0;
  std::size_t star = SIZE_MAX, star_si = 0;
  while (si < s.size()) {
    std::size_t len = 0;
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      star_si = si;
    } else if (pi < p.size() && one_matches(p, pi, s[si], len)) {
      pi += len;
      ++si;
    } else if (star != SIZE_MAX) {
      pi = star + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

std::optional<LabelPattern> LabelPattern::compile(std::string_view text) {
  std::vector<char32_t> p = code_points(text);
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '[') continue;
    std::size_t len = class_length(p, i);
    if (len == 0) return std::nullopt;  // an unclosed bracket expression
    i += len - 1;
  }
  LabelPattern out;
  out.text_ = std::string(text);
  return out;
}

bool LabelPattern::matches(std::string_view label) const {
  return glob_match(code_points(text_), code_points(label));
}

}  // namespace desk
