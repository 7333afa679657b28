/*
 * Builds the core modules a Shell offers its pages: app, path, event, window and webview, then
 * image, resources, menu and tray, the last four sharing one ResourceTable and the tray module
 * also using the menu module's PageMenus. The PageTrays made for the tray module is handed back
 * through `trays` as well.
 */
#include "desk/gtk/shell.h"

#include <memory>

#include "desk/gtk/module_parts.h"
#include "desk/gtk/menu_gtk.h"
#include "desk/gtk/tray_gtk.h"
#include "desk/modules/image.h"
#include "desk/modules/menu.h"
#include "desk/modules/path.h"
#include "desk/modules/resources.h"
#include "desk/modules/tray.h"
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
  modules.push_back(plugins::image_module(resources, decode_png));
  modules.push_back(plugins::resources_module(resources));
  auto menus = std::make_shared<PageMenus>(shell);
  modules.push_back(plugins::menu_module(resources, menus));
  auto page_trays = std::make_shared<PageTrays>(shell, menus);
  // A null `trays` is allowed; the caller then simply keeps no handle on the page trays.
  if (trays) *trays = page_trays;
  modules.push_back(plugins::tray_module(resources, page_trays));
  return modules;
}

}  // namespace desk::gtk
