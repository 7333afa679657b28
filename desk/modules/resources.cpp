/*
 * Builds the resources module. Its close command decodes `rid` and closes it in the shared table,
 * rejecting with the error of whichever step fails, else resolving null.
 */
#include "desk/modules/resources.h"

#include <nlohmann/json.hpp>

#include "desk/call.h"

namespace desk::plugins {

Plugin resources_module(std::shared_ptr<ResourceTable> table) {
  Plugin plugin{"resources", {}};
  plugin.commands["close"] = [table](App&, Call call) {
    std::string error;
    Rid rid = 0;
    if (!decode_rid(call, "rid", rid, error) || !table->close(rid, error))
      return call.reject(error);
    call.resolve(nlohmann::json(nullptr));
  };
  return plugin;
}

}  // namespace desk::plugins
