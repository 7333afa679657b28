#include "src/commands/path_rules.h"

#include <cstddef>

namespace twk {

namespace {

// How a path text divides: the prefix and root come first and are never
// components; the components follow from `body`.
struct Layout {
  std::size_t body = 0;
  // A verbatim path goes to the system unparsed: "/" is an ordinary
  // character there and "." a real name.
  bool verbatim = false;
  // Without a root, a "." at the very start says "relative to here" and is
  // kept as a component; elsewhere "." adds nothing and is skipped.
  bool leading_dot = false;
};

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_any_sep(char c) { return c == '\\' || c == '/'; }

bool is_sep(char c, PathRules rules, const Layout& l) {
  if (rules == PathRules::Posix) return c == '/';
  return c == '\\' || (!l.verbatim && c == '/');
}

Layout windows_layout(std::string_view p) {
  Layout l;
  auto next_sep = [&](std::size_t from, bool backslash_only) {
    std::size_t i = from;
    while (i < p.size() && !(p[i] == '\\' || (!backslash_only && p[i] == '/'))) ++i;
    return i;
  };
  if (p.size() >= 2 && is_any_sep(p[0]) && is_any_sep(p[1])) {
    std::size_t prefix_end;
    bool marker = p.size() >= 4 && is_any_sep(p[3]);
    if (marker && p[2] == '?') {
      // \\?\UNC\server\share, \\?\C:, or \\?\anything up to the next "\".
      l.verbatim = true;
      std::string_view rest = p.substr(4);
      if (rest.starts_with("UNC\\")) {
        std::size_t server_end = next_sep(8, true);
        prefix_end = server_end < p.size() ? next_sep(server_end + 1, true) : server_end;
      } else if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == ':' &&
                 (rest.size() == 2 || rest[2] == '\\')) {
        prefix_end = 6;
      } else {
        prefix_end = next_sep(4, true);
      }
    } else if (marker && p[2] == '.') {
      prefix_end = next_sep(4, false);  // \\.\device
    } else {
      std::size_t server_end = next_sep(2, false);  // \\server\share
      prefix_end = server_end < p.size() ? next_sep(server_end + 1, false) : server_end;
    }
    // These prefixes always count as rooted; a separator written right after
    // the prefix is that root.
    l.body = prefix_end;
    if (prefix_end < p.size() && is_sep(p[prefix_end], PathRules::Windows, l)) ++l.body;
    return l;
  }
  std::size_t prefix = p.size() >= 2 && is_drive_letter(p[0]) && p[1] == ':' ? 2 : 0;
  if (prefix < p.size() && is_any_sep(p[prefix])) {
    l.body = prefix + 1;
  } else {
    l.body = prefix;
    l.leading_dot = true;
  }
  return l;
}

Layout posix_layout(std::string_view p) {
  Layout l;
  if (!p.empty() && p[0] == '/') l.body = 1;
  else l.leading_dot = true;
  return l;
}

// Walks the components of a path from its end.
struct Walk {
  std::string_view path;
  PathRules rules;
  Layout layout;

  Walk(std::string_view p, PathRules r)
      : path(p), rules(r), layout(r == PathRules::Windows ? windows_layout(p) : posix_layout(p)) {}

  struct Component {
    std::size_t start, end;
    std::size_t before;  // where the text ends once this component and its separator go
  };

  Component at(std::size_t end) const {
    std::size_t start = end;
    while (start > layout.body && !is_sep(path[start - 1], rules, layout)) --start;
    return {start, end, start > layout.body ? start - 1 : layout.body};
  }

  bool ignored(const Component& c) const {
    std::string_view text = path.substr(c.start, c.end - c.start);
    if (text.empty()) return true;
    if (text == "." && !layout.verbatim) return !(c.start == layout.body && layout.leading_dot);
    return false;
  }

  // The last component that counts, ending at or before `end`.
  std::optional<Component> last(std::size_t end) const {
    while (end > layout.body) {
      Component c = at(end);
      if (!ignored(c)) return c;
      end = c.before;
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::string_view> parent_path(std::string_view path, PathRules rules) {
  Walk walk(path, rules);
  std::optional<Walk::Component> last = walk.last(path.size());
  if (!last) return std::nullopt;
  // Drop the separators and skipped components in front of it too, so
  // "a//./b" has the parent "a".
  std::size_t end = last->before;
  while (end > walk.layout.body) {
    Walk::Component c = walk.at(end);
    if (!walk.ignored(c)) break;
    end = c.before;
  }
  return path.substr(0, end);
}

std::optional<std::string_view> file_name(std::string_view path, PathRules rules) {
  Walk walk(path, rules);
  std::optional<Walk::Component> last = walk.last(path.size());
  if (!last) return std::nullopt;
  std::string_view name = path.substr(last->start, last->end - last->start);
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace twk
