// Placeholder until the commands land.
#include "src/commands/dispatch.h"

namespace twk {
bool dispatch_command(desk::App&, desk::Call&) { return false; }
}  // namespace twk
