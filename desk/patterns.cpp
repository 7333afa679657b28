// Placeholder until the access decision lands.
#include "desk/patterns.h"

namespace desk {

struct UrlPattern::Compiled {};
std::optional<UrlPattern> UrlPattern::compile(std::string_view) { return std::nullopt; }
bool UrlPattern::matches(std::string_view) const { return false; }
std::optional<LabelPattern> LabelPattern::compile(std::string_view) { return std::nullopt; }
bool LabelPattern::matches(std::string_view) const { return false; }

}  // namespace desk
