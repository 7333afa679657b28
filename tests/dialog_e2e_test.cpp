// The dialog plug-in under the virtual display: the page in `main` opens
// message, open and save dialogs through the real bridge; the test answers
// each dialog by driving the toolkit, as a user would with the mouse, and
// checks what the page got. While a dialog is open the page's other calls
// are answered.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "desk/gtk/dialog_gtk.h"
#include "desk/gtk/plugins.h"
#include "desk/gtk/shell.h"
#include "src/context/context.h"
#include "tests/fixtures/page_run.h"

namespace {

namespace fsys = std::filesystem;
using nlohmann::json;

const char* const kPage = R"html(<!doctype html><html><body><script>
CALL_HELPER
(async () => {
  const r = {};
  const pending = call('plugin:dialog|message', { message: 'Keep the changes?', title: 'Tarnwick',
      kind: 'warning', buttons: { YesNoCancel: ['Save', 'Discard', 'Cancel'] } });
  r.other = await call('plugin:fs|exists', { path: '/tmp' });
  await fetch('/progress', { method: 'POST', body: 'other answered' });
  r.message = await pending;
  r.open = await call('plugin:dialog|open', { options: { title: 'Pick two', defaultPath: 'DIR',
      multiple: true, filters: [{ name: 'Text', extensions: ['txt'] }] } });
  r.save = await call('plugin:dialog|save', { options: { defaultPath: 'DIR/new.txt' } });
  r.relative = await call('plugin:dialog|save', { options: { defaultPath: 'tarnwick.log' } });
  r.cancelled = await call('plugin:dialog|open', { options: { directory: true } });
  r.dismissed = await call('plugin:dialog|message', { message: 'Done', kind: 'info' });
  r.bad_kind = await call('plugin:dialog|message', { message: 'x', kind: 'question' });
  await fetch('/result', { method: 'POST', body: JSON.stringify(r) });
})();
</script></body></html>)html";

// The one dialog on screen, if any.
GtkDialog* open_dialog() {
  GtkDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next)
    if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_DIALOG(w->data);
  g_list_free(all);
  return found;
}

// The chooser's list of files: its tree view with the most rows.
GtkTreeView* file_list(GtkWidget* widget) {
  GtkTreeView* best = nullptr;
  int best_rows = -1;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
    if (GTK_IS_TREE_VIEW(w)) {
      GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(w));
      int rows = model ? gtk_tree_model_iter_n_children(model, nullptr) : 0;
      if (gtk_widget_get_mapped(w) && rows > best_rows) {
        best = GTK_TREE_VIEW(w);
        best_rows = rows;
      }
    }
    if (GTK_IS_CONTAINER(w)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* c = children; c; c = c->next) walk(GTK_WIDGET(c->data));
      g_list_free(children);
    }
  };
  walk(widget);
  return best;
}

// The test's hand on the dialogs, one step per dialog the page opens.
struct Driver {
  fsys::path dir;
  fsys::path home;
  std::mutex* mutex = nullptr;
  bool* other_answered = nullptr;
  int step = 0;
  int waits = 0;
  std::vector<std::string> notes;

  // The dialog last answered: a file chooser may check its answer in the
  // background and stay on screen a moment longer.
  GtkDialog* answered = nullptr;
  ~Driver() {
    if (answered) g_object_unref(answered);
  }

  void tick(desk::App& app) {
    GtkDialog* dialog = open_dialog();
    if (!dialog || dialog == answered) return;
    // Held from here on, since answering destroys it.
    GtkDialog* held = GTK_DIALOG(g_object_ref(dialog));
    GtkWindow* main = dynamic_cast<desk::gtk::Shell&>(app).toplevel("main");
    if (gtk_window_get_transient_for(GTK_WINDOW(dialog)) != main)
      notes.push_back("step " + std::to_string(step) + ": not transient for main");
    if (!gtk_window_get_modal(GTK_WINDOW(dialog)))
      notes.push_back("step " + std::to_string(step) + ": not modal");
    switch (step) {
      case 0: {
        {
          std::lock_guard lock(*mutex);
          if (!*other_answered) return g_object_unref(held);  // the page's other call first
        }
        GtkMessageType type;
        g_object_get(dialog, "message-type", &type, nullptr);
        if (type != GTK_MESSAGE_WARNING) notes.push_back("not a warning");
        if (std::string(gtk_window_get_title(GTK_WINDOW(dialog))) != "Tarnwick")
          notes.push_back("title");
        GtkWidget* discard = gtk_dialog_get_widget_for_response(dialog, 1);
        if (!discard || std::string(gtk_button_get_label(GTK_BUTTON(discard))) != "Discard")
          notes.push_back("no Discard button");
        gtk_button_clicked(GTK_BUTTON(discard));
        break;
      }
      case 1: {
        // The chooser loads its folder in the background: the second file
        // is added once the first is selected.
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        guint count = g_slist_length(files);
        g_slist_free_full(files, g_free);
        // As a user would with Ctrl+A once the folder's files are listed.
        if (GtkTreeView* files_view = file_list(GTK_WIDGET(dialog))) {
          GtkTreeModel* model = gtk_tree_view_get_model(files_view);
          if (model && gtk_tree_model_iter_n_children(model, nullptr) >= 2)
            gtk_tree_selection_select_all(gtk_tree_view_get_selection(files_view));
        }
        if (count < 2 && ++waits < 400) return g_object_unref(held);
        gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
        break;
      }
      case 2: {
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        bool ready = name && fsys::path(name) == dir / "new.txt";
        g_free(name);
        if (!ready && ++waits < 200) return g_object_unref(held);
        gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
        break;
      }
      case 3: {
        // A relative default path: a name in the home directory.
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        bool ready = name && fsys::path(name) == home / "tarnwick.log";
        g_free(name);
        if (!ready && ++waits < 200) return g_object_unref(held);
        gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
        break;
      }
      case 4:
        if (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) !=
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER)
          notes.push_back("not a folder chooser");
        gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
        break;
      case 5:
        gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
        break;
      default:
        notes.push_back("an unexpected dialog");
        gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
    }
    ++step;
    waits = 0;
    if (answered) g_object_unref(answered);
    answered = held;
  }
};

TEST(DialogE2e, DialogsAnsweredByTheTestGiveTheButtonThePathsOrNull) {
  char pattern[] = "/tmp/dialog-e2e-XXXXXX";
  fsys::path dir = mkdtemp(pattern);
  std::ofstream(dir / "a.txt") << "a";
  std::ofstream(dir / "b.txt") << "b";
  std::string page = kPage;
  for (std::size_t at; (at = page.find("DIR")) != std::string::npos;)
    page.replace(at, 3, dir.string());

  std::mutex mutex;
  bool other_answered = false;
  Driver driver;
  driver.dir = dir;
  driver.home = shell_test::private_home();
  driver.mutex = &mutex;
  driver.other_answered = &other_answered;
  desk::Builder builder;
  builder.plugin(desk::gtk::dialog_plugin()).plugin(desk::gtk::fs_plugin());
  shell_test::PageRun run = shell_test::run_page(
      builder, twk::build_app_context(twk::embedded_assets()), page,
      [&](desk::App& app) { driver.tick(app); }, std::chrono::seconds(90),
      [&](const shell_test::HttpRequest& request) {
        if (request.path != "/progress") return false;
        std::lock_guard lock(mutex);
        other_answered = true;
        return true;
      });
  ASSERT_EQ(run.code, 0) << "the page did not report back in time";
  const json& r = run.result;
  auto ok = [](const json& v) { return json{{"ok", true}, {"value", v}}; };
  EXPECT_EQ(r["other"]["value"], "forbidden path: /tmp") << "answered while the dialog was open";
  EXPECT_EQ(r["message"], ok("Discard"));
  EXPECT_EQ(r["open"], ok(json::array({(dir / "a.txt").string(), (dir / "b.txt").string()})));
  EXPECT_EQ(r["save"], ok((dir / "new.txt").string()));
  EXPECT_EQ(r["relative"], ok((driver.home / "tarnwick.log").string()));
  EXPECT_EQ(r["cancelled"], ok(nullptr));
  EXPECT_EQ(r["dismissed"], ok("Ok"));
  EXPECT_EQ(r["bad_kind"]["ok"], false);
  EXPECT_EQ(driver.step, 6);
  EXPECT_TRUE(driver.notes.empty()) << ::testing::PrintToString(driver.notes);
  fsys::remove_all(dir);
}

// A window that goes while its file chooser is open takes the chooser with
// it; the answer is dropped unanswered (the page's call then rejects itself).
TEST(DialogE2e, ChooserGoesWithItsWindowUnanswered) {
  desk::EmbeddedContext context;
  context.configuration.app.windows = {shell_test::blank_window("main"),
                                       shell_test::blank_window("other")};
  auto backend = desk::gtk::gtk_dialogs();
  bool called = false, was_transient = false, closed = false;
  std::weak_ptr<int> answer_alive;
  std::unique_ptr<shell_test::ExitWhen> exit_when;
  desk::Builder builder;
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    app.window("other")->show();
    auto token = std::make_shared<int>(0);
    answer_alive = token;
    backend->pick(app, "other", desk::plugins::FileRequest{},
                  [&called, token](std::optional<std::vector<std::string>>) { called = true; });
    exit_when = std::make_unique<shell_test::ExitWhen>(
        app,
        [&] {
          auto& shell = dynamic_cast<desk::gtk::Shell&>(app);
          if (!closed) {
            GtkWindow* other = shell.toplevel("other");
            GtkDialog* dialog = open_dialog();
            if (!dialog || !other) return false;
            was_transient = gtk_window_get_transient_for(GTK_WINDOW(dialog)) == other;
            gtk_widget_destroy(GTK_WIDGET(other));
            closed = true;
            return false;
          }
          return open_dialog() == nullptr && answer_alive.expired();
        },
        std::chrono::seconds(30));
    return std::nullopt;
  });
  ASSERT_EQ(shell_test::run_app(builder, std::move(context), exit_when), 0);
  EXPECT_TRUE(was_transient);
  EXPECT_FALSE(called);
}

}  // namespace
