// Answers of the plug-ins. Their values can carry the system's texts (file
// names, file contents, program output) that need not be valid UTF-8; the
// answer must be, so ill-formed bytes are replaced rather than thrown on.
#pragma once

#include <nlohmann/json.hpp>

#include "desk/call.h"

namespace desk::plugins {

inline void answer(Call& call, const nlohmann::json& value) {
  call.resolve(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace desk::plugins
