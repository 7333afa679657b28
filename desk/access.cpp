// Placeholder until the access decision lands.
#include "desk/access.h"

namespace desk {

std::optional<std::string> check_call(const AccessAuthority&, const CallSource&, std::string_view) {
  return std::nullopt;
}

}  // namespace desk
