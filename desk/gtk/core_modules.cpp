#include "desk/gtk/shell.h"

namespace desk::gtk {

std::vector<Plugin> core_modules(Shell&) {
  std::vector<Plugin> modules;
  return modules;
}

}  // namespace desk::gtk
