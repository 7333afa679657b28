#include "desk/semver.h"

#include <algorithm>

namespace desk {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A numeric part: digits only, no leading zero unless it is "0" itself.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t value = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]. Pre-release
// identifiers that are numeric must not have leading zeros; build
// identifiers may.
bool parse_identifiers(std::string_view s, bool numeric_without_leading_zero,
                       std::vector<std::string>& out) {
  while (true) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0')
      return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers compare as numbers and sort before alphanumeric ones,
// which compare by ASCII. Having no leading zeros, longer numbers are larger,
// so no conversion (and no overflow) is needed.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!parse_identifiers(text.substr(plus + 1), false, v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The pre-release part starts at the first hyphen; later hyphens belong
  // to its identifiers.
  const auto hyphen = text.find('-');
  if (hyphen != std::string_view::npos) {
    if (!parse_identifiers(text.substr(hyphen + 1), true, v.pre_release)) return std::nullopt;
    text = text.substr(0, hyphen);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    if (!parse_number(text.substr(0, dot), *parts[i])) return std::nullopt;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre_release.empty()) out += '-' + join(pre_release);
  if (!build.empty()) out += '+' + join(build);
  return out;
}

std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks any of its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() <=> b.pre_release.empty();
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // All shared identifiers equal: the longer list is the later version.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace desk
