// How a transfer's rejection shows the web server's answer status.
#pragma once

#include <string>

namespace twk {

// "CODE PHRASE", with the phrase from our own table, never from the answer's
// status line; "CODE <unknown status code>" for a code the table lacks. The
// table holds the codes outside 200-299 only: a 2xx answer is never shown.
std::string status_text(long code);

}  // namespace twk
