#include "desk/gtk/shell.h"

#include <memory>

#include "desk/gtk/module_parts.h"
#include "desk/gtk/page_menus.h"
#include "desk/gtk/page_tray.h"
#include "desk/plugins/image.h"
#include "desk/plugins/menu.h"
#include "desk/plugins/path.h"
#include "desk/plugins/resources.h"
#include "desk/plugins/tray.h"
#include "desk/resource_table.h"

namespace desk::gtk {

std::vector<Plugin> core_modules(Shell& shell, std::shared_ptr<PageTrays>* trays) {
  std::vector<Plugin> modules;
  modules.push_back(app_module(shell));
  modules.push_back(plugins::path_module(
      plugins::process_directory_environment(shell.app().context().configuration.identifier)));
  modules.push_back(event_module(shell));
  modules.push_back(window_module(shell));
  modules.push_back(webview_module(shell));
  // What pages make lives here until they close it or the application goes.
  auto resources = std::make_shared<ResourceTable>();
  modules.push_back(plugins::image(resources, decode_png));
  modules.push_back(plugins::resources(resources));
  auto menus = std::make_shared<PageMenus>(shell);
  modules.push_back(plugins::menu(resources, menus));
  auto page_trays = std::make_shared<PageTrays>(shell, menus);
  if (trays) *trays = page_trays;
  modules.push_back(plugins::tray(resources, page_trays));
  return modules;
}

}  // namespace desk::gtk
