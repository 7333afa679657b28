// Menus through the real bridge: a page at http://127.0.0.1:PORT in `main`
// builds a menu, changes it, shows it as the window's menu bar and as a
// pop-up; the test chooses items through the toolkit as a user would.
#include <gtest/gtest.h>

#include "desk/gtk/menu_gtk.h"
#include "desk/gtk/shell.h"
#include "tests/fixtures/page_script.h"
#include "tests/fixtures/tray_host.h"

namespace {

using nlohmann::json;
using shell_test::PageScript;

// The page's side of the test. It builds the items and the File submenu and reshapes it through
// the commands, keeping each reply in r. For example, inserting wrap and sep at position 1 into
// [open, quit] gives [open, wrap, sep, quit], so remove_at 2 takes out sep. It also collects the
// replies of deliberately bad calls, posts 'built', and then waits on the gates 'bar', 'checked'
// and 'popup', which the test's steps release one at a time. Every item shares one handler that
// posts 'activated' with the item's id.
const char* const kScript = R"js(
(async () => {
  const r = {};
  const handler = __TWK_INTERNALS__.callback((id) => post('activated', id));
  const make = async (kind, options) =>
      (await call('plugin:menu|new', { kind, options: { handler, ...options } })).value;
  const quit = await make('MenuItem', { id: 'quit', text: 'Quit', accelerator: 'CmdOrCtrl+Shift+Q' });
  const open = await make('MenuItem', { id: 'open', text: 'Open' });
  const wrap = await make('Check', { id: 'wrap', text: 'Wrap', checked: false });
  const sep = await make('Predefined', { item: 'Separator' });
  const file = await make('Submenu', { id: 'file', text: '&File' });
  const copy = await make('Predefined', { item: 'Copy' });
  const redo = await make('Predefined', { item: 'Redo' });
  const edit = await make('Submenu', { id: 'edit', text: 'Snake_case && &Edit',
                                       items: [[copy[0], 'Predefined'], [redo[0], 'Predefined']] });
  const menu = await make('Menu', {});
  const sub = { rid: file[0], kind: 'Submenu' };
  r.append = await call('plugin:menu|append', { ...sub, items: [[open[0], 'MenuItem'], [quit[0], 'MenuItem']] });
  r.items_appended = await call('plugin:menu|items', sub);
  r.insert = await call('plugin:menu|insert', { ...sub, items: [[wrap[0], 'Check'], [sep[0], 'Predefined']], position: 1 });
  r.items_inserted = await call('plugin:menu|items', sub);
  r.remove_at = await call('plugin:menu|remove_at', { ...sub, position: 2 });
  r.items_removed = await call('plugin:menu|items', sub);
  r.set_text = await call('plugin:menu|set_text', { rid: open[0], kind: 'MenuItem', text: 'Open file' });
  r.text = await call('plugin:menu|text', { rid: open[0], kind: 'MenuItem' });
  r.set_enabled = await call('plugin:menu|set_enabled', { rid: open[0], kind: 'MenuItem', enabled: false });
  r.is_enabled = await call('plugin:menu|is_enabled', { rid: open[0], kind: 'MenuItem' });
  r.set_checked = await call('plugin:menu|set_checked', { rid: wrap[0], kind: 'Check', checked: true });
  r.is_checked = await call('plugin:menu|is_checked', { rid: wrap[0], kind: 'Check' });
  r.get = await call('plugin:menu|get', { ...sub, id: 'wrap' });
  r.get_none = await call('plugin:menu|get', { ...sub, id: 'nothing' });
  r.loop = await call('plugin:menu|append', { ...sub, items: [[file[0], 'Submenu']] });
  r.wrong_kind = await call('plugin:menu|text', { rid: wrap[0], kind: 'MenuItem' });
  r.no_check = await call('plugin:menu|is_checked', { rid: open[0], kind: 'MenuItem' });
  r.bad_accelerator = await call('plugin:menu|set_accelerator', { rid: open[0], kind: 'MenuItem', accelerator: 'Ctrl+Hyper+Q' });
  r.nsapp = await call('plugin:menu|set_as_help_menu_for_nsapp', { rid: menu[0] });
  await call('plugin:menu|append', { rid: menu[0], kind: 'Menu', items: [[file[0], 'Submenu'], [edit[0], 'Submenu']] });
  r.ids = { quit, open, wrap, sep, file, menu };
  await post('built', r);
  await released('bar');
  await post('barred', await call('plugin:menu|set_as_window_menu', { rid: menu[0], kind: 'Menu' }));
  await released('checked');
  await post('after', await call('plugin:menu|is_checked', { rid: wrap[0], kind: 'Check' }));
  await released('popup');
  await post('popped', await call('plugin:menu|popup', { rid: menu[0], kind: 'Menu', at: { x: 20, y: 20 } }));
})();
)js";

// gtk_container_get_children hands back a new list of borrowed widgets, so only the list is freed.
// Returns nullptr for an empty container. The tests use this to reach the menu bar, expected first
// in the window's content.
GtkWidget* first_child(GtkWidget* container) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  GtkWidget* first = children ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  return first;
}

// Separators and other items without a label child give nullptr, because GTK_IS_LABEL is false for
// a missing child.
GtkLabel* label_of(GtkWidget* item) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  return GTK_IS_LABEL(child) ? GTK_LABEL(child) : nullptr;
}

// The item whose label shows `label` in a menu shell.
GtkWidget* item_labelled(GtkWidget* shell, const std::string& label) {
  // gtk_label_get_text returns the text as shown, without mnemonic underscores. So a label set
  // from "_File" matches "File". The loop stops at the first match, and children that are not menu
  // items are skipped.
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) {
    if (!GTK_IS_MENU_ITEM(c->data)) continue;
    GtkLabel* shown = label_of(GTK_WIDGET(c->data));
    if (shown && label == gtk_label_get_text(shown)) found = GTK_WIDGET(c->data);
  }
  g_list_free(children);
  return found;
}

// "&" marks the mnemonic and becomes "_", and "&&" is a literal "&". A literal "_" is doubled so
// that GTK shows it as it is. An "&" before a space or at the end stays as it is. A mark before
// "_" leaves the underscore escaped and no mnemonic.
TEST(MnemonicLabel, PagesMarkWithAmpersandsGtkWithUnderscores) {
  const std::pair<const char*, const char*> cases[] = {
      {"&File", "_File"},
      {"Save &As", "Save _As"},
      {"Fish && Chips", "Fish & Chips"},
      {"snake_case", "snake__case"},
      {"&Open &Recent", "_Open Recent"},  // only the first mark counts
      {"Tom & Jerry", "Tom & Jerry"},     // no mark before a space
      {"Trailing &", "Trailing &"},
      {"&_x", "__x"},
      {"&\u00c9diter", "_\u00c9diter"},
      {"", ""},
  };
  // The page string is streamed on failure, so a failing case names its input.
  for (const auto& [page, gtk] : cases) EXPECT_EQ(desk::gtk::mnemonic_label(page), gtk) << page;
}

// Each gate in the script lines up with one step below. Results read during the steps are kept in
// locals and checked after run returns.
TEST(MenuEndToEnd, APageMenuAsMenuBarAndPopup) {
  PageScript page(kScript);
  desk::EmbeddedContext context;
  std::vector<std::string> commands;
  // Grants every menu command, including ones the script never calls, so no reply fails for lack
  // of permission.
  for (const char* c : {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                        "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text",
                        "set_text", "is_enabled", "set_enabled", "set_accelerator",
                        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                        "is_checked", "set_checked", "set_icon"})
    commands.push_back(std::string("plugin:menu|") + c);
  PageScript::grant(context, commands);

  // Counts viewable toplevel windows on the X display. The pop-up menu shows up as one more.
  tray_test::X11 x11(g_getenv("DISPLAY"));
  ASSERT_TRUE(x11.ok());
  int view_before = 0, view_after = 0, bar_height = 0;
  std::size_t windows_before = 0;
  guint accel_width = 0, bound = 0, copy_bound = 0;
  guint file_mnemonic = 0, edit_mnemonic = 0, copy_key = 0, redo_key = 0;
  GdkModifierType copy_mods{}, redo_mods{};
  bool alt_f = false, file_opened = false;
  std::string edit_text;
  bool open_sensitive = true;
  // shell is set by the first step. view_height may only run after that step's null check, which
  // the || in the condition guarantees.
  desk::gtk::Shell* shell = nullptr;
  auto view_height = [&] {
    return gtk_widget_get_allocated_height(GTK_WIDGET(shell->web_view("main")));
  };
  GtkWidget* file_menu = nullptr;

  // Each step returns false while what it waits for has not happened yet, and true once it has
  // done its part. The run's exit code shows whether all of them finished.
  int code = page.run(
      std::move(context),
      {
          [&](desk::App& app) {
            shell = dynamic_cast<desk::gtk::Shell*>(&app);
            // A height of 1 or less means the web view has not been allocated yet, so there is no
            // real "before" height to compare against.
            if (!shell || !page.first("built") || view_height() <= 1) return false;
            view_before = view_height();
            windows_before = x11.viewable_toplevels().size();
            // Only now may the script set the menu as the window's menu bar.
            page.release("bar");
            return true;
          },
          [&](desk::App&) {
            // Waits for the reply, a bar that has been given a real size, and a web view that has
            // already shrunk to make room for it.
            if (!page.first("barred")) return false;
            GtkWidget* bar = first_child(GTK_WIDGET(shell->content("main")));
            if (!GTK_IS_MENU_BAR(bar) || gtk_widget_get_allocated_height(bar) <= 1) return false;
            if (view_height() == view_before) return false;
            bar_height = gtk_widget_get_allocated_height(bar);
            view_after = view_height();
            GtkWidget* file = item_labelled(bar, "File");
            if (!file) return false;
            file_menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(file));
            GtkWidget* quit = item_labelled(file_menu, "Quit");
            // The label is "Open file" because set_text renamed it before the bar was shown.
            GtkWidget* open = item_labelled(file_menu, "Open file");
            if (!quit || !open) return false;
            // Refetching makes the label pick up its accelerator. The accelerator width is only
            // worked out during a size request, hence the preferred-width call before reading it.
            GtkAccelLabel* label = GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(quit)));
            gtk_accel_label_refetch(label);
            gint natural = 0;
            gtk_widget_get_preferred_width(GTK_WIDGET(label), nullptr, &natural);
            accel_width = gtk_accel_label_get_accel_width(label);
            // Sums the Ctrl+Shift+Q bindings over every accel group of the window. The test
            // expects exactly 1.
            for (GSList* g = gtk_accel_groups_from_object(G_OBJECT(shell->toplevel("main"))); g;
                 g = g->next) {
              guint n = 0;
              gtk_accel_group_query(GTK_ACCEL_GROUP(g->data), GDK_KEY_q,
                                    GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), &n);
              bound += n;
            }
            open_sensitive = gtk_widget_get_sensitive(open);

            // Mnemonics from the pages' "&", and Alt+F opening File.
            GtkWidget* edit = item_labelled(bar, "Snake_case & Edit");
            if (!edit) return false;
            edit_text = gtk_label_get_text(label_of(edit));
            file_mnemonic = gtk_label_get_mnemonic_keyval(label_of(file));
            edit_mnemonic = gtk_label_get_mnemonic_keyval(label_of(edit));
            // Alt+F goes through the window's mnemonic handling. Deactivating the bar afterwards
            // closes the opened File menu again before the next steps.
            alt_f = gtk_window_mnemonic_activate(shell->toplevel("main"), GDK_KEY_f, GDK_MOD1_MASK);
            file_opened = gtk_widget_get_visible(file_menu);
            gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));
            // The predefined editing items show their standard keys.
            GtkWidget* edit_menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(edit));
            GtkWidget* copy = item_labelled(edit_menu, "Copy");
            GtkWidget* redo = item_labelled(edit_menu, "Redo");
            if (!copy || !redo) return false;
            // Reads the keys the Copy and Redo labels display, expected Ctrl+C and Ctrl+Shift+Z.
            gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label_of(copy)), &copy_key, &copy_mods);
            gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label_of(redo)), &redo_key, &redo_mods);
            // Counts Ctrl+C bindings on the window. The later check expects none.
            for (GSList* g = gtk_accel_groups_from_object(G_OBJECT(shell->toplevel("main"))); g;
                 g = g->next) {
              guint n = 0;
              gtk_accel_group_query(GTK_ACCEL_GROUP(g->data), GDK_KEY_c, GDK_CONTROL_MASK, &n);
              copy_bound += n;
            }

            // The accelerator, as the window's key handling would use it.
            gtk_accel_groups_activate(G_OBJECT(shell->toplevel("main")), GDK_KEY_q,
                                      GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
            // And the check item, as a click on it would.
            gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(file_menu, "Wrap")));
            return true;
          },
          [&](desk::App&) {
            // Both activations must have reached the page before 'checked' lets it read Wrap's
            // state.
            if (page.posted("activated").size() < 2) return false;
            page.release("checked");
            return true;
          },
          [&](desk::App&) {
            // The state read after the click has arrived, so the pop-up may go next.
            if (!page.first("after")) return false;
            page.release("popup");
            return true;
          },
          [&](desk::App&) {
            // Done once popup has replied and a new viewable toplevel exists beyond the count
            // taken before the bar.
            return page.first("popped") && x11.viewable_toplevels().size() > windows_before;
          },
      });
  ASSERT_EQ(code, 0);

  // Each entry of ids is the value 'new' returned: [rid, id]. item adds the kind, giving the
  // triple that the items and get replies are built from.
  json r = *page.first("built");
  auto ok = [](const json& v) { return json{{"ok", true}, {"value", v}}; };
  auto err = [](const json& v) { return json{{"ok", false}, {"value", v}}; };
  const json& ids = r["ids"];
  auto item = [&](const char* name, const char* kind) {
    return json::array({ids[name][0], ids[name][1], kind});
  };
  EXPECT_EQ(ids["quit"][1], "quit");
  EXPECT_EQ(r["append"], ok(nullptr));
  EXPECT_EQ(r["items_appended"], ok(json::array({item("open", "MenuItem"), item("quit", "MenuItem")})));
  EXPECT_EQ(r["items_inserted"],
            ok(json::array({item("open", "MenuItem"), item("wrap", "Check"),
                            item("sep", "Predefined"), item("quit", "MenuItem")})));
  EXPECT_EQ(r["remove_at"], ok(item("sep", "Predefined")));
  EXPECT_EQ(r["items_removed"],
            ok(json::array({item("open", "MenuItem"), item("wrap", "Check"), item("quit", "MenuItem")})));
  EXPECT_EQ(r["text"], ok("Open file"));
  EXPECT_EQ(r["is_enabled"], ok(false));
  EXPECT_EQ(r["is_checked"], ok(true));
  EXPECT_EQ(r["get"], ok(item("wrap", "Check")));
  EXPECT_EQ(r["get_none"], ok(nullptr));
  EXPECT_EQ(r["loop"], err("a menu cannot contain itself"));
  // The error names the resource by its rid, serialised the way dump writes it.
  EXPECT_EQ(r["wrong_kind"], err("resource " + ids["wrap"][0].dump() + " is of kind Check, not MenuItem"));
  EXPECT_EQ(r["no_check"], err("a MenuItem has no checked state"));
  EXPECT_EQ(r["bad_accelerator"], err("invalid accelerator `Ctrl+Hyper+Q`: unknown modifier `Hyper`"));
  EXPECT_EQ(r["nsapp"], ok(nullptr));

  EXPECT_EQ(*page.first("barred"), ok(nullptr));
  EXPECT_GT(bar_height, 1);
  // The web view lost exactly the height the bar gained.
  EXPECT_EQ(view_after, view_before - bar_height);
  // Ctrl+Shift+Q is bound in the window and shown beside the item.
  EXPECT_EQ(bound, 1u);
  EXPECT_GT(accel_width, 0u);
  EXPECT_FALSE(open_sensitive);
  EXPECT_EQ(file_mnemonic, guint{GDK_KEY_f});
  EXPECT_TRUE(alt_f);
  EXPECT_TRUE(file_opened);
  EXPECT_EQ(edit_text, "Snake_case & Edit");
  EXPECT_EQ(edit_mnemonic, guint{GDK_KEY_e});
  EXPECT_EQ(copy_key, guint{GDK_KEY_c});
  EXPECT_EQ(copy_mods, GDK_CONTROL_MASK);
  EXPECT_EQ(redo_key, guint{GDK_KEY_z});
  EXPECT_EQ(redo_mods, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  // Shown, not bound: Ctrl+C stays with the page.
  EXPECT_EQ(copy_bound, 0u);
  // Each activation reached the page once; the check item flipped back.
  EXPECT_EQ(page.posted("activated"), (std::vector<json>{"quit", "wrap"}));
  // Wrap was checked before the click, so the click leaves it unchecked.
  EXPECT_EQ(*page.first("after"), ok(false));
  EXPECT_EQ(*page.first("popped"), ok(nullptr));
}



// Item widgets in a menu shell and all its submenus.
std::size_t item_widgets(GtkWidget* shell) {
  // Counts every menu item, recursing into the submenus. Non-item children are skipped.
  std::size_t n = 0;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next) {
    if (!GTK_IS_MENU_ITEM(c->data)) continue;
    ++n;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(c->data))) n += item_widgets(sub);
  }
  g_list_free(children);
  return n;
}

// A bar shown while small whose submenu then grows, one append at a time,
// into 160 copies of a submenu of 160 items: each append is within the
// bound where it is made, and the bar is drawn no further than the bound.
TEST(MenuEndToEnd, ABarThatGrowsBelowIsDrawnWithinTheBound) {
  // Grows first gets 160 empty Inner submenus, which is 161 items along every path. Each Inner
  // then gets 160 leaves: 160 items on its own, but 1 + 160 + 160 × 160 = 25761 items along the
  // bar's paths. So both appends succeed, and the second set_as_window_menu fails on the 10000
  // bound.
  PageScript page(R"js(
(async () => {
  const make = async (kind, options) => (await call('plugin:menu|new', { kind, options })).value;
  const bar = await make('Menu', {});
  const grows = await make('Submenu', { text: 'Grows' });
  const inner = await make('Submenu', { text: 'Inner' });
  const leaf = await make('MenuItem', { text: 'Leaf' });
  await call('plugin:menu|append', { rid: bar[0], items: [[grows[0], 'Submenu']] });
  const shown = await call('plugin:menu|set_as_window_menu', { rid: bar[0] });
  const copies = (item, kind) => Array.from({ length: 160 }, () => [item[0], kind]);
  const outer = await call('plugin:menu|append', { rid: grows[0], items: copies(inner, 'Submenu') });
  const leaves = await call('plugin:menu|append', { rid: inner[0], items: copies(leaf, 'MenuItem') });
  const again = await call('plugin:menu|set_as_window_menu', { rid: bar[0] });
  await post('grown', { shown, outer, leaves, again });
})();
)js");
  desk::EmbeddedContext context;
  // Only the three commands the script uses are granted.
  PageScript::grant(context, {"plugin:menu|new", "plugin:menu|append", "plugin:menu|set_as_window_menu"});
  desk::gtk::Shell* shell = nullptr;
  std::size_t drawn = 0;
  int code = page.run(std::move(context),
                      {[&](desk::App& app) {
                        shell = dynamic_cast<desk::gtk::Shell*>(&app);
                        if (!shell || !page.first("grown")) return false;
                        GtkWidget* bar = first_child(GTK_WIDGET(shell->content("main")));
                        if (!GTK_IS_MENU_BAR(bar)) return false;
                        // Drawn again once the submenus changed.
                        drawn = item_widgets(bar);
                        // Before the leaves were added, the bar held Grows and 160 Inners: 161
                        // widgets. A larger count shows the bar was rebuilt after the change.
                        return drawn > 161;
                      }});
  ASSERT_EQ(code, 0);
  auto ok = json{{"ok", true}, {"value", nullptr}};
  json r = *page.first("grown");
  EXPECT_EQ(r["shown"], ok);
  EXPECT_EQ(r["outer"], ok);
  EXPECT_EQ(r["leaves"], ok);
  EXPECT_EQ(r["again"],
            (json{{"ok", false},
                  {"value", "a menu may hold at most 10000 items counted along every path through "
                            "its submenus"}}));
  // The bar holds exactly as many item widgets as the bound allows.
  EXPECT_EQ(drawn, 10000u);
}

}  // namespace
