/*
 * Answers the call with the HOME environment variable as a JSON string.
 */
#include <cstdlib>
#include <string>

#include "desk/utf8.h"
#include "src/commands/commands.h"
#include "src/home.h"

namespace twk {

void fs_home(desk::Call& call) {
  const char* home = std::getenv("HOME");
  // Unset or not valid UTF-8, it is refused the same way.
  if (home == nullptr || !desk::is_valid_utf8(home)) {
    call.reject("HOME not set");
    return;
  }
  call.resolve(nlohmann::json(std::string(home)));
}

}  // namespace twk
