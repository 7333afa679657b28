/*
 * Formats a code with the generic category's message and its number.
 */
#include "src/commands/os_error.h"

#include <system_error>

namespace twk {

std::string os_error_text(int code) {
  return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace twk
