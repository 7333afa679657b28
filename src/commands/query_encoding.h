// Percent-encoding of the values in the transfer URLs' queries.
#pragma once

#include <string>
#include <string_view>

namespace twk {

// `value`'s bytes with ASCII letters, digits and "-._~" kept and every other
// byte written as "%" and two upper-case hexadecimal digits. Never fails.
std::string encode_query_value(std::string_view value);

}  // namespace twk
