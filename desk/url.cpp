// Placeholder until the context lands.
#include "desk/url.h"

namespace desk {

std::optional<Url> parse_url(std::string_view) { return std::nullopt; }
std::optional<WindowUrl> WindowUrl::from_url(std::string_view) { return std::nullopt; }

}  // namespace desk
