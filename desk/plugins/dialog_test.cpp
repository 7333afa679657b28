#include "desk/plugins/dialog.h"

#include <gtest/gtest.h>

#include "tests/fixtures/fake_app.h"
#include "tests/fixtures/plugin_calls.h"

namespace {

using nlohmann::json;
using shell_test::invoke;

// Answers every dialog at once with the button or paths the test set.
struct ScriptedDialogs : desk::plugins::DialogBackend {
  std::size_t choose = 0;
  std::optional<std::vector<std::string>> paths;
  std::vector<desk::plugins::MessageRequest> messages;
  std::vector<desk::plugins::FileRequest> files;
  std::vector<std::string> windows;
  void message(desk::App&, const std::string& window, desk::plugins::MessageRequest request,
               std::function<void(std::size_t)> done) override {
    windows.push_back(window);
    messages.push_back(request);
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
    if (!c.buttons.is_null()) args["buttons"] = c.buttons;
    shell_test::Reply reply = invoke(plugin, app, "message", args);
    EXPECT_EQ(reply.value, c.answer);
  }
  EXPECT_EQ(dialogs->windows.back(), "main");
  EXPECT_EQ(dialogs->messages.back().kind, desk::plugins::MessageRequest::Kind::Error);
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
  dialogs->paths = std::vector<std::string>{"/a", "/b"};
  EXPECT_EQ(invoke(plugin, app, "open", {{"options", {{"multiple", true}}}}).value,
            json::array({"/a", "/b"}));
  EXPECT_EQ(invoke(plugin, app, "open", {{"options", {{"directory", true}}}}).value, "/a");
  EXPECT_TRUE(dialogs->files.back().directory);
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
  dialogs->paths.reset();
  EXPECT_EQ(invoke(plugin, app, "open").value, nullptr);
  EXPECT_EQ(invoke(plugin, app, "save", {{"options", nullptr}}).value, nullptr);
  EXPECT_FALSE(invoke(plugin, app, "open", {{"options", {{"filters", "txt"}}}}).ok);
  EXPECT_FALSE(invoke(plugin, app, "open", {{"options", {{"multiple", "yes"}}}}).ok);
}

}  // namespace
