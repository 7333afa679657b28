#include "desk/gtk/shell.h"

#include "desk/gtk/module_parts.h"
#include "desk/plugins/path.h"

namespace desk::gtk {

std::vector<Plugin> core_modules(Shell& shell) {
  std::vector<Plugin> modules;
  modules.push_back(app_module(shell));
  modules.push_back(plugins::path_module(
      plugins::process_directory_environment(shell.app().context().configuration.identifier)));
  modules.push_back(event_module(shell));
  modules.push_back(window_module(shell));
  modules.push_back(webview_module(shell));
  return modules;
}

}  // namespace desk::gtk
