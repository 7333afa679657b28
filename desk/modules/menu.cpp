/*
 * Implements the menu module: page commands that build menu nodes, keep them in a ResourceTable
 * under rids, arrange them into trees, read and change their properties, and show them through a
 * MenuToolkit. MenuCommands holds the table and the toolkit. Each command looks nodes up by rid,
 * checks the kind the caller states, validates its arguments and answers with resolve or reject.
 * Commands that change a stored node call toolkit changed(). Inserts are checked by reaches so no
 * menu ends up inside itself, and trees are checked by menu_within_bounds against kMaxMenuItems
 * and kMaxMenuLevels. Free functions parse kind, predefined and accelerator names, build default
 * and native menus, and activate an item.
 */
#include "desk/modules/menu.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "desk/app.h"
#include "desk/call.h"
#include "desk/modules/image.h"

namespace desk::plugins {

namespace {

using json = nlohmann::json;

// Maps each MenuKind to the name pages use for it; kind_name and parse_menu_kind search it in both
// directions, so a kind missing here has no name and cannot be parsed.
constexpr std::array<std::pair<MenuKind, std::string_view>, 6> kKinds = {{
    {MenuKind::Menu, "Menu"},
    {MenuKind::Submenu, "Submenu"},
    {MenuKind::MenuItem, "MenuItem"},
    {MenuKind::Predefined, "Predefined"},
    {MenuKind::Check, "Check"},
    {MenuKind::Icon, "Icon"},
}};

// Ties a predefined item to the name a page gives it, which is matched after folding, and to its
// default label; Separator's label is empty.
struct PredefinedName {
  Predefined item;
  std::string_view name;
  std::string_view text;
};
// Searched linearly by parse_predefined and predefined_text; predefined_text returns About's label
// without looking here.
constexpr std::array<PredefinedName, 18> kPredefined = {{
    {Predefined::Separator, "Separator", ""},
    {Predefined::Copy, "Copy", "Copy"},
    {Predefined::Cut, "Cut", "Cut"},
    {Predefined::Paste, "Paste", "Paste"},
    {Predefined::SelectAll, "SelectAll", "Select All"},
    {Predefined::Undo, "Undo", "Undo"},
    {Predefined::Redo, "Redo", "Redo"},
    {Predefined::Minimize, "Minimize", "Minimize"},
    {Predefined::Maximize, "Maximize", "Maximize"},
    {Predefined::Fullscreen, "Fullscreen", "Toggle Full Screen"},
    {Predefined::Hide, "Hide", "Hide"},
    {Predefined::HideOthers, "HideOthers", "Hide Others"},
    {Predefined::ShowAll, "ShowAll", "Show All"},
    {Predefined::CloseWindow, "CloseWindow", "Close Window"},
    {Predefined::Quit, "Quit", "Quit"},
    {Predefined::About, "About", "About"},
    {Predefined::Services, "Services", "Services"},
    {Predefined::BringAllToFront, "BringAllToFront", "Bring All to Front"},
}};

// Normalizes a name for loose matching by dropping underscores, spaces and hyphens and
// lower-casing the rest, so "Select_All", "select all" and "SELECT-ALL" all become "selectall".
std::string folded(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '_' && c != ' ' && c != '-')
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// The toolkit's key names for the keys an accelerator may name in words or
// as punctuation.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kKeys = {{
    {"space", "space"},        {"tab", "Tab"},           {"enter", "Return"},
    {"return", "Return"},      {"escape", "Escape"},     {"esc", "Escape"},
    {"backspace", "BackSpace"}, {"delete", "Delete"},    {"del", "Delete"},
    {"insert", "Insert"},      {"home", "Home"},         {"end", "End"},
    {"pageup", "Page_Up"},     {"pagedown", "Page_Down"}, {"up", "Up"},
    {"down", "Down"},          {"left", "Left"},         {"right", "Right"},
    {"arrowup", "Up"},         {"arrowdown", "Down"},    {"arrowleft", "Left"},
    {"arrowright", "Right"},   {"plus", "plus"},         {"minus", "minus"},
    {"comma", "comma"},        {"period", "period"},     {"-", "minus"},
    {"=", "equal"},            {",", "comma"},           {".", "period"},
    {"/", "slash"},            {";", "semicolon"},       {"'", "apostrophe"},
    {"[", "bracketleft"},      {"]", "bracketright"},    {"\\", "backslash"},
    {"`", "grave"},            {"printscreen", "Print"},
}};

// Strips only space characters, not tabs, from both ends; applied to each accelerator part so
// "Ctrl + S" parses like "Ctrl+S".
std::string trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

// Names a node to the page as [rid, id, kind], the shape that items, get and remove_at answer
// with.
json triple(const MenuNode& node) { return json::array({node.rid, node.id, node.kind()}); }

// Declared ahead because its definition sits below MenuNode::contains; items uses it to refuse
// loops.
bool reaches(std::vector<const MenuNode*> from, const MenuNode& target);

// Registers every menu command and resolves their rids. The command lambdas capture this, so the
// object must outlive them, which menu_module arranges.
class MenuCommands {
 public:
  MenuCommands(std::shared_ptr<ResourceTable> table, std::shared_ptr<MenuToolkit> toolkit)
      : table_(std::move(table)), toolkit_(std::move(toolkit)) {}

  // The node under `rid`, which must be of the `kind` given (when given).
  std::shared_ptr<MenuNode> node(const Call& call, std::string& error) const {
    Rid rid = 0;
    if (!decode_rid(call, "rid", rid, error)) return nullptr;
    auto found = table_->get<MenuNode>(rid, "a menu or menu item", error);
    if (!found) return nullptr;
    // The optional kind is checked in two steps. It must first be a known kind name, and then it
    // must equal the stored node's kind, so naming the wrong kind is refused rather than acted on.
    if (auto kind = call.args().find("kind"); kind != call.args().end() && !kind->is_null()) {
      if (!kind->is_string() || !parse_menu_kind(kind->get<std::string>())) {
        error = invalid_args_text(call.command(), "kind", "expected one of Menu, Submenu, "
                                                          "MenuItem, Predefined, Check, Icon");
        return nullptr;
      }
      if (kind->get<std::string>() != found->kind()) {
        error = wrong_kind_text(rid, found->kind(), kind->get<std::string>());
        return nullptr;
      }
    }
    return found;
  }

  // A menu or submenu under `rid`.
  std::shared_ptr<MenuNode> container(const Call& call, std::string& error) const {
    auto found = node(call, error);
    // Only kinds that hold items pass; a MenuItem rid given to append is refused here before any
    // items are read.
    if (found && !found->has_items()) {
      error = "resource " + std::to_string(found->rid) + " is a " + std::string(found->kind()) +
              ", which holds no items";
      return nullptr;
    }
    return found;
  }

  // One `[rid, kind]` pair naming an item.
  std::shared_ptr<MenuNode> pair(const Call& call, std::string_view key, const json& value,
                                 std::string& error) const {
    // Accepts exactly a two-element array of an integer rid and a string kind. [5, "Check"] passes
    // this check, while [5] and ["5", "Check"] do not.
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_integer() ||
        !value[1].is_string()) {
      error = invalid_args_text(call.command(), key, "expected [rid, kind] for each item");
      return nullptr;
    }
    Rid rid = value[0].get<Rid>();
    auto found = table_->get<MenuNode>(rid, "a menu item", error);
    if (!found) return nullptr;
    // The kind the page states must equal the stored kind, so a rid that points at a different
    // kind is refused.
    if (value[1].get<std::string>() != found->kind()) {
      error = wrong_kind_text(rid, found->kind(), value[1].get<std::string>());
      return nullptr;
    }
    // A top-level Menu may never be nested; only a Submenu and the item kinds may appear inside a
    // container.
    if (found->menu_kind() == MenuKind::Menu) {
      error = "resource " + std::to_string(rid) + " is a Menu, which cannot be an item of another";
      return nullptr;
    }
    return found;
  }

  // The items under `key`: a list of pairs, or one pair. Each may go into
  // `into` without making the tree a loop.
  bool items(const Call& call, std::string_view key, const MenuNode* into,
             std::vector<std::shared_ptr<MenuNode>>& out, std::string& error) const {
    auto it = call.args().find(key);
    if (it == call.args().end()) {
      error = missing_key_text(call.command(), key);
      return false;
    }
    json list = *it;
    // A bare pair is wrapped into a one-element list, so [3, "MenuItem"] becomes [[3,
    // "MenuItem"]]. A list such as [[3, "MenuItem"], [4, "Check"]] is left as it is because its
    // first element is not an integer.
    if (list.is_array() && list.size() == 2 && list[0].is_number_integer()) list = json::array({list});
    if (!list.is_array()) {
      error = invalid_args_text(call.command(), key, "expected a list of [rid, kind]");
      return false;
    }
    // More than a menu may hold at all is refused before anything is looked up.
    if (list.size() > kMaxMenuItems) {
      error = "a menu may hold at most " + std::to_string(kMaxMenuItems) +
              " items counted along every path through its submenus";
      return false;
    }
    // Raw pointers used for the loop check, kept alive by the shared pointers in `out`. Items
    // already pushed stay in `out` when a later pair fails, so callers discard `out` on false.
    std::vector<const MenuNode*> added;
    for (const json& value : list) {
      auto item = pair(call, key, value, error);
      if (!item) return false;
      added.push_back(item.get());
      out.push_back(std::move(item));
    }
    // The insertion would make a loop when `into` is one of the new items or sits anywhere beneath
    // one of them, as when a submenu is appended to its own child.
    if (into && reaches(std::move(added), *into)) {
      error = "a menu cannot contain itself";
      return false;
    }
    return true;
  }

  // An absent or null key gives none and no error. A non-string gives none and sets `error`, so
  // callers must check `error` to tell the two apart.
  std::optional<std::string> optional_text(const Call& call, std::string_view key,
                                           const json& options, std::string& error) const {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) error = invalid_args_text(call.command(), key, "expected a string");
    else return it->get<std::string>();
    return std::nullopt;
  }

  bool apply_options(App& app, const Call& call, MenuNode& made, const json& options,
                     std::string& error) const {
    // Leaves `out` untouched when the key is absent or null, so a new node keeps its default
    // value.
    auto flag = [&](std::string_view key, bool& out) {
      auto it = options.find(key);
      if (it == options.end() || it->is_null()) return true;
      if (!it->is_boolean()) {
        error = invalid_args_text(call.command(), key, "expected a boolean");
        return false;
      }
      out = it->get<bool>();
      return true;
    };
    if (auto id = optional_text(call, "id", options, error)) made.id = *id;
    if (auto text = optional_text(call, "text", options, error)) made.text = *text;
    // Catches a non-string id or text, which optional_text records in `error` without stopping
    // this function.
    if (!error.empty() || !flag("enabled", made.enabled) || !flag("checked", made.checked))
      return false;
    if (auto accel = optional_text(call, "accelerator", options, error)) {
      Accelerator parsed;
      if (!parse_accelerator(*accel, parsed, error)) return false;
      made.accelerator = parsed;
    }
    // Catches a non-string accelerator, which optional_text reports only through `error`.
    if (!error.empty()) return false;
    if (auto icon = options.find("icon"); icon != options.end() && !icon->is_null()) {
      if (!icon->is_number_integer()) {
        error = invalid_args_text(call.command(), "icon", "expected the rid of an image");
        return false;
      }
      auto image = table_->get<ImageResource>(icon->get<Rid>(), "Image", error);
      if (!image) return false;
      made.icon = image->image;
    }
    // Negative ids are refused before the cast to unsigned; call.callback turns the id into the
    // page handler that activate later runs.
    if (auto handler = options.find("handler"); handler != options.end() && !handler->is_null()) {
      if (!handler->is_number_integer() || handler->get<std::int64_t>() < 0) {
        error = invalid_args_text(call.command(), "handler", "expected a callback id");
        return false;
      }
      made.handler = call.callback(handler->get<std::uint64_t>());
    }
    // A Predefined item needs `item`, given either as a name such as "select_all" or as a one-key
    // map whose key is the name. Anything else, including a missing key, is refused.
    if (made.menu_kind() == MenuKind::Predefined) {
      auto item = options.find("item");
      std::optional<Predefined> which;
      if (item != options.end() && item->is_string()) which = parse_predefined(item->get<std::string>());
      // {"About": metadata} names the item by its one key.
      if (item != options.end() && item->is_object() && item->size() == 1)
        which = parse_predefined(item->begin().key());
      if (!which) {
        error = invalid_args_text(call.command(), "item", "expected a predefined menu item");
        return false;
      }
      made.predefined = *which;
      // Text the caller gives wins; otherwise the default label is used, which for About includes
      // the product name.
      if (made.text.empty())
        made.text = predefined_text(*which, app.context().configuration.product_name);
    }
    // Nested items are read through a Call view over `options`, so items() finds "items" there and
    // its errors still name this command. Passing &made lets the loop check consider the new node.
    if (made.has_items() && options.contains("items")) {
      Call view(call.command(), options, call.source(), nullptr);
      if (!items(view, "items", &made, made.items, error)) return false;
    }
    return true;
  }

  void add(Plugin& plugin) {
    auto& c = plugin.commands;
    // Builds a node of the requested kind from `options`, stores it and answers [rid, id]. Nothing
    // enters the table until every option and, for containers, the bounds check have passed, so a
    // refused call leaves no resource behind.
    c["new"] = [this](App& app, Call call) {
      std::string error, kind_text;
      if (!call.decode("kind", kind_text, error)) return call.reject(error);
      std::optional<MenuKind> kind = parse_menu_kind(kind_text);
      if (!kind)
        return call.reject(invalid_args_text(
            call.command(), "kind",
            "expected one of Menu, Submenu, MenuItem, Predefined, Check, Icon"));
      json options = call.args().value("options", json::object());
      // value() hands back an explicit null as null, so null is turned into an empty map here.
      if (options.is_null()) options = json::object();
      if (!options.is_object())
        return call.reject(invalid_args_text(call.command(), "options", "expected a map"));
      auto made = std::make_shared<MenuNode>(*kind);
      if (!apply_options(app, call, *made, options, error) ||
          (made->has_items() && !menu_within_bounds(*made, error)))
        return call.reject(error);
      made->rid = table_->add(made);
      // The rid exists only after add, so an empty id defaults to the rid's decimal text; rid 42
      // gets id "42".
      if (made->id.empty()) made->id = std::to_string(made->rid);
      call.resolve(json::array({made->rid, made->id}));
    };
    c["create_default"] = [this](App& app, Call call) {
      // Each call registers a fresh default tree in the table; the answer names only the top menu.
      auto made = default_menu(*table_, app.context().configuration.product_name);
      call.resolve(json::array({made->rid, made->id}));
    };
    // Shared by append, prepend and insert. `front` inserts at index 0 and otherwise the items go
    // at the end; `at_position` replaces either choice with the `position` argument.
    auto add_items = [this](Call& call, bool front, bool at_position) {
      std::string error;
      auto menu = container(call, error);
      std::vector<std::shared_ptr<MenuNode>> adding;
      if (!menu || !items(call, "items", menu.get(), adding, error)) return call.reject(error);
      std::size_t at = front ? 0 : menu->items.size();
      if (at_position) {
        std::int64_t position = 0;
        if (!call.decode("position", position, error)) return call.reject(error);
        // A position equal to the item count is allowed and appends. With 3 items, position 3
        // inserts at the end and position 4 is refused.
        if (position < 0 || static_cast<std::uint64_t>(position) > menu->items.size())
          return call.reject("position " + std::to_string(position) +
                             " is outside the menu, which has " +
                             std::to_string(menu->items.size()) + " items");
        at = static_cast<std::size_t>(position);
      }
      // The items are inserted before the bounds check because that check walks the tree. On
      // failure exactly the inserted range is erased again, which restores the menu.
      auto first = menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at),
                                      adding.begin(), adding.end());
      if (!menu_within_bounds(*menu, error)) {
        menu->items.erase(first, first + static_cast<std::ptrdiff_t>(adding.size()));
        return call.reject(error);
      }
      toolkit_->changed();
      call.resolve(json(nullptr));
    };
    // add_items captures this, so these copies rely on the same lifetime as every other handler.
    c["append"] = [add_items](App&, Call call) { add_items(call, false, false); };
    c["prepend"] = [add_items](App&, Call call) { add_items(call, true, false); };
    c["insert"] = [add_items](App&, Call call) { add_items(call, false, true); };
    c["remove"] = [this](App&, Call call) {
      std::string error;
      auto menu = container(call, error);
      if (!menu) return call.reject(error);
      auto it = call.args().find("item");
      if (it == call.args().end())
        return call.reject(invalid_args_text(call.command(), "item",
                                             "command " + call.command() +
                                                 " missing required key item"));
      auto item = pair(call, "item", *it, error);
      if (!item) return call.reject(error);
      // std::find compares shared pointers, so only that very node is removed. It is removed once,
      // at its first occurrence among this menu's direct items, and never from inside submenus.
      auto found = std::find(menu->items.begin(), menu->items.end(), item);
      if (found == menu->items.end())
        return call.reject("resource " + std::to_string(item->rid) + " is not an item of menu " +
                           std::to_string(menu->rid));
      menu->items.erase(found);
      toolkit_->changed();
      call.resolve(json(nullptr));
    };
    c["remove_at"] = [this](App&, Call call) {
      std::string error;
      std::int64_t position = 0;
      auto menu = container(call, error);
      if (!menu || !call.decode("position", position, error)) return call.reject(error);
      // An out-of-range position is not an error: the call resolves null.
      if (position < 0 || static_cast<std::uint64_t>(position) >= menu->items.size())
        return call.resolve(json(nullptr));
      auto at = menu->items.begin() + static_cast<std::ptrdiff_t>(position);
      // The triple is taken before erase, which invalidates `at`.
      json removed = triple(**at);
      menu->items.erase(at);
      toolkit_->changed();
      call.resolve(removed);
    };
    c["items"] = [this](App&, Call call) {
      std::string error;
      auto menu = container(call, error);
      if (!menu) return call.reject(error);
      json out = json::array();
      // Only direct children are listed; the contents of a submenu need their own items call.
      for (const auto& item : menu->items) out.push_back(triple(*item));
      call.resolve(out);
    };
    c["get"] = [this](App&, Call call) {
      std::string error, id;
      auto menu = container(call, error);
      if (!menu || !call.decode("id", id, error)) return call.reject(error);
      // Searches only direct children and answers the first item whose id matches; any later
      // duplicate is not reached, and no match resolves null.
      for (const auto& item : menu->items)
        if (item->id == id) return call.resolve(triple(*item));
      call.resolve(json(nullptr));
    };
    // The window a menu is shown in: the `window` argument, or the caller's.
    auto window_arg = [](const Call& call, std::string& window, std::string& error) {
      // Defaults to the label of the window the call came from, so an absent or null argument
      // targets the caller's window.
      window = call.source().window_label;
      auto w = call.args().find("window");
      if (w == call.args().end() || w->is_null()) return true;
      if (!w->is_string()) {
        error = invalid_args_text(call.command(), "window", "expected a label");
        return false;
      }
      window = w->get<std::string>();
      return true;
    };
    c["popup"] = [this, window_arg](App&, Call call) {
      std::string error;
      auto menu = container(call, error);
      // Append checks only the container it changes, so a menu holding that container as a submenu
      // can grow past the bounds; showing a menu therefore rechecks its whole tree.
      if (!menu || !menu_within_bounds(*menu, error)) return call.reject(error);
      std::string window;
      if (!window_arg(call, window, error)) return call.reject(error);
      std::optional<std::pair<double, double>> at;
      if (auto a = call.args().find("at"); a != call.args().end() && !a->is_null()) {
        // {x, y}, or the same wrapped as {"Logical": {x, y}}.
        json point = *a;
        // Unwraps one level when the argument is a single-key map whose value is a map, so
        // {"Logical": {"x": 10, "y": 20}} becomes {"x": 10, "y": 20}. A plain {x, y} map has two
        // keys and is left alone.
        if (point.is_object() && point.size() == 1 && point.begin()->is_object())
          point = *point.begin();
        if (!point.is_object() || !point.value("x", json()).is_number() ||
            !point.value("y", json()).is_number())
          return call.reject(invalid_args_text(call.command(), "at", "expected {x, y}"));
        at = std::make_pair(point["x"].get<double>(), point["y"].get<double>());
      }
      // The toolkit reports failure through `error`, which becomes the rejection.
      if (!toolkit_->popup(menu, window, at, error)) return call.reject(error);
      call.resolve(json(nullptr));
    };
    c["set_as_app_menu"] = [this](App&, Call call) {
      std::string error;
      auto menu = container(call, error);
      if (!menu || !menu_within_bounds(*menu, error)) return call.reject(error);
      // set_app_menu returns no failure, so the bounds check above is the only refusal.
      toolkit_->set_app_menu(menu);
      call.resolve(json(nullptr));
    };
    c["set_as_window_menu"] = [this, window_arg](App&, Call call) {
      std::string error;
      auto menu = container(call, error);
      if (!menu || !menu_within_bounds(*menu, error)) return call.reject(error);
      std::string window;
      if (!window_arg(call, window, error)) return call.reject(error);
      if (!toolkit_->set_window_menu(window, menu, error)) return call.reject(error);
      call.resolve(json(nullptr));
    };
    // These two name facilities of another desktop system.
    c["set_as_help_menu_for_nsapp"] = [](App&, Call call) { call.resolve(json(nullptr)); };
    // Both are answered with null without reading any arguments, so pages that call them do not
    // fail here.
    c["set_as_windows_menu_for_nsapp"] = [](App&, Call call) { call.resolve(json(nullptr)); };

    using Applies = bool (*)(MenuKind);
    // Looks up the node and checks that its kind has the property. On failure it rejects the call
    // itself and returns false, so callers only return and never answer twice.
    auto property = [this](Call& call, Applies applies, const char* what,
                           std::shared_ptr<MenuNode>& out) {
      std::string error;
      out = node(call, error);
      if (!out) {
        call.reject(error);
        return false;
      }
      if (!applies(out->menu_kind())) {
        call.reject("a " + std::string(out->kind()) + " has no " + what);
        out = nullptr;
        return false;
      }
      return true;
    };
    // Captureless lambdas stored as static function pointers, which the handlers use without
    // capturing them. Text applies to all kinds but Menu; enabled to all but Menu and Predefined;
    // checked only to Check; accelerator to MenuItem, Check and Icon; icon only to Icon.
    static constexpr Applies has_text = [](MenuKind k) { return k != MenuKind::Menu; };
    static constexpr Applies has_state = [](MenuKind k) {
      return k != MenuKind::Menu && k != MenuKind::Predefined;
    };
    static constexpr Applies has_check = [](MenuKind k) { return k == MenuKind::Check; };
    static constexpr Applies has_accelerator = [](MenuKind k) {
      return k == MenuKind::MenuItem || k == MenuKind::Check || k == MenuKind::Icon;
    };
    static constexpr Applies has_icon = [](MenuKind k) { return k == MenuKind::Icon; };

    // The three plain properties, one row each: the getter, the setter, the
    // setter's argument, the kinds that have it and the field it is.
    auto plain = [this, &c, property](const char* getter, const char* setter, const char* key,
                                       Applies applies, const char* what,
                                       auto MenuNode::*field) {
      // Answers the field's current value as JSON, such as a boolean for is_checked.
      c[getter] = [property, applies, what, field](App&, Call call) {
        std::shared_ptr<MenuNode> n;
        if (property(call, applies, what, n)) call.resolve(json((*n).*field));
      };
      c[setter] = [this, property, applies, what, key, field](App&, Call call) {
        std::shared_ptr<MenuNode> n;
        std::string error;
        // Decodes into a fresh value of the field's own type, so set_text expects a string and
        // set_enabled a boolean. The node changes only after both the kind check and the decode
        // succeed.
        std::remove_cvref_t<decltype(std::declval<MenuNode&>().*field)> value{};
        if (!property(call, applies, what, n)) return;
        if (!call.decode(key, value, error)) return call.reject(error);
        (*n).*field = std::move(value);
        toolkit_->changed();
        call.resolve(json(nullptr));
      };
    };
    // Each row yields a getter and a setter; the second row, for example, gives is_enabled and
    // set_enabled with argument "enabled", both refused for Menu and Predefined.
    plain("text", "set_text", "text", has_text, "text", &MenuNode::text);
    plain("is_enabled", "set_enabled", "enabled", has_state, "enabled state", &MenuNode::enabled);
    plain("is_checked", "set_checked", "checked", has_check, "checked state", &MenuNode::checked);
    c["set_accelerator"] = [this, property](App&, Call call) {
      std::shared_ptr<MenuNode> n;
      std::string error;
      if (!property(call, has_accelerator, "accelerator", n)) return;
      std::optional<Accelerator> accelerator;
      auto it = call.args().find("accelerator");
      // An absent or null accelerator clears it; an invalid one is refused before the node
      // changes.
      if (it != call.args().end() && !it->is_null()) {
        if (!it->is_string())
          return call.reject(invalid_args_text(call.command(), "accelerator", "expected a string"));
        Accelerator parsed;
        if (!parse_accelerator(it->get<std::string>(), parsed, error)) return call.reject(error);
        accelerator = parsed;
      }
      n->accelerator = accelerator;
      toolkit_->changed();
      call.resolve(json(nullptr));
    };
    c["set_icon"] = [this, property](App&, Call call) {
      std::shared_ptr<MenuNode> n;
      std::string error;
      if (!property(call, has_icon, "icon", n)) return;
      std::optional<RgbaImage> icon;
      auto it = call.args().find("icon");
      // An absent or null icon removes it; otherwise the rid must name an image in the table, and
      // that image value is stored in the node.
      if (it != call.args().end() && !it->is_null()) {
        if (!it->is_number_integer())
          return call.reject(invalid_args_text(call.command(), "icon", "expected the rid of an image"));
        auto image = table_->get<ImageResource>(it->get<Rid>(), "Image", error);
        if (!image) return call.reject(error);
        icon = image->image;
      }
      n->icon = std::move(icon);
      toolkit_->changed();
      call.resolve(json(nullptr));
    };
  }

 private:
  // Every rid given by a page is resolved here, and new nodes are added here.
  std::shared_ptr<ResourceTable> table_;
  // Told after each change to a stored node, and asked to show menus and to attach them to the app
  // or a window.
  std::shared_ptr<MenuToolkit> toolkit_;
};

}  // namespace

// Falls back to "Menu" for a value that is not in kKinds.
std::string_view kind_name(MenuKind kind) {
  for (const auto& [k, name] : kKinds)
    if (k == kind) return name;
  return "Menu";
}

// Uses an exact, case-sensitive match, so "Submenu" parses and "submenu" does not, unlike
// predefined names.
std::optional<MenuKind> parse_menu_kind(std::string_view name) {
  for (const auto& [k, text] : kKinds)
    if (text == name) return k;
  return std::nullopt;
}

// Folds both sides before comparing, so "select_all", "Select All" and "selectall" all give
// SelectAll.
std::optional<Predefined> parse_predefined(std::string_view name) {
  std::string wanted = folded(name);
  for (const PredefinedName& p : kPredefined)
    if (folded(p.name) == wanted) return p.item;
  return std::nullopt;
}

// About is labelled with the app name, giving "About Editor", or plain "About" when the name is
// empty. Other items take their table label, and an item missing from the table gets empty text.
std::string predefined_text(Predefined item, std::string_view app_name) {
  if (item == Predefined::About)
    return app_name.empty() ? std::string("About") : "About " + std::string(app_name);
  for (const PredefinedName& p : kPredefined)
    if (p.item == item) return std::string(p.text);
  return {};
}

// Splits on '+', reads every part but the last as a modifier and the last as the key, and stores
// the toolkit's key name. `out` is written only on success; on failure `error` quotes the text and
// gives the reason.
bool parse_accelerator(std::string_view text, Accelerator& out, std::string& error) {
  auto bad = [&](const std::string& why) {
    error = "invalid accelerator `" + std::string(text) + "`: " + why;
    return false;
  };
  std::vector<std::string> parts;
  std::size_t start = 0;
  // A '+' that is the last character and directly follows the previous separator is the key
  // itself: "Ctrl++" gives ["Ctrl", "+"] and a lone "+" gives ["+"]. In "Ctrl+" the trailing '+'
  // leaves an empty last part, which is refused as no key.
  while (true) {
    std::size_t plus = text.find('+', start);
    // "Ctrl++" names the plus key.
    if (plus == text.size() - 1 && plus == start) {
      parts.push_back("+");
      break;
    }
    parts.push_back(trimmed(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Accelerator parsed;
  // Modifiers are folded, so "CmdOrCtrl", "cmd_or_ctrl" and "Command Or Control" all set ctrl,
  // while "Cmd" alone sets super. A repeated modifier only sets the same flag again.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = folded(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "cmdorcontrol" ||
        m == "commandorctrl" || m == "ctrl" || m == "control")
      parsed.ctrl = true;
    else if (m == "shift")
      parsed.shift = true;
    else if (m == "alt" || m == "option" || m == "altgr")
      parsed.alt = true;
    else if (m == "cmd" || m == "command" || m == "super" || m == "meta")
      parsed.super = true;
    else
      return bad("unknown modifier `" + parts[i] + "`");
  }
  const std::string& key = parts.back();
  if (key.empty()) return bad("no key");
  // Single letters and digits are lower-cased, so "Ctrl+S" gives key "s".
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
    parsed.key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
  } else if (key == "+") {
    parsed.key = "plus";
  } else if ((key[0] == 'F' || key[0] == 'f') && key.size() <= 3 &&
             std::all_of(key.begin() + 1, key.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
             key.size() > 1 && std::stoi(key.substr(1)) >= 1 && std::stoi(key.substr(1)) <= 24) {
    // Function keys F1 to F24, in either case, become "F" plus their digits, so "f5" gives "F5".
    // "F25" fails the range test, then fails the name lookup, and is refused.
    parsed.key = "F" + key.substr(1);
  } else {
    // Single characters are looked up unfolded because folding would delete "-" and leave an empty
    // string; longer names are folded, so "Page Up" finds "pageup".
    std::string k = key.size() == 1 ? key : folded(key);
    auto found = std::find_if(kKeys.begin(), kKeys.end(), [&](const auto& e) { return e.first == k; });
    if (found == kKeys.end()) return bad("unknown key `" + key + "`");
    parsed.key = std::string(found->second);
  }
  out = parsed;
  return true;
}

// Also true when `other` is this node itself, because reaches tests its starting nodes too.
bool MenuNode::contains(const MenuNode& other) const { return reaches({this}, other); }

namespace {

// True when `target` is one of `from` or lies anywhere below one of them;
// each node is looked at once, however many paths lead to it.
bool reaches(std::vector<const MenuNode*> from, const MenuNode& target) {
  // Seeding `seen` with the starting nodes means each node is pushed at most once, so a shared
  // submenu is not walked twice and a loop cannot keep the walk going.
  std::unordered_set<const MenuNode*> seen(from.begin(), from.end());
  std::vector<const MenuNode*> left = std::move(from);
  while (!left.empty()) {
    const MenuNode* node = left.back();
    left.pop_back();
    if (node == &target) return true;
    for (const auto& item : node->items)
      if (seen.insert(item.get()).second) left.push_back(item.get());
  }
  return false;
}

// What a node expands to below it, once known.
struct Expanse {
  // Items counted along every path, each item once for itself plus everything beneath it.
  std::uint64_t items = 0;
  // Depth of this node's subtree, counting the node itself as 1.
  std::size_t levels = 0;
};

// Walks `node`, reached at level `level`, remembering each node's expanse;
// false as soon as a bound is passed. The walk goes no deeper than the
// bound, so a long chain of submenus costs no deep recursion.
bool expanse(const MenuNode& node, std::size_t level,
             std::unordered_map<const MenuNode*, Expanse>& known, Expanse& out,
             std::string& error) {
  auto too_many = [&] {
    error = "a menu may hold at most " + std::to_string(kMaxMenuItems) +
            " items counted along every path through its submenus";
    return false;
  };
  auto too_deep = [&] {
    error = "a menu may be at most " + std::to_string(kMaxMenuLevels) + " levels deep";
    return false;
  };
  // A node already walked reuses its expanse, but its depth depends on where it is reached now.
  // Reached at level 2 with levels 3, it ends at level 4, and that is what is checked.
  if (auto it = known.find(&node); it != known.end()) {
    if (level + it->second.levels - 1 > kMaxMenuLevels) return too_deep();
    out = it->second;
    return true;
  }
  // Checked before any recursion, so the recursion depth never exceeds kMaxMenuLevels plus one,
  // and a loop in the tree ends here as too deep.
  if (level > kMaxMenuLevels) return too_deep();
  Expanse mine{0, 1};
  // Each item counts once for itself plus everything under it. A submenu of 5 items placed twice
  // in one menu therefore adds 6 each time, 12 in total.
  for (const auto& item : node.items) {
    mine.items += 1;
    if (item->has_items()) {
      Expanse below;
      if (!expanse(*item, level + 1, known, below, error)) return false;
      mine.items += below.items;
      mine.levels = std::max(mine.levels, below.levels + 1);
    }
    // Checked after each item, so an oversized tree stops early rather than being walked in full.
    if (mine.items > kMaxMenuItems) return too_many();
  }
  // Stored only after a full, successful walk, so a node still being walked is never found in
  // `known`.
  known.emplace(&node, mine);
  out = mine;
  return true;
}

}  // namespace

// Walks the whole tree from `menu` at level 1 with a fresh memo; the totals are dropped, and only
// pass or fail plus `error` remain.
bool menu_within_bounds(const MenuNode& menu, std::string& error) {
  std::unordered_map<const MenuNode*, Expanse> known;
  Expanse all;
  return expanse(menu, 1, known, all, error);
}

// Toggles a Check item before its handler runs, so the handler sees the new state. A native
// handler takes precedence, and the page handler runs only when there is none, receiving the
// item's id. The result tells the caller whether the item's state changed.
bool activate(App& app, MenuNode& item) {
  bool changed = false;
  if (item.menu_kind() == MenuKind::Check) {
    item.checked = !item.checked;
    changed = true;
  }
  if (item.native_handler) item.native_handler(app, item.id);
  else if (item.handler) app.run_page_callback(*item.handler, json(item.id));
  return changed;
}

// Builds a MenuItem whose activation runs C++ code instead of a page callback; this function
// enters it in no resource table.
std::shared_ptr<MenuNode> native_item(std::string id, std::string text,
                                      NativeMenuHandler on_activate) {
  auto node = std::make_shared<MenuNode>(MenuKind::MenuItem);
  node->id = std::move(id);
  node->text = std::move(text);
  node->native_handler = std::move(on_activate);
  return node;
}

// A Predefined separator, which is likewise not entered in any table here.
std::shared_ptr<MenuNode> native_separator() {
  auto node = std::make_shared<MenuNode>(MenuKind::Predefined);
  node->predefined = Predefined::Separator;
  return node;
}

// A top-level Menu over the given items; no loop or bounds check is made here.
std::shared_ptr<MenuNode> native_menu(std::vector<std::shared_ptr<MenuNode>> items) {
  auto node = std::make_shared<MenuNode>(MenuKind::Menu);
  node->items = std::move(items);
  return node;
}

// Builds the standard menu of three submenus of predefined items and enters every node in `table`.
// keep runs on each item before its submenu and on the top menu last, so children get lower rids
// than their parents, and each id defaults to its rid text.
std::shared_ptr<MenuNode> default_menu(ResourceTable& table, std::string_view app_name) {
  auto keep = [&](std::shared_ptr<MenuNode> node) {
    node->rid = table.add(node);
    if (node->id.empty()) node->id = std::to_string(node->rid);
    return node;
  };
  auto predefined = [&](Predefined which) {
    auto node = std::make_shared<MenuNode>(MenuKind::Predefined);
    node->predefined = which;
    node->text = predefined_text(which, app_name);
    return keep(node);
  };
  auto submenu = [&](std::string text, std::initializer_list<Predefined> items) {
    auto node = std::make_shared<MenuNode>(MenuKind::Submenu);
    node->text = std::move(text);
    for (Predefined p : items) node->items.push_back(predefined(p));
    return keep(node);
  };
  auto menu = std::make_shared<MenuNode>(MenuKind::Menu);
  // The first submenu takes the product name as its title, or "Application" when the name is
  // empty.
  menu->items.push_back(submenu(app_name.empty() ? "Application" : std::string(app_name),
                                {Predefined::About, Predefined::Separator, Predefined::Quit}));
  menu->items.push_back(submenu("Edit", {Predefined::Undo, Predefined::Redo, Predefined::Separator,
                                         Predefined::Cut, Predefined::Copy, Predefined::Paste,
                                         Predefined::SelectAll}));
  menu->items.push_back(submenu("Window", {Predefined::Minimize, Predefined::Maximize,
                                           Predefined::Separator, Predefined::CloseWindow}));
  return keep(menu);
}

// Builds the menu plug-in: it registers the commands, then wraps each handler so the handler holds
// a shared pointer to the MenuCommands object.
Plugin menu_module(std::shared_ptr<ResourceTable> table, std::shared_ptr<MenuToolkit> toolkit) {
  Plugin plugin{"menu", {}};
  auto commands = std::make_shared<MenuCommands>(std::move(table), std::move(toolkit));
  commands->add(plugin);
  // The handlers point into `commands`; the plug-in keeps it alive with them.
  for (auto& [name, handler] : plugin.commands)
    handler = [commands, inner = std::move(handler)](App& app, Call call) {
      inner(app, std::move(call));
    };
  return plugin;
}

}  // namespace desk::plugins
