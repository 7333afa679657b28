// Diagnostic lines: "[TWK] " + text + "\n" on standard error, nowhere else.
#pragma once

#include <string_view>

namespace twk {

// Writes the line in one piece; a missing or closed standard error is fine.
void diagnostic(std::string_view text);

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed. Run
// first thing: otherwise the next file or socket the process opens (the
// display connection, say) takes the free number, and the diagnostic lines
// and the children's output land in it.
void keep_standard_streams_open();

}  // namespace twk
