// The resources module: resources|close drops an object a page made.
#pragma once

#include <memory>

#include "desk/plugin.h"
#include "desk/resource_table.h"

namespace desk::plugins {

Plugin resources_module(std::shared_ptr<ResourceTable> table);

}  // namespace desk::plugins
