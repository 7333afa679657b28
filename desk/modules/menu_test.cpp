/*
 * Tests the menu module through its commands and its free functions: accelerator parsing,
 * check-item activation, the refusals that keep menus as trees within their bounds, and predefined
 * items with the default menu. Each MenuModule test gets a fresh resource table, a
 * RecordingToolkit and a module built over both, then drives commands through shell_test::run
 * against a FakeApp. A node made with "new" comes back as a JSON array whose first element is its
 * resource id; later commands pass that as `rid`, sometimes with the kind it must have.
 */
#include "desk/modules/menu.h"

#include <gtest/gtest.h>

#include "desk/modules/image.h"
#include "tests/fixtures/fake_app.h"
#include "tests/fixtures/module_calls.h"

namespace {

using desk::plugins::Accelerator;
using nlohmann::json;
using shell_test::err;
using shell_test::ok;

// Each good form must parse to exactly the listed modifiers and toolkit key name, in the aggregate
// order ctrl, shift, alt, super, key. So "CmdOrCtrl" and "CommandOrControl" both set ctrl, spaces
// around "+" are allowed, and in "Ctrl++" the second "+" is the key, named "plus".
TEST(ParseAccelerator, TheUsualForms) {
  struct Case {
    const char* text;
    Accelerator want;
  } cases[] = {
      {"CmdOrCtrl+Shift+Q", {true, true, false, false, "q"}},
      {"CommandOrControl+O", {true, false, false, false, "o"}},
      {"Ctrl+Alt+Delete", {true, false, true, false, "Delete"}},
      {"Super+F12", {false, false, false, true, "F12"}},
      {"Shift + Space", {false, true, false, false, "space"}},
      {"Ctrl++", {true, false, false, false, "plus"}},
      {"Ctrl+=", {true, false, false, false, "equal"}},
      {"PageDown", {false, false, false, false, "Page_Down"}},
      {"Ctrl+ArrowUp", {true, false, false, false, "Up"}},
      {"Alt+5", {false, false, true, false, "5"}},
  };
  // SCOPED_TRACE labels any failure with the text being parsed, as all cases share one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Accelerator got;
    std::string error;
    ASSERT_TRUE(desk::plugins::parse_accelerator(c.text, got, error)) << error;
    EXPECT_EQ(got, c.want);
  }
  // A bad form must fail with the whole message, which quotes the input and names the piece that
  // failed; an empty string reports "no key", not an unknown key.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"Ctrl+Hyper+Q", "invalid accelerator `Ctrl+Hyper+Q`: unknown modifier `Hyper`"},
      {"Ctrl+", "invalid accelerator `Ctrl+`: no key"},
      {"Ctrl+F25", "invalid accelerator `Ctrl+F25`: unknown key `F25`"},
      {"", "invalid accelerator ``: no key"},
      {"Ctrl+Shift+Moon", "invalid accelerator `Ctrl+Shift+Moon`: unknown key `Moon`"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    Accelerator got;
    std::string error;
    EXPECT_FALSE(desk::plugins::parse_accelerator(b.text, got, error));
    EXPECT_EQ(error, b.error);
  }
}

// Records what the module asks of the toolkit.
struct RecordingToolkit : desk::plugins::MenuToolkit {
  int changes = 0;
  // Labels of windows that accepted a menu bar, in call order; a refused window adds nothing, so
  // its size counts successful set_window_menu calls.
  std::vector<std::string> window_menus;
  void changed() override { ++changes; }
  bool set_window_menu(const std::string& window, std::shared_ptr<desk::plugins::MenuNode>,
                       std::string& error) override {
    // Only a window labelled "main" exists here; any other label gets this refusal, which the
    // module must pass back unchanged as its own error.
    if (window != "main") {
      error = "there is no window labelled " + window;
      return false;
    }
    window_menus.push_back(window);
    return true;
  }
  // set_app_menu and popup accept everything, so any refusal of those commands in these tests
  // comes from the module's own checks.
  void set_app_menu(std::shared_ptr<desk::plugins::MenuNode>) override {}
  bool popup(std::shared_ptr<desk::plugins::MenuNode>, const std::string&,
             std::optional<std::pair<double, double>>, std::string&) override {
    return true;
  }
};

// Members initialise in declaration order, so table_ and toolkit_ exist before menu_module takes
// them; every command in one test shares that table.
class MenuModule : public ::testing::Test {
 protected:
  shell_test::Reply menu(const std::string& command, json args) {
    return shell_test::run(module_, app_, command, std::move(args));
  }
  // Makes a node of `kind` through "new"; a refusal fails the test but the reply is still
  // returned.
  json make(const char* kind, json options = json::object()) {
    auto r = menu("new", {{"kind", kind}, {"options", options}});
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  }
  std::shared_ptr<desk::ResourceTable> table_ = std::make_shared<desk::ResourceTable>();
  std::shared_ptr<RecordingToolkit> toolkit_ = std::make_shared<RecordingToolkit>();
  desk::Plugin module_ = desk::plugins::menu_module(table_, toolkit_);
  shell_test::FakeApp app_;
};

// A Check item with handler 42: activate must return true because the state flipped, "is_checked"
// must then report true, and exactly one callback must reach the page, on webview "main", carrying
// the item's id "wrap".
TEST_F(MenuModule, ActivationFlipsACheckAndCallsTheHandlerOnce) {
  json check = make("Check", {{"id", "wrap"}, {"text", "Wrap"}, {"handler", 42}});
  std::string error;
  // Fetches the node straight from the table, checked against kind "Check", so activate is called
  // as the toolkit would call it.
  auto node = table_->get<desk::plugins::MenuNode>(check[0].get<desk::Rid>(), "Check", error);
  ASSERT_TRUE(node);
  EXPECT_TRUE(desk::plugins::activate(app_, *node));
  EXPECT_EQ(menu("is_checked", {{"rid", check[0]}, {"kind", "Check"}}), ok(true));
  ASSERT_EQ(app_.callbacks.size(), 1u);
  EXPECT_EQ(app_.callbacks[0].webview, "main");
  EXPECT_EQ(app_.callbacks[0].id, 42u);
  EXPECT_EQ(app_.callbacks[0].value, "wrap");
}

TEST_F(MenuModule, TreesStayTreesAndRefusalsSayWhy) {
  json outer = make("Submenu", {{"text", "Outer"}});
  json inner = make("Submenu", {{"text", "Inner"}});
  json bar = make("Menu");
  json item = make("MenuItem", {{"text", "Item"}});
  EXPECT_EQ(menu("append", {{"rid", outer[0]}, {"kind", "Submenu"}, {"items", {inner[0], "Submenu"}}}),
            ok(nullptr));
  // Inner inside outer: outer may not go inside inner, nor a Menu anywhere.
  EXPECT_EQ(menu("append", {{"rid", inner[0]}, {"kind", "Submenu"}, {"items", {{outer[0], "Submenu"}}}}),
            err("a menu cannot contain itself"));
  // A Menu is refused as an item anywhere, even in a submenu unrelated to it.
  EXPECT_EQ(menu("append", {{"rid", outer[0]}, {"kind", "Submenu"}, {"items", {{bar[0], "Menu"}}}}),
            err("resource " + bar[0].dump() + " is a Menu, which cannot be an item of another"));
  // Only Menu and Submenu hold items, so appending to a MenuItem is refused with the target's kind
  // in the message.
  EXPECT_EQ(menu("append", {{"rid", item[0]}, {"kind", "MenuItem"}, {"items", {{outer[0], "Submenu"}}}}),
            err("resource " + item[0].dump() + " is a MenuItem, which holds no items"));
  // outer holds one item (inner), so position 5 is out of range; the message gives the count as it
  // stands.
  EXPECT_EQ(menu("insert", {{"rid", outer[0]}, {"kind", "Submenu"}, {"items", {{item[0], "MenuItem"}}},
                            {"position", 5}}),
            err("position 5 is outside the menu, which has 1 items"));
  // Removal needs the node to be a direct item of the menu; item was never appended to outer.
  EXPECT_EQ(menu("remove", {{"rid", outer[0]}, {"kind", "Submenu"}, {"item", {item[0], "MenuItem"}}}),
            err("resource " + item[0].dump() + " is not an item of menu " + outer[0].dump()));
  EXPECT_EQ(menu("remove_at", {{"rid", outer[0]}, {"kind", "Submenu"}, {"position", 3}}), ok(nullptr));
  // A checked state belongs to Check items; a plain MenuItem refuses set_checked.
  EXPECT_EQ(menu("set_checked", {{"rid", item[0]}, {"kind", "MenuItem"}, {"checked", true}}),
            err("a MenuItem has no checked state"));
  EXPECT_EQ(menu("set_text", {{"rid", bar[0]}, {"kind", "Menu"}, {"text", "x"}}),
            err("a Menu has no text"));
  // The toolkit's refusal for window "other" comes back as the command's error.
  EXPECT_EQ(menu("set_as_window_menu", {{"rid", bar[0]}, {"window", "other"}}),
            err("there is no window labelled other"));
  // Argument errors name the argument and the full command, `plugin:menu|new`.
  EXPECT_EQ(menu("new", {{"kind", "Predefined"}, {"options", {{"item", "Teleport"}}}}),
            err("invalid args `item` for command `plugin:menu|new`: expected a predefined menu item"));
  EXPECT_EQ(menu("new", {{"kind", "Gadget"}}),
            err("invalid args `kind` for command `plugin:menu|new`: expected one of Menu, Submenu, "
                "MenuItem, Predefined, Check, Icon"));
}

TEST_F(MenuModule, AMenuSharedAlongManyPathsIsRefusedPastItsBound) {
  // Five levels, each a submenu holding the level below 160 times, made from
  // the top down so that every append looks small where it is made: the
  // whole expands to 160^5 items along its paths.
  constexpr int kCopies = 160, kLevels = 5;
  // level[0] is the top; level[i] will hold level[i + 1] 160 times and level[4] will hold the leaf
  // 160 times, so level[0] reaches 160^5 leaves along its paths.
  std::vector<json> level;
  for (int i = 0; i < kLevels; ++i) level.push_back(make("Submenu", {{"text", "level"}}));
  json leaf = make("MenuItem", {{"text", "leaf"}});
  for (int i = 0; i < kLevels; ++i) {
    json below = i + 1 < kLevels ? json{level[i + 1][0], "Submenu"} : json{leaf[0], "MenuItem"};
    json items = json::array();
    for (int c = 0; c < kCopies; ++c) items.push_back(below);
    EXPECT_EQ(menu("append", {{"rid", level[i][0]}, {"items", items}}), ok(nullptr)) << i;
  }
  const std::string too_many =
      "a menu may hold at most 10000 items counted along every path through its submenus";
  // Appending level[0] brings 160 + 160^2 + … + 160^5 items along its paths, far past 10000, so it
  // is refused and fresh stays empty.
  json fresh = make("Submenu");
  EXPECT_EQ(menu("append", {{"rid", fresh[0]}, {"items", {{level[0][0], "Submenu"}}}}),
            err(too_many));
  EXPECT_EQ(menu("items", {{"rid", fresh[0]}}), ok(json::array()));
  // level[4] lies below level[0], so placing level[0] inside it would close a loop; the
  // self-containment check answers, not the size bound.
  EXPECT_EQ(menu("append", {{"rid", level[kLevels - 1][0]}, {"items", {{level[0][0], "Submenu"}}}}),
            err("a menu cannot contain itself"));
  json bar = make("Menu");
  // level[4] alone brings 160 leaves, within the bound, so the bar takes it and can become the
  // window menu.
  ASSERT_EQ(menu("append", {{"rid", bar[0]}, {"items", {{level[4][0], "Submenu"}}}}), ok(nullptr));
  EXPECT_EQ(menu("set_as_window_menu", {{"rid", bar[0]}}), ok(nullptr));
  // level[3] brings its 160 copies of level[4], each with 160 leaves: over 25000 items.
  EXPECT_EQ(menu("append", {{"rid", bar[0]}, {"items", {{level[3][0], "Submenu"}}}}), err(too_many));
  // The bar took a submenu before it grew past the bound below it.
  json grows = make("Submenu"), inner = make("Submenu");
  // grows is empty when the bar takes it, so that append passes; the next two appends fill it from
  // below with 160 copies of inner, each leading to level[4] and its 160 leaves.
  ASSERT_EQ(menu("append", {{"rid", bar[0]}, {"items", {{grows[0], "Submenu"}}}}), ok(nullptr));
  json copies = json::array();
  for (int c = 0; c < kCopies; ++c) copies.push_back({inner[0], "Submenu"});
  ASSERT_EQ(menu("append", {{"rid", grows[0]}, {"items", copies}}), ok(nullptr));
  ASSERT_EQ(menu("append", {{"rid", inner[0]}, {"items", {{level[4][0], "Submenu"}}}}), ok(nullptr));
  // Every command that hands the bar to the toolkit checks the whole tree again, so all three
  // refuse it now.
  for (const char* command : {"set_as_window_menu", "set_as_app_menu", "popup"})
    EXPECT_EQ(menu(command, {{"rid", bar[0]}}), err(too_many)) << command;
  // Only the earlier successful set_as_window_menu reached the toolkit.
  EXPECT_EQ(toolkit_->window_menus.size(), 1u);

  // One call with more items than a menu holds is refused as it stands.
  json many = json::array();
  // 10001 copies of one leaf, one past kMaxMenuItems; items given in the options of "new" are
  // checked as an append would be.
  for (int c = 0; c < 10001; ++c) many.push_back({leaf[0], "MenuItem"});
  EXPECT_EQ(menu("new", {{"kind", "Menu"}, {"options", {{"items", many}}}}), err(too_many));
}

// 32 submenus nest, each holding the one before, the innermost holding a MenuItem. Putting that
// chain into a Menu makes 33 levels, the menu itself counting as the first, so it is refused.
TEST_F(MenuModule, SubmenusNestAtMost32LevelsDeep) {
  json below = make("MenuItem");
  std::string kind = "MenuItem";
  json menu_rid;
  for (int level = 1; level <= 32; ++level) {
    json sub = make("Submenu");
    // Each append passes, as the submenu receiving it is at most 32 levels counted from itself.
    ASSERT_EQ(menu("append", {{"rid", sub[0]}, {"items", {{below[0], kind}}}}), ok(nullptr))
        << level;
    below = sub;
    kind = "Submenu";
  }
  json deeper = make("Menu");
  EXPECT_EQ(menu("append", {{"rid", deeper[0]}, {"items", {{below[0], "Submenu"}}}}),
            err("a menu may be at most 32 levels deep"));
}

// A separate FakeApp carries a configured product name, which becomes the app name used by About
// and by the default menu's first title.
TEST_F(MenuModule, PredefinedItemsAndTheDefaultMenu) {
  desk::EmbeddedContext context;
  context.configuration.product_name = "Tarnwick";
  shell_test::FakeApp app(std::move(context));
  // The item is given as an object keyed by its name rather than a plain name; with no text given,
  // its text is "About " plus the product name.
  auto about = shell_test::run(module_, app, "new", {{"kind", "Predefined"}, {"options", {{"item", {{"About", nullptr}}}}}});
  ASSERT_TRUE(about.ok);
  EXPECT_EQ(shell_test::run(module_, app, "text", {{"rid", about.value[0]}}), ok("About Tarnwick"));
  // "select_all" parses to SelectAll, whose shell text is "Select All".
  auto select = make("Predefined", {{"item", "select_all"}});
  EXPECT_EQ(menu("text", {{"rid", select[0]}}), ok("Select All"));

  auto made = shell_test::run(module_, app, "create_default", json::object());
  ASSERT_TRUE(made.ok);
  auto top = menu("items", {{"rid", made.value[0]}, {"kind", "Menu"}});
  ASSERT_TRUE(top.ok);
  std::vector<std::string> titles;
  for (const json& sub : top.value) titles.push_back(menu("text", {{"rid", sub[0]}}).value);
  EXPECT_EQ(titles, (std::vector<std::string>{"Tarnwick", "Edit", "Window"}));
  auto edit = menu("items", {{"rid", top.value[1][0]}});
  std::vector<std::string> texts;
  for (const json& entry : edit.value) texts.push_back(menu("text", {{"rid", entry[0]}}).value);
  // The empty text is the separator between Redo and Cut.
  EXPECT_EQ(texts, (std::vector<std::string>{"Undo", "Redo", "", "Cut", "Copy", "Paste", "Select All"}));
}

}  // namespace
