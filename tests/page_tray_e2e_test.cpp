// A page's tray through the real bridge: a page at http://127.0.0.1:PORT in
// `main` makes a tray with an icon, a menu and a tooltip; a test watcher on
// a private session bus sees it beside the application's own tray, and the
// test plays the panel from its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/fixtures/page_script.h"
#include "tests/fixtures/tray_dbus.h"
#include "tests/fixtures/tray_host.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell_test::PageScript;
using tray_test::Variant;

// D-Bus interface name that every item property read in this test is queried on.
constexpr const char* kItem = "org.kde.StatusNotifierItem";

// Each phase of the script ends in a post('made'), post('changed') or post('removed') that the
// test reads back. Between phases it waits on released('hide') and released('remove'), which the
// panel thread opens with page.release. Every call reply has the shape {ok, value}, and a new
// resource's value is an array whose first element is its rid.
const char* const kScript = R"js(
(async () => {
  const handler = __TWK_INTERNALS__.callback((e) => post('event', e));
  const made = async (command, args) => (await call(command, args)).value;
  const icon = await made('plugin:image|new', {
    rgba: [255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128], width: 2, height: 2 });
  const item = (kind, options) => made('plugin:menu|new', { kind, options: { handler, ...options } });
  const show = await item('MenuItem', { id: 'show', text: '&Show' });
  const mute = await item('Check', { id: 'mute', text: 'Mute', checked: true });
  const sep = await item('Predefined', { item: 'Separator' });
  const menu = await made('plugin:menu|new', { kind: 'Menu', options: {
      items: [[show[0], 'MenuItem'], [mute[0], 'Check'], [sep[0], 'Predefined']] } });
  const tray = await call('plugin:tray|new', { options: {
      id: 'page-tray', icon, menu: menu[0], tooltip: 'Page tooltip', title: 'Page title', handler } });
  const twice = await call('plugin:tray|new', { options: { id: 'page-tray' } });
  await post('made', { tray, twice });
  await released('hide');
  const rid = tray.value[0];
  const r = {};
  r.visible = await call('plugin:tray|set_visible', { rid, visible: false });
  r.left = await call('plugin:tray|set_show_menu_on_left_click', { rid, onLeft: false });
  r.tooltip = await call('plugin:tray|set_tooltip', { rid, tooltip: 'Changed' });
  r.template = await call('plugin:tray|set_icon_as_template', { rid, asTemplate: true });
  r.temp = await call('plugin:tray|set_temp_dir_path', { rid, path: '/tmp' });
  r.get = await call('plugin:tray|get_by_id', { id: 'page-tray' });
  r.get_none = await call('plugin:tray|get_by_id', { id: 'nothing' });
  r.not_a_tray = await call('plugin:tray|set_title', { rid: icon, title: 'x' });
  await post('changed', r);
  await released('remove');
  const removed = await call('plugin:tray|remove_by_id', { id: 'page-tray' });
  await post('removed', { removed, get: await call('plugin:tray|get_by_id', { id: 'page-tray' }),
                          closed: await call('plugin:tray|set_title', { rid, title: 'x' }) });
})();
)js";

// Turns a string property into text. A property that could not be read comes back as "(none)", so
// later checks fail on a readable value instead of crashing.
std::string text_of(const Variant& v) { return v ? g_variant_get_string(v.get(), nullptr) : "(none)"; }

// What a panel sees of an item.
struct Seen {
  // Each field keeps its default when the property is missing, so one failed read shows up as a
  // single failed expectation.
  std::string id, title, status, tooltip, menu_path;
  bool is_menu = false;
  int icon_width = 0, icon_height = 0;
  std::vector<guint8> icon;
};

// Reads each property with its own Get on the item at `dest` and `path`, so a property the item
// lacks only leaves that one field empty.
Seen look(GDBusConnection* bus, const std::string& dest, const char* path) {
  Seen s;
  s.id = text_of(tray_test::get_property(bus, dest, path, kItem, "Id"));
  s.title = text_of(tray_test::get_property(bus, dest, path, kItem, "Title"));
  s.status = text_of(tray_test::get_property(bus, dest, path, kItem, "Status"));
  if (Variant t = tray_test::get_property(bus, dest, path, kItem, "ToolTip")) {
    const gchar* text = nullptr;
    // Child 2 of the StatusNotifierItem ToolTip struct is its title. "&s" borrows the string from
    // `t`, so it is copied into s.tooltip while `t` is still alive.
    g_variant_get_child(t.get(), 2, "&s", &text);
    s.tooltip = text;
  }
  if (Variant m = tray_test::get_property(bus, dest, path, kItem, "Menu"))
    s.menu_path = g_variant_get_string(m.get(), nullptr);
  if (Variant b = tray_test::get_property(bus, dest, path, kItem, "ItemIsMenu"))
    s.is_menu = g_variant_get_boolean(b.get());
  // Decoded only when exactly one pixmap is offered, so an item with zero or several leaves the
  // icon fields at 0 and empty.
  if (Variant p = tray_test::get_property(bus, dest, path, kItem, "IconPixmap");
      p && g_variant_n_children(p.get()) == 1) {
    Variant first(g_variant_get_child_value(p.get(), 0));
    GVariant* bytes = nullptr;
    g_variant_get(first.get(), "(ii@ay)", &s.icon_width, &s.icon_height, &bytes);
    gsize n = 0;
    // Element size 1 reads the "ay" payload as raw bytes, and `n` is its byte count.
    auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
    s.icon.assign(data, data + n);
    // The "@ay" in g_variant_get hands back a reference of its own, which must be dropped here.
    g_variant_unref(bytes);
  }
  return s;
}

TEST(PageTrayEndToEnd, APageTrayBesideTheApplicationsOwn) {
  shell_test::private_home();
  std::filesystem::path dir = shell_test::private_home() / "bus";
  std::filesystem::create_directories(dir);
  // The application's connection is made later, from this bus's address.
  tray_test::WatchedBus session(dir);
  // Stops the test before the page starts if no session bus with a watcher could be set up.
  ASSERT_TRUE(session.ok());
  tray_test::Watcher& watcher = session.watcher;
  tray_test::Connection& client = session.client;

  PageScript page(kScript);
  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.page-tray-test";
  context.configuration.product_name = "Tray Test";
  std::vector<std::string> commands = {"plugin:image|new", "plugin:menu|new"};
  for (const char* c : {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                        "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                        "set_show_menu_on_left_click"})
    commands.push_back(std::string("plugin:tray|") + c);
  // Only commands on this list reach the tray, image and menu plug-ins from the page.
  PageScript::grant(context, commands);

  // The panel: everything it asks goes over the bus to the application's
  // main loop, so it asks from a thread of its own.
  std::atomic<bool> panel_done{false};
  // Written only by the panel thread and read by the test only after panel.join(), so the join is
  // what orders the accesses.
  struct Observed {
    std::string app_service, page_sender, page_path;
    Seen app_before, app_after, page_made, page_changed;
    std::optional<std::vector<tray_test::MenuEntry>> app_menu_before, app_menu_after, page_menu;
    std::vector<json> events;
    std::string page_name;  // the bus name the page's item owns
    bool clicked = false, activated = false, gone = false, name_released = false;
    std::string gone_error;
  } seen;
  // Blocking D-Bus calls made on the main thread would wait on the very loop that must answer
  // them, so the panel runs here.
  std::thread panel([&] {
    GDBusConnection* c = client.get();
    // Polls every 20 ms for up to 60 s and reports whether `done` came true in time.
    auto wait = [&](auto done) { return tray_test::wait_until(done, 60s, 20ms); };
    // Two registrations means the application's item and the page's item. On a timeout panel_done
    // still goes true, so page.run stops and the failed expectations below report what is missing.
    if (!wait([&] { return page.first("made").has_value() && watcher.registrations().size() >= 2; }))
      return void(panel_done = true);
    for (const auto& r : watcher.registrations()) {
      // A registration by object path (for example "/…") leaves the item's bus name in `sender`.
      // Any other registration names a bus, and that one is taken as the application's item.
      if (r.service.rfind("/", 0) == 0) {
        seen.page_sender = r.sender;
        seen.page_path = r.service;
      } else {
        seen.app_service = r.service;
      }
    }
    seen.app_before = look(c, seen.app_service, "/StatusNotifierItem");
    seen.app_menu_before = tray_test::menu_layout(c, seen.app_service, "/MenuBar");
    seen.page_made = look(c, seen.page_sender, seen.page_path.c_str());
    seen.page_menu = tray_test::menu_layout(c, seen.page_sender, seen.page_made.menu_path.c_str());
    // Activate at (5, 7) should reach the page's handler as a left Click at x 5, y 7.
    seen.activated = tray_test::call(c, seen.page_sender, seen.page_path.c_str(), kItem, "Activate",
                                     g_variant_new("(ii)", 5, 7)) != nullptr;
    // The first entry is "show", so a working click adds a "show" event beside the Click.
    if (seen.page_menu && !seen.page_menu->empty())
      seen.clicked = tray_test::click_menu_item(c, seen.page_sender, seen.page_made.menu_path.c_str(),
                                                seen.page_menu->front().id);
    // Waiting for both events before releasing "hide" keeps the page's changes from racing the
    // click and activation.
    wait([&] { return page.posted("event").size() >= 2; });
    page.release("hide");
    wait([&] { return page.first("changed").has_value(); });
    seen.page_changed = look(c, seen.page_sender, seen.page_path.c_str());
    // Every tray owns a bus name of its own: the page's is the one beside
    // the application's.
    auto has_owner = [&](const std::string& name) {
      // Asks the bus daemon directly, so the check does not rely on the watcher noticing anything.
      Variant reply = tray_test::call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameHasOwner",
                                      g_variant_new("(s)", name.c_str()));
      // Starting from TRUE makes a failed call count as "still owned", so a broken bus can only
      // make the release check fail.
      gboolean has = TRUE;
      if (reply) g_variant_get(reply.get(), "(b)", &has);
      return has == TRUE;
    };
    if (Variant names = tray_test::call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "ListNames", nullptr)) {
      GVariantIter* it = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names.get(), "(as)", &it);
      while (g_variant_iter_loop(it, "&s", &name)) {
        std::string n(name);
        // Any StatusNotifierItem-prefixed name other than the application's is taken as the
        // page's; if there are several, the last one listed wins.
        if (n.rfind("org.kde.StatusNotifierItem-", 0) == 0 && n != seen.app_service)
          seen.page_name = n;
      }
      g_variant_iter_free(it);
    }
    page.release("remove");
    wait([&] { return page.first("removed").has_value(); });
    // A Get that fails on the old path means the object is no longer exported, and the error text
    // is kept for diagnosis.
    seen.gone = !tray_test::call(c, seen.page_sender, seen.page_path.c_str(),
                                 "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", kItem, "Id"), &seen.gone_error);
    // Released at once, so that a watcher tracking the item by name drops it.
    seen.name_released =
        !seen.page_name.empty() && wait([&] { return !has_owner(seen.page_name); }) &&
        has_owner(seen.app_service);
    seen.app_after = look(c, seen.app_service, "/StatusNotifierItem");
    seen.app_menu_after = tray_test::menu_layout(c, seen.app_service, "/MenuBar");
    panel_done = true;
  });

  // The loop stops once panel_done is true. The second lambda adds the application's own tray
  // before the page's script runs against it.
  int code = page.run(
      std::move(context), {[&](desk::App&) { return panel_done.load(); }},
      [](desk::App& app) {
        desk::TrayIcon own;
        own.tooltip = "The application's tray";
        own.icon = desk::RgbaImage{1, 1, {1, 2, 3, 4}};
        own.menu = desk::plugins::native_menu({desk::plugins::native_item("quit", "Quit", {})});
        std::string error;
        // EXPECT rather than ASSERT, because an ASSERT inside this callback would only leave the
        // lambda.
        EXPECT_TRUE(app.add_tray(std::move(own), error)) << error;
      });
  panel.join();
  ASSERT_EQ(code, 0);
  // Build the {ok, value} reply shapes the bridge returns, for comparing whole replies.
  auto ok = [](const json& v) { return json{{"ok", true}, {"value", v}}; };
  auto err = [](const json& v) { return json{{"ok", false}, {"value", v}}; };

  json made = *page.first("made");
  ASSERT_EQ(made["tray"]["ok"], true) << made;
  EXPECT_EQ(made["tray"]["value"][1], "page-tray");
  // A second tray with an id already in use is refused with an error, not replaced.
  EXPECT_EQ(made["twice"], err("a tray with the id page-tray already exists"));

  // Registered by its own object path, beside the application's item.
  ASSERT_FALSE(seen.page_path.empty());
  EXPECT_NE(seen.page_path, "/StatusNotifierItem");
  EXPECT_EQ(seen.page_made.id, "page-tray");
  EXPECT_EQ(seen.page_made.title, "Page title");
  EXPECT_EQ(seen.page_made.tooltip, "Page tooltip");
  EXPECT_EQ(seen.page_made.status, "Active");
  EXPECT_TRUE(seen.page_made.is_menu);
  EXPECT_EQ(seen.page_made.icon_width, 2);
  EXPECT_EQ(seen.page_made.icon_height, 2);
  // ARGB in network order.
  EXPECT_EQ(seen.page_made.icon, (std::vector<guint8>{255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255,
                                                      128, 255, 255, 255}));
  ASSERT_TRUE(seen.page_menu);
  ASSERT_EQ(seen.page_menu->size(), 3u);
  // The page's "&Show" has its mnemonic marker changed from "&" to "_".
  EXPECT_EQ((*seen.page_menu)[0].label, "_Show");  // dbusmenu marks mnemonics with "_"
  EXPECT_EQ((*seen.page_menu)[1].label, "Mute");
  EXPECT_EQ((*seen.page_menu)[2].type, "separator");

  EXPECT_TRUE(seen.activated);
  EXPECT_TRUE(seen.clicked);
  json click = {{"type", "Click"}, {"id", "page-tray"}, {"button", "Left"}, {"buttonState", "Up"},
                {"position", {{"x", 5}, {"y", 7}}}};
  std::vector<json> events = page.posted("event");
  EXPECT_EQ(events.size(), 2u);
  // Searched for rather than indexed, since the order of the Click and the "show" event is not
  // fixed.
  EXPECT_NE(std::find(events.begin(), events.end(), click), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), json("show")), events.end());

  json changed = *page.first("changed");
  // Each setter answers with a null value on success.
  for (const char* key : {"visible", "left", "tooltip", "template", "temp"})
    EXPECT_EQ(changed[key], ok(nullptr)) << key;
  EXPECT_EQ(changed["get"], ok(made["tray"]["value"][0]));
  // An unknown id is not an error: get_by_id answers ok with null.
  EXPECT_EQ(changed["get_none"], ok(nullptr));
  // A rid that names an image rather than a tray is refused.
  EXPECT_EQ(changed["not_a_tray"]["ok"], false);
  // set_visible(false) shows as Passive, and turning off the left-click menu shows as ItemIsMenu
  // false.
  EXPECT_EQ(seen.page_changed.status, "Passive");
  EXPECT_FALSE(seen.page_changed.is_menu);
  EXPECT_EQ(seen.page_changed.tooltip, "Changed");

  json removed = *page.first("removed");
  EXPECT_EQ(removed["removed"], ok(nullptr));
  EXPECT_EQ(removed["get"], ok(nullptr));
  // After remove_by_id the tray's rid no longer resolves, and the error quotes the rid as JSON.
  EXPECT_EQ(removed["closed"],
            err("there is no resource with rid " + made["tray"]["value"][0].dump()));
  EXPECT_TRUE(seen.gone) << "the page's item is still exported";
  EXPECT_FALSE(seen.page_name.empty()) << "the page's item owns no bus name of its own";
  EXPECT_TRUE(seen.name_released) << seen.page_name << " still has an owner";

  // The application's own tray saw none of it.
  EXPECT_EQ(seen.app_before.id, "com.twk.page-tray-test");
  EXPECT_EQ(seen.app_before.tooltip, "The application's tray");
  EXPECT_EQ(seen.app_after.id, seen.app_before.id);
  EXPECT_EQ(seen.app_after.status, "Active");
  EXPECT_EQ(seen.app_after.tooltip, seen.app_before.tooltip);
  EXPECT_EQ(seen.app_after.icon, seen.app_before.icon);
  ASSERT_TRUE(seen.app_menu_before);
  EXPECT_EQ(seen.app_menu_after, seen.app_menu_before);
  // A single "Quit" entry, so the page's three items never leaked into the application's menu.
  EXPECT_EQ(seen.app_menu_before->size(), 1u);
}

}  // namespace
