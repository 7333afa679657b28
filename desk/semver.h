// Semantic versions (SemVer 2.0.0): MAJOR.MINOR.PATCH, an optional
// pre-release part after "-" and optional build metadata after "+".
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desk {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers, in order; empty when the part is absent.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // Same version, build metadata included.
  bool operator==(const SemVer&) const = default;

  // The version in its canonical text form.
  std::string text() const;
};

// Parses the whole of `text`; none when it is not a semantic version (missing
// or extra parts, leading zeros in a number, an empty or ill-formed
// identifier, a number too large for 64 bits).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a pre-release sorts before the release;
// build metadata does not count, so two versions that differ only in it are
// equivalent here yet unequal under ==.
std::weak_ordering operator<=>(const SemVer& a, const SemVer& b);

}  // namespace desk
