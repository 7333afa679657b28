// Patterns the access decision matches calls against.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace desk {

// A URL pattern in the constructor-string form of the URL Pattern standard
// ("http://127.0.0.1:*"). Matches whole URLs.
class UrlPattern {
 public:
  static std::optional<UrlPattern> compile(std::string_view text);
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }
  bool operator==(const UrlPattern& o) const { return text_ == o.text_; }

 private:
  struct Compiled;
  std::string text_;
  std::shared_ptr<const Compiled> compiled_;
};

// A shell-style wildcard pattern over window and webview labels ("main",
// "*", "doc-?").
class LabelPattern {
 public:
  static std::optional<LabelPattern> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }
  bool operator==(const LabelPattern& o) const { return text_ == o.text_; }

 private:
  std::string text_;
};

}  // namespace desk
