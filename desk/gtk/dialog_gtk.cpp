#include "desk/gtk/dialog_gtk.h"

#include <gtk/gtk.h>

#include <filesystem>

#include "desk/gtk/callback_guard.h"
#include "desk/gtk/shell.h"

namespace desk::gtk {

namespace {

using desk::plugins::FileRequest;
using desk::plugins::MessageRequest;

GtkWindow* parent_of(App& app, const std::string& label) {
  auto* shell = dynamic_cast<Shell*>(&app);
  return shell ? shell->toplevel(label) : nullptr;
}

// What a dialog's response is reported to. It goes with the dialog: a
// dialog destroyed without a response (its window went) drops it, and the
// page's call is then rejected by the call itself.
template <typename Done>
struct Pending {
  Done done;
  bool answered = false;
};

template <typename Done>
void connect_response(GtkWidget* dialog, Done done,
                      void (*on_response)(GtkDialog*, gint, gpointer)) {
  auto* pending = new Pending<Done>{std::move(done)};
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), pending,
                        [](gpointer data, GClosure*) { delete static_cast<Pending<Done>*>(data); },
                        GConnectFlags(0));
}

using MessageDone = std::function<void(std::size_t)>;
using PickDone = std::function<void(std::optional<std::vector<std::string>>)>;

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending<MessageDone>*>(data);
  guard("a message dialog's answer", [&] {
    if (pending->answered) return;
    pending->answered = true;
    std::size_t chosen = response >= 0 ? static_cast<std::size_t>(response) : SIZE_MAX;
    pending->done(chosen);
  });
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// One open file chooser: the toolkit's native one (a portal's or the
// desktop's where there is one, else GTK's own dialog). It owns its
// reference to the chooser and goes when the chooser answers, or unanswered
// when the window it belongs to goes (the page's call is then rejected by
// the call itself).
struct NativePick {
  GtkFileChooserNative* native;
  PickDone done;
  GtkWindow* parent = nullptr;
  gulong response_handler = 0;
  gulong parent_handler = 0;

  ~NativePick() {
    if (parent_handler) g_signal_handler_disconnect(parent, parent_handler);
    g_signal_handler_disconnect(native, response_handler);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
    g_object_unref(native);
  }

  static void on_response(GtkNativeDialog*, gint response, gpointer data) {
    auto* pick = static_cast<NativePick*>(data);
    guard("a file dialog's answer", [&] {
      if (response != GTK_RESPONSE_ACCEPT) return pick->done(std::nullopt);
      std::vector<std::string> paths;
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(pick->native));
      for (GSList* f = files; f; f = f->next) {
        paths.emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
      pick->done(std::move(paths));
    });
    delete pick;
  }

  static void on_parent_destroyed(GtkWidget*, gpointer data) {
    auto* pick = static_cast<NativePick*>(data);
    pick->parent_handler = 0;  // the window is going: nothing to disconnect
    delete pick;
  }
};

// A default path as the chooser takes it: a relative one is a name in the
// user's home directory, not in whatever directory the program runs in.
std::filesystem::path chooser_path(const std::string& text) {
  std::filesystem::path path = text;
  if (path.is_relative()) path = std::filesystem::path(g_get_home_dir()) / path;
  return path;
}

class GtkDialogs final : public desk::plugins::DialogBackend {
 public:
  void message(App& app, const std::string& window_label, MessageRequest request,
               std::function<void(std::size_t)> done) override {
    GtkMessageType type = request.kind == MessageRequest::Kind::Error     ? GTK_MESSAGE_ERROR
                          : request.kind == MessageRequest::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                          : GTK_MESSAGE_INFO;
    GtkWindow* parent = parent_of(app, window_label);
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_NONE, "%s", request.message.c_str());
    if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    for (std::size_t i = 0; i < request.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[i].c_str(), static_cast<gint>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    // A dialog closed without a choice answers with the set's dismiss
    // button (the page is told which by the logic).
    std::size_t dismissed = request.dismissed;
    connect_response(
        dialog,
        MessageDone([done = std::move(done), dismissed](std::size_t chosen) {
          done(chosen == SIZE_MAX ? dismissed : chosen);
        }),
        on_message_response);
    gtk_widget_show(dialog);
  }

  void pick(App& app, const std::string& window_label, FileRequest request,
            PickDone done) override {
    GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = !request.title.empty() ? request.title
                        : request.save         ? "Save"
                        : request.directory    ? "Select folder"
                                               : "Open";
    GtkWindow* parent = parent_of(app, window_label);
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.c_str(), parent, action,
        request.save ? "_Save" : request.directory ? "_Select" : "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple && !request.save);
    if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const desk::plugins::FileFilter& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      std::string name = f.name;
      for (const std::string& ext : f.extensions) {
        std::string pattern = ext == "*" ? "*" : "*." + ext;
        // Extensions match in any case.
        std::string folded;
        for (char c : pattern) {
          bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
          if (letter) {
            folded += '[';
            folded += static_cast<char>(g_ascii_tolower(c));
            folded += static_cast<char>(g_ascii_toupper(c));
            folded += ']';
          } else {
            folded += c;
          }
        }
        gtk_file_filter_add_pattern(filter, folded.c_str());
      }
      gtk_file_filter_set_name(filter, name.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (request.default_path) {
      std::error_code ec;
      std::filesystem::path path = chooser_path(*request.default_path);
      if (std::filesystem::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
      } else if (request.save) {
        if (path.has_parent_path())
          gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
      } else if (std::filesystem::exists(path, ec)) {
        gtk_file_chooser_set_filename(chooser, path.c_str());
      } else if (path.has_parent_path()) {
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      }
    }
    auto* pick = new NativePick{native, std::move(done), parent};
    pick->response_handler =
        g_signal_connect(native, "response", G_CALLBACK(NativePick::on_response), pick);
    if (parent)
      pick->parent_handler = g_signal_connect(parent, "destroy",
                                              G_CALLBACK(NativePick::on_parent_destroyed), pick);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }
};

}  // namespace

std::shared_ptr<desk::plugins::DialogBackend> gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

}  // namespace desk::gtk
