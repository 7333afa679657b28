// A plug-in: a named set of commands a page calls as "plugin:NAME|COMMAND".
#pragma once

#include <functional>
#include <map>
#include <string>

#include "desk/call.h"

namespace desk {

class App;

struct Plugin {
  std::string name;
  // Command name (after "NAME|") to its handler. The access decision has run
  // before a handler sees the call; the handler replies exactly once.
  std::map<std::string, std::function<void(App&, Call)>> commands;
};

}  // namespace desk
