/*
 * Tests the dialog plug-in through two fake backends: ScriptedDialogs answers every dialog at once
 * with a preset button index or path list and records each request and the window it came from,
 * while HeldDialogs keeps each completion callback so a test can answer it, or destroy it, later.
 * Commands go in through invoke, or straight through plugin.commands with a ReplyBox when the
 * answer must come later, and each test checks the reply's value and ok flag and what reached the
 * backend. The cases cover button sets and their dismiss label, file answers shaped as a path, a
 * list or null, one dialog per window, and the size limits.
 */
#include "desk/plugins/dialog.h"

#include <gtest/gtest.h>

#include "tests/fixtures/fake_app.h"
#include "tests/fixtures/plugin_calls.h"

namespace {

using nlohmann::json;
using shell_test::invoke;

// Answers every dialog at once with the button or paths the test set.
struct ScriptedDialogs : desk::plugins::DialogBackend {
  // Index handed to every message's done; an index past the button list, such as SIZE_MAX in the
  // cases, must answer with the set's dismiss label.
  std::size_t choose = 0;
  // Handed to every pick; nullopt acts as a cancelled dialog, which the plug-in answers with null.
  std::optional<std::vector<std::string>> paths;
  std::vector<desk::plugins::MessageRequest> messages;
  std::vector<desk::plugins::FileRequest> files;
  // One entry per dialog of either kind, in arrival order, so back() is the window of the latest
  // dialog.
  std::vector<std::string> windows;
  void message(desk::App&, const std::string& window, desk::plugins::MessageRequest request,
               std::function<void(std::size_t)> done) override {
    windows.push_back(window);
    messages.push_back(request);
    // done runs inside message itself, so the reply is already settled when invoke returns.
    done(choose);
  }
  void pick(desk::App&, const std::string& window, desk::plugins::FileRequest request,
            std::function<void(std::optional<std::vector<std::string>>)> done) override {
    windows.push_back(window);
    files.push_back(request);
    done(paths);
  }
};

TEST(DialogPlugin, ButtonSetsAndTheLabelThatIsAnswered) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  desk::Plugin plugin = desk::plugins::dialog_plugin(dialogs);
  shell_test::FakeApp app;
  // Each case gives the buttons argument, the index the backend picks and the label expected back;
  // e.g. "YesNoCancel" with index 2 answers "Cancel", an object {"OkCancel": ["Save", "Discard"]}
  // relabels the set so index 1 answers "Discard", and {"Ok": "Fine"} relabels the single button.
  const struct {
    json buttons;
    std::size_t choose;
    json answer;
  } cases[] = {
      {nullptr, 0, "Ok"},
      {"OkCancel", 1, "Cancel"},
      {"YesNo", 0, "Yes"},
      {"YesNoCancel", 2, "Cancel"},
      {{{"OkCancel", {"Save", "Discard"}}}, 1, "Discard"},
      {{{"Ok", "Fine"}}, 0, "Fine"},
      {json::array({"A", "B", "C"}), 1, "B"},
      // A dialog closed without a choice answers with the set's dismiss label.
      {"YesNo", SIZE_MAX, "No"},
      {json::array({"A", "B", "C"}), SIZE_MAX, "C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buttons.dump());
    dialogs->choose = c.choose;
    json args = {{"message", "m"}, {"title", "t"}, {"kind", "error"}};
    // A null case leaves buttons out altogether, and the plug-in's default then answers "Ok" for
    // index 0.
    if (!c.buttons.is_null()) args["buttons"] = c.buttons;
    shell_test::Reply reply = invoke(plugin, app, "message", args);
    EXPECT_EQ(reply.value, c.answer);
  }
  // invoke calls from the window labelled main, and the plug-in passes that label on to the
  // backend.
  EXPECT_EQ(dialogs->windows.back(), "main");
  EXPECT_EQ(dialogs->messages.back().kind, desk::plugins::MessageRequest::Kind::Error);
  // Refused shapes: a message that is not text, an unknown kind, an unknown set name, a relabelled
  // OkCancel with one label instead of two, and an empty button list.
  for (json bad : {json{{"message", 5}}, json{{"message", "m"}, {"kind", "question"}},
                   json{{"message", "m"}, {"buttons", "Maybe"}},
                   json{{"message", "m"}, {"buttons", {{"OkCancel", {"one"}}}}},
                   json{{"message", "m"}, {"buttons", json::array()}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(invoke(plugin, app, "message", bad).ok);
  }
}

TEST(DialogPlugin, FileDialogsAnswerAPathAListOrNull) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  desk::Plugin plugin = desk::plugins::dialog_plugin(dialogs);
  shell_test::FakeApp app;
  // Two paths are preset: a multiple pick answers both as a list, while a single pick (here a
  // directory) answers only the first, "/a".
  dialogs->paths = std::vector<std::string>{"/a", "/b"};
  EXPECT_EQ(invoke(plugin, app, "open", {{"options", {{"multiple", true}}}}).value,
            json::array({"/a", "/b"}));
  EXPECT_EQ(invoke(plugin, app, "open", {{"options", {{"directory", true}}}}).value, "/a");
  EXPECT_TRUE(dialogs->files.back().directory);
  // A save with every option set still answers one path; the request the backend saw is then
  // checked field by field.
  EXPECT_EQ(invoke(plugin, app, "save",
                   {{"options",
                     {{"title", "Export"},
                      {"defaultPath", "/tmp/x.txt"},
                      {"filters", {{{"name", "Text"}, {"extensions", {"txt", "md"}}}}}}}})
                .value,
            "/a");
  const desk::plugins::FileRequest& save = dialogs->files.back();
  EXPECT_TRUE(save.save);
  EXPECT_EQ(save.title, "Export");
  EXPECT_EQ(save.default_path, "/tmp/x.txt");
  ASSERT_EQ(save.filters.size(), 1u);
  EXPECT_EQ(save.filters[0].extensions, (std::vector<std::string>{"txt", "md"}));
  // With no paths the backend cancels, and both a call without arguments and one with null options
  // answer null.
  dialogs->paths.reset();
  EXPECT_EQ(invoke(plugin, app, "open").value, nullptr);
  EXPECT_EQ(invoke(plugin, app, "save", {{"options", nullptr}}).value, nullptr);
  // Filters given as text and a flag given as text are refused before any dialog is shown.
  EXPECT_FALSE(invoke(plugin, app, "open", {{"options", {{"filters", "txt"}}}}).ok);
  EXPECT_FALSE(invoke(plugin, app, "open", {{"options", {{"multiple", "yes"}}}}).ok);
}

// Keeps every dialog open until the test answers or drops it.
struct HeldDialogs : desk::plugins::DialogBackend {
  // Completion callbacks, held in arrival order until the test calls or destroys them.
  std::vector<std::function<void(std::size_t)>> messages;
  std::vector<std::function<void(std::optional<std::vector<std::string>>)>> files;
  void message(desk::App&, const std::string&, desk::plugins::MessageRequest,
               std::function<void(std::size_t)> done) override {
    messages.push_back(std::move(done));
  }
  void pick(desk::App&, const std::string&, desk::plugins::FileRequest,
            std::function<void(std::optional<std::vector<std::string>>)> done) override {
    files.push_back(std::move(done));
  }
};

TEST(DialogPlugin, AWindowShowsOneDialogAtATime) {
  auto dialogs = std::make_shared<HeldDialogs>();
  desk::Plugin plugin = desk::plugins::dialog_plugin(dialogs);
  shell_test::FakeApp app;
  // Sends a command as if from the given window and returns the box, so the test can wait for a
  // reply that may come only after a held dialog is answered.
  auto from = [&](const std::string& window, const std::string& command, json args) {
    auto box = std::make_shared<shell_test::ReplyBox>();
    plugin.commands.at(command)(
        app, desk::Call("plugin:dialog|" + command, std::move(args),
                        {window, window, "http://127.0.0.1:3000"}, box));
    return box;
  };
  auto first = from("main", "message", {{"message", "one"}});
  // While main's first message is held, each further command from main is refused with a text
  // naming the window.
  for (const char* command : {"message", "open", "save"}) {
    auto second = from("main", command, {{"message", "two"}})->wait();
    ASSERT_TRUE(second) << command;
    EXPECT_FALSE(second->ok);
    EXPECT_EQ(second->value, "a dialog is already open in window main") << command;
  }
  // Another window is tracked apart, so its open reaches the backend and stays held.
  auto elsewhere = from("other", "open", json::object());
  // Exactly one message and one file dialog reached the backend, so the refused calls never did.
  ASSERT_EQ(dialogs->messages.size(), 1u);
  ASSERT_EQ(dialogs->files.size(), 1u);
  EXPECT_EQ(from("other", "message", {{"message", "m"}})->wait()->value,
            "a dialog is already open in window other");

  // Answered, the window may show another; dropped without an answer too.
  dialogs->messages[0](0);
  EXPECT_EQ(first->wait()->value, "Ok");
  auto next = from("main", "save", json::object());
  ASSERT_EQ(dialogs->files.size(), 2u);
  // Assigning nullptr destroys the held callback without calling it; the call fails, and main is
  // freed anyway, since the next message reaches the backend.
  dialogs->files[1] = nullptr;
  EXPECT_FALSE(next->wait()->ok);
  from("main", "message", {{"message", "again"}});
  EXPECT_EQ(dialogs->messages.size(), 2u);
  // Cancelling the other window's open answers that call with null.
  dialogs->files[0](std::nullopt);
  EXPECT_EQ(elsewhere->wait()->value, nullptr);
}

TEST(DialogPlugin, TextsAndFiltersAreBounded) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  desk::Plugin plugin = desk::plugins::dialog_plugin(dialogs);
  shell_test::FakeApp app;
  // most is exactly kMaxDialogText bytes (65536) and is accepted; more is one byte over.
  const std::string most(64 * 1024, 'x'), more = most + "x";
  json filters = json::array();
  // Exactly kMaxDialogFilters filters are accepted; one more is pushed below to reach the refusal.
  for (int i = 0; i < 100; ++i) filters.push_back({{"name", "F"}, {"extensions", {"txt"}}});
  EXPECT_TRUE(invoke(plugin, app, "message", {{"message", most}, {"title", most}}).ok);
  EXPECT_TRUE(invoke(plugin, app, "open", {{"options", {{"filters", filters}}}}).ok);
  filters.push_back({{"name", "F"}, {"extensions", {"txt"}}});
  const struct {
    const char* command;
    json args;
    const char* refusal;
  } cases[] = {
      {"message", {{"message", more}}, "a dialog's message may be at most 65536 bytes"},
      {"message", {{"message", "m"}, {"title", more}}, "a dialog's title may be at most 65536 bytes"},
      {"message", {{"message", "m"}, {"buttons", {more}}},
       "a dialog's button label may be at most 65536 bytes"},
      {"open", {{"options", {{"title", more}}}}, "a dialog's title may be at most 65536 bytes"},
      {"save", {{"options", {{"defaultPath", more}}}},
       "a dialog's default path may be at most 65536 bytes"},
      {"open", {{"options", {{"filters", {{{"name", more}, {"extensions", {"txt"}}}}}}}},
       "a dialog's filter name may be at most 65536 bytes"},
      {"open", {{"options", {{"filters", {{{"name", "F"}, {"extensions", {more}}}}}}}},
       "a dialog's extension may be at most 65536 bytes"},
      {"open", {{"options", {{"filters", filters}}}}, "a file dialog may have at most 100 filters"},
  };
  // Each refusal must carry its exact text as the reply value.
  for (const auto& c : cases) {
    shell_test::Reply reply = invoke(plugin, app, c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.refusal;
    EXPECT_EQ(reply.value, c.refusal);
  }
  // Only the two accepted calls made before the cases reached the backend; every refused one
  // stopped in the plug-in.
  EXPECT_EQ(dialogs->messages.size() + dialogs->files.size(), 2u);
}

}  // namespace
