// What a page registers belongs to its document, through the real bridge of
// a real web view: one emit reaches fifty listeners from one script; then
// the page makes a tray and a menu bar item with one handler, sends a listen
// too large to parse at once and goes to another page, which numbers its own
// functions from 1 again. A tray click over D-Bus, a click on the menu item
// and the late listen reach none of the later page's functions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desk/gtk/shell.h"
#include "tests/fixtures/page_script.h"
#include "tests/fixtures/tray_dbus.h"
#include "tests/fixtures/tray_host.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell_test::PageScript;

const char* const kScript = R"js(
const I = __TWK_INTERNALS__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(test, ms = 20000) {
  for (const end = Date.now() + ms; !test() && Date.now() < end;) await sleep(20);
}
(async () => {
  if (location.pathname !== '/second') {
    // Fifty listeners, one emit with a large payload. Each listener queues a
    // microtask: listeners run from one script all see none of them run.
    let ticks = 0;
    const seen = [];
    for (let i = 0; i < 50; i++) {
      const handler = I.callback((e) => {
        seen.push([ticks, e.id, e.payload.n, e.payload.pad.length]);
        queueMicrotask(() => ticks++);
      });
      await call('plugin:event|listen', { event: 'many', handler });
    }
    await call('plugin:event|emit', { event: 'many', payload: { n: 7, pad: 'x'.repeat(300000) } });
    await until(() => seen.length >= 50);
    await sleep(200);
    await post('many', seen);

    const handler = I.callback((e) => post('first-page', e));
    const made = async (kind, options) =>
        (await call('plugin:menu|new', { kind, options })).value;
    const item = await made('MenuItem', { id: 'item', text: 'Item', handler });
    const file = await made('Submenu', { text: 'File', items: [[item[0], 'MenuItem']] });
    const bar = await made('Menu', { items: [[file[0], 'Submenu']] });
    const r = {
      handler,
      bar: await call('plugin:menu|set_as_window_menu', { rid: bar[0], kind: 'Menu' }),
      tray: await call('plugin:tray|new', { options: { id: 'doc-tray', handler } }),
    };
    await post('made', r);
    // A listen whose body takes a while to parse, and at once another page.
    I.invoke('plugin:event|listen',
             { event: 'ping', handler, pad: '\u0001'.repeat(2500000) }).catch(() => {});
    location.href = '/second';
    return;
  }
  // The later page's own functions, under the ids the first page used.
  for (let i = 1; i <= 80; i++) I.callback((e) => post('second-page', { id: i, e }));
  const pings = [];
  await call('plugin:event|listen', { event: 'ping', handler: I.callback((e) => pings.push(e)) });
  await post('ready', true);
  await released('clicked');
  // Long enough for the late listen to have been routed, then an event
  // that goes after everything the clicks sent.
  await sleep(1500);
  await call('plugin:event|emit', { event: 'ping', payload: 1 });
  await until(() => pings.length >= 1);
  await sleep(300);
  await post('done', pings);
})();
)js";

GtkWidget* item_labelled(GtkWidget* shell, const std::string& label) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next)
    if (GTK_IS_MENU_ITEM(c->data)) {
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
      if (text && label == text) found = GTK_WIDGET(c->data);
    }
  g_list_free(children);
  return found;
}

GtkWidget* first_child(GtkWidget* container) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  GtkWidget* first = children ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  return first;
}

TEST(PageDocuments, CallbacksReachOnlyTheDocumentThatRegisteredThem) {
  std::filesystem::path dir = shell_test::private_home() / "document-bus";
  std::filesystem::create_directories(dir);
  // The application's connection is made later, from this bus's address.
  tray_test::WatchedBus session(dir);
  ASSERT_TRUE(session.ok());
  tray_test::Watcher& watcher = session.watcher;
  tray_test::Connection& client = session.client;

  PageScript page(kScript);
  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.page-document-test";
  PageScript::grant(context, {"plugin:event|listen", "plugin:event|emit", "plugin:menu|new",
                              "plugin:menu|set_as_window_menu", "plugin:tray|new"});

  // The panel clicks the page's tray from a thread of its own: the item
  // answers on the main loop.
  std::atomic<bool> tray_clicked{false}, click_done{false};
  std::thread panel;
  bool menu_clicked = false;
  int code = page.run(
      std::move(context),
      {
          [&](desk::App&) { return page.first("ready").has_value(); },
          [&](desk::App& app) {
            auto* shell = dynamic_cast<desk::gtk::Shell*>(&app);
            GtkWidget* bar = shell ? first_child(GTK_WIDGET(shell->content("main"))) : nullptr;
            GtkWidget* file = GTK_IS_MENU_BAR(bar) ? item_labelled(bar, "File") : nullptr;
            GtkWidget* item =
                file ? item_labelled(gtk_menu_item_get_submenu(GTK_MENU_ITEM(file)), "Item")
                     : nullptr;
            if (item) {
              gtk_menu_item_activate(GTK_MENU_ITEM(item));
              menu_clicked = true;
            }
            std::string sender, path;
            for (const auto& r : watcher.registrations())
              if (r.service.rfind("/", 0) == 0) sender = r.sender, path = r.service;
            panel = std::thread([&, sender, path] {
              tray_clicked = !sender.empty() &&
                             tray_test::call(client.get(), sender, path.c_str(),
                                             "org.kde.StatusNotifierItem", "Activate",
                                             g_variant_new("(ii)", 3, 4)) != nullptr;
              click_done = true;
            });
            return true;
          },
          [&](desk::App&) {
            if (!click_done) return false;
            page.release("clicked");
            return true;
          },
          [&](desk::App&) { return page.first("done").has_value(); },
      });
  if (panel.joinable()) panel.join();
  ASSERT_EQ(code, 0);

  // One script ran all fifty: none saw a microtask of another run first.
  json many = *page.first("many");
  ASSERT_EQ(many.size(), 50u) << many;
  std::vector<int> ticks;
  for (const json& seen : many) {
    ticks.push_back(seen[0]);
    EXPECT_EQ(seen[2], 7);
    EXPECT_EQ(seen[3], 300000);
  }
  EXPECT_EQ(ticks, std::vector<int>(50, 0));

  json made = *page.first("made");
  EXPECT_EQ(made["bar"]["ok"], true) << made;
  EXPECT_EQ(made["tray"]["ok"], true) << made;
  EXPECT_TRUE(menu_clicked);
  EXPECT_TRUE(tray_clicked);
  // The later page heard its own event and nothing else: no click, no
  // activation, no event for the first page's late listen.
  json pings = *page.first("done");
  ASSERT_EQ(pings.size(), 1u) << pings;
  EXPECT_EQ(pings[0]["event"], "ping");
  EXPECT_EQ(pings[0]["payload"], 1);
  EXPECT_EQ(page.posted("second-page"), std::vector<json>{});
}

}  // namespace
