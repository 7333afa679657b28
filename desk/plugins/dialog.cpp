/*
 * Reads the dialog commands' arguments into requests, with size limits on every text. It registers
 * three commands that hand a request to a DialogBackend and answer the call from the backend's
 * callback. Each handler validates first, then takes a per-window slot from one OpenDialogs shared
 * by all three commands, so a window shows at most one dialog of any kind. The slot goes back when
 * the callback runs or when the last copy of the callback is destroyed.
 */
#include "desk/plugins/dialog.h"

#include <set>

#include <nlohmann/json.hpp>

#include "desk/app.h"
#include "desk/plugins/reply.h"

namespace desk::plugins {

using nlohmann::json;

namespace {

// An absent or null key leaves out as it was and succeeds, which lets callers preset a default;
// only a value that is not text fails.
bool optional_text(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::string long_text(const std::string& what) {
  return "a dialog's " + what + " may be at most " + std::to_string(kMaxDialogText) + " bytes";
}

// The windows that show a dialog now. A slot is held from the call until
// its dialog answers, or until the dialog goes without an answer (the
// backend then drops the reply, and the slot with it). Main thread.
class OpenDialogs {
 public:
  // Owns one window's entry in the shared set and removes it at most once.
  class Slot {
   public:
    Slot(std::shared_ptr<std::set<std::string>> open, std::string window)
        : open_(std::move(open)), window_(std::move(window)) {}
    ~Slot() { release(); }
    // held_ makes release idempotent. After the callback releases the slot, a new dialog may take
    // the same window, and the later destructor must not erase that new entry.
    void release() {
      if (held_) open_->erase(window_);
      held_ = false;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    // Shared with OpenDialogs, so a slot still held by a pending callback keeps the set alive.
    std::shared_ptr<std::set<std::string>> open_;
    std::string window_;
    bool held_ = true;
  };

  // A slot for `window`, or none with `error` set while one is held.
  std::shared_ptr<Slot> take(const std::string& window, std::string& error) {
    // insert reports false when the window is already in the set; this is the
    // one-dialog-per-window check.
    if (!open_->insert(window).second) {
      error = "a dialog is already open in window " + window;
      return nullptr;
    }
    return std::make_shared<Slot>(open_, window);
  }

 private:
  std::shared_ptr<std::set<std::string>> open_ = std::make_shared<std::set<std::string>>();
};

// The preset sets by name, with the label a dismissed dialog stands for.
bool preset(const std::string& name, std::vector<std::string>& buttons, std::size_t& dismissed) {
  // For Ok, dismissed is 0; for YesNoCancel it is 2, the index of "Cancel".
  if (name == "Ok") buttons = {"Ok"}, dismissed = 0;
  else if (name == "OkCancel") buttons = {"Ok", "Cancel"}, dismissed = 1;
  else if (name == "YesNo") buttons = {"Yes", "No"}, dismissed = 1;
  else if (name == "YesNoCancel") buttons = {"Yes", "No", "Cancel"}, dismissed = 2;
  else return false;
  return true;
}

// The message's fields; the buttons' labels are checked by the caller.
bool read_message_fields(const Call& call, MessageRequest& out, std::string& error) {
  if (!call.decode("message", out.message, error)) return false;
  const json& args = call.args();
  auto bad = [&](const char* key, const char* reason) {
    error = invalid_args_text(call.command(), key, reason);
    return false;
  };
  // Lengths are compared with size(), so they count bytes.
  if (out.message.size() > kMaxDialogText) {
    error = long_text("message");
    return false;
  }
  if (!optional_text(args, "title", out.title)) return bad("title", "expected a text");
  if (out.title.size() > kMaxDialogText) {
    error = long_text("title");
    return false;
  }
  // Stays "info" when kind is absent or null, since optional_text then leaves it untouched.
  std::string kind = "info";
  if (!optional_text(args, "kind", kind)) return bad("kind", "expected a text");
  if (kind == "info") out.kind = MessageRequest::Kind::Info;
  else if (kind == "warning") out.kind = MessageRequest::Kind::Warning;
  else if (kind == "error") out.kind = MessageRequest::Kind::Error;
  else return bad("kind", "expected one of info, warning, error");

  out.buttons = {"Ok"};
  out.dismissed = 0;
  auto buttons = args.find("buttons");
  if (buttons == args.end() || buttons->is_null()) return true;
  if (buttons->is_string()) {
    if (!preset(buttons->get<std::string>(), out.buttons, out.dismissed))
      return bad("buttons", "expected Ok, OkCancel, YesNo, YesNoCancel or labels");
    return true;
  }
  // {"OkCancel": ["Save", "Discard"]}: a preset set with the page's labels;
  // {"Ok": "Fine"} for the one-button set; a plain list of labels, the last
  // being the one a dismissed dialog stands for.
  if (buttons->is_object() && buttons->size() == 1) {
    auto only = buttons->begin();
    const std::string name = only.key();
    const json& labels = only.value();
    std::vector<std::string> defaults;
    // Only the count of the preset's defaults is used, while the preset's dismissed index applies
    // to the page's labels. For example, {"YesNoCancel": ["Save", "Discard", "Back"]} gives those
    // three buttons with dismissed 2, so a dismissal answers "Back".
    if (!preset(name, defaults, out.dismissed))
      return bad("buttons", "expected Ok, OkCancel, YesNo, YesNoCancel or labels");
    std::vector<std::string> given;
    if (labels.is_string()) given.push_back(labels.get<std::string>());
    else if (labels.is_array())
      for (const json& l : labels) {
        if (!l.is_string()) return bad("buttons", "labels must be texts");
        given.push_back(l.get<std::string>());
      }
    // A labels value that is neither a text nor a list leaves given empty and fails here, since
    // every preset has at least one button.
    if (given.size() != defaults.size())
      return bad("buttons", "the number of labels does not fit the button set");
    out.buttons = std::move(given);
    return true;
  }
  // Accepts a list of one to eight labels; an empty list or a longer one falls through to the
  // error below.
  if (buttons->is_array() && !buttons->empty() && buttons->size() <= 8) {
    out.buttons.clear();
    for (const json& l : *buttons) {
      if (!l.is_string()) return bad("buttons", "labels must be texts");
      out.buttons.push_back(l.get<std::string>());
    }
    // ["Save", "Discard", "Later"] gives dismissed 2, so a dismissal answers "Later".
    out.dismissed = out.buttons.size() - 1;
    return true;
  }
  return bad("buttons", "expected Ok, OkCancel, YesNo, YesNoCancel or labels");
}

}  // namespace

// Label lengths are checked here, once, for whichever of the three button forms set them.
bool read_message_request(const Call& call, MessageRequest& out, std::string& error) {
  if (!read_message_fields(call, out, error)) return false;
  for (const std::string& label : out.buttons)
    if (label.size() > kMaxDialogText) {
      error = long_text("button label");
      return false;
    }
  return true;
}

bool read_file_request(const Call& call, bool save, FileRequest& out, std::string& error) {
  // Set first so the request records save even when options are absent and the function returns
  // early.
  out.save = save;
  const json& args = call.args();
  auto bad = [&](const char* reason) {
    error = invalid_args_text(call.command(), "options", reason);
    return false;
  };
  auto options_it = args.find("options");
  if (options_it == args.end() || options_it->is_null()) return true;
  const json& options = *options_it;
  if (!options.is_object()) return bad("expected an object");
  auto too_long = [&](const char* what) {
    error = long_text(what);
    return false;
  };
  if (!optional_text(options, "title", out.title)) return bad("`title` must be a text");
  if (out.title.size() > kMaxDialogText) return too_long("title");
  std::string path;
  if (!optional_text(options, "defaultPath", path)) return bad("`defaultPath` must be a text");
  if (path.size() > kMaxDialogText) return too_long("default path");
  // An empty default path is treated the same as none.
  if (!path.empty()) out.default_path = path;
  // Each key is paired with the member it sets, so both booleans share one check.
  for (auto [key, flag] : {std::pair{"multiple", &out.multiple}, {"directory", &out.directory}}) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) continue;
    if (!it->is_boolean()) return bad("`multiple` and `directory` must be booleans");
    *flag = it->get<bool>();
  }
  // Save requests never carry multiple or directory, whatever the options held.
  if (save && (out.multiple || out.directory)) out.multiple = out.directory = false;
  if (auto filters = options.find("filters"); filters != options.end() && !filters->is_null()) {
    if (!filters->is_array()) return bad("`filters` must be a list");
    if (filters->size() > kMaxDialogFilters) {
      error = "a file dialog may have at most " + std::to_string(kMaxDialogFilters) + " filters";
      return false;
    }
    for (const json& f : *filters) {
      FileFilter filter;
      // A filter without a name is allowed and keeps an empty name; only extensions are required,
      // as a list of texts.
      if (!f.is_object() || !optional_text(f, "name", filter.name))
        return bad("a filter is a `name` and `extensions`");
      if (filter.name.size() > kMaxDialogText) return too_long("filter name");
      auto extensions = f.find("extensions");
      if (extensions == f.end() || !extensions->is_array())
        return bad("a filter is a `name` and `extensions`");
      for (const json& e : *extensions) {
        if (!e.is_string()) return bad("extensions must be texts");
        filter.extensions.push_back(e.get<std::string>());
        if (filter.extensions.back().size() > kMaxDialogText) return too_long("extension");
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return true;
}

Plugin dialog_plugin(std::shared_ptr<DialogBackend> backend) {
  Plugin plugin{"dialog", {}};
  // One OpenDialogs for all three commands, so a message and a file dialog cannot overlap in one
  // window.
  auto open = std::make_shared<OpenDialogs>();
  plugin.commands["message"] = [backend, open](App& app, Call call) {
    MessageRequest request;
    std::string error;
    // Arguments are checked before a slot is taken, so a rejected call never holds its window.
    if (!read_message_request(call, request, error)) return call.reject(error);
    auto slot = open->take(call.source().window_label, error);
    if (!slot) return call.reject(error);
    // Copied out before the request is moved to the backend, for the callback to use.
    std::vector<std::string> labels = request.buttons;
    std::size_t dismissed = request.dismissed;
    // std::function needs a copyable callable, so the callback shares the Call through a
    // shared_ptr and answers it later.
    auto moved = std::make_shared<Call>(std::move(call));
    backend->message(app, moved->source().window_label, std::move(request),
                     [moved, labels, dismissed, slot](std::size_t chosen) {
                       // Released before answering, so the window is free by the time the page
                       // gets its answer.
                       slot->release();
                       // An index outside the labels answers with the dismissed label; for
                       // OkCancel, chosen 5 gives "Cancel".
                       answer(*moved, json(labels[chosen < labels.size() ? chosen : dismissed]));
                     });
  };
  for (bool save : {false, true}) {
    plugin.commands[save ? "save" : "open"] = [backend, open, save](App& app, Call call) {
      FileRequest request;
      std::string error;
      if (!read_file_request(call, save, request, error)) return call.reject(error);
      auto slot = open->take(call.source().window_label, error);
      if (!slot) return call.reject(error);
      // Copied before the move, since the answer's shape depends on it.
      bool many = request.multiple;
      auto moved = std::make_shared<Call>(std::move(call));
      backend->pick(app, moved->source().window_label, std::move(request),
                    [moved, many, slot](std::optional<std::vector<std::string>> paths) {
                      slot->release();
                      // No result and an empty list both answer null.
                      if (!paths || paths->empty()) return answer(*moved, json(nullptr));
                      // With multiple, the answer is the whole list; otherwise it is only the
                      // first path, as a single text.
                      if (many) return answer(*moved, json(*paths));
                      answer(*moved, json(paths->front()));
                    });
    };
  }
  return plugin;
}

}  // namespace desk::plugins
