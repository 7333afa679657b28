/*
 * Passes HOME through a UTF-8 check, turning a missing or rejected value into empty text.
 */
#include "src/home.h"

#include <cstdlib>

#include "desk/utf8.h"

namespace twk {

std::string home_text() {
  const char* home = std::getenv("HOME");
  if (!home || !desk::is_valid_utf8(home)) return {};
  return home;
}

}  // namespace twk
