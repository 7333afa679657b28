// The toolkit part of the menu module: a page's menus drawn as GTK menu
// bars above the web views and as pop-ups, their accelerators bound in the
// windows, and their items' activations handed back to the module.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desk/gtk/gobject_ptr.h"
#include "desk/gtk/shell.h"
#include "desk/modules/menu.h"

namespace desk::gtk {

// A page's item text in GTK's (and dbusmenu's) mnemonic syntax. Pages mark
// the mnemonic with "&" ("&File"; "&&" is an ampersand); the first mark
// counts, later ones are dropped, and an "&" before a space or at the end is
// an ampersand. A "_" of the page's is escaped, so it shows as itself.
std::string mnemonic_label(std::string_view text);

// An image as a pixbuf, for a menu item's icon; null when its size and
// bytes disagree.
GObjectPtr<GdkPixbuf> pixbuf_of(const RgbaImage& image);

class PageMenus final : public plugins::MenuToolkit {
 public:
  explicit PageMenus(Shell& shell);
  ~PageMenus() override;
  PageMenus(const PageMenus&) = delete;
  PageMenus& operator=(const PageMenus&) = delete;

  void changed() override;
  bool set_window_menu(const std::string& window, std::shared_ptr<plugins::MenuNode> menu,
                       std::string& error) override;
  void set_app_menu(std::shared_ptr<plugins::MenuNode> menu) override;
  bool popup(std::shared_ptr<plugins::MenuNode> menu, const std::string& window,
             std::optional<std::pair<double, double>> at, std::string& error) override;

  // Pops `menu` up at (x, y) on the screen, where a panel asks for it.
  void popup_on_screen(std::shared_ptr<plugins::MenuNode> menu, int x, int y);

  // Called (on the main thread, soon after) whenever a menu changed; the
  // trays redraw their exported menus from it. Returns a token for forget.
  int on_changed(std::function<void()> listener);
  void forget(int token);

  // The user chose `item` in window `window` (empty for none): predefined
  // items do their work, the others go to the module.
  void activated(plugins::MenuNode& item, const std::string& window);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
};

}  // namespace desk::gtk
