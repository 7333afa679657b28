/*
 * Tests notification_plugin through a FakeService that answers every request at once. The tests
 * cover permission replies without a service, how channels and action types shape a notice and
 * route clicks, the 256-entry bound on get_active, and the bounds and types of title, body and
 * icon.
 */
#include "desk/plugins/notification.h"

#include <gtest/gtest.h>

#include "tests/fixtures/fake_app.h"
#include "tests/fixtures/plugin_calls.h"

namespace {

using nlohmann::json;
using shell_test::invoke;

// A service that answers at once and remembers what it showed.
struct FakeService : desk::plugins::NotificationService {
  bool present = true;
  std::vector<desk::plugins::Notice> shown;
  std::vector<std::uint32_t> closed;
  std::function<void(std::uint32_t, std::string)> action;
  void available(std::function<void(bool)> done) override { done(present); }
  void show(const desk::plugins::Notice& notice,
            std::function<void(std::optional<std::uint32_t>, std::string)> done) override {
    // With no service, every show fails, so nothing is kept.
    if (!present) return done(std::nullopt, "no service");
    shown.push_back(notice);
    // Service ids start at 101 for the first notice shown, which is what the click test sends.
    done(static_cast<std::uint32_t>(100 + shown.size()), "");
  }
  void close(std::uint32_t id) override { closed.push_back(id); }
  // The close callback is dropped, so in these tests close signals never reach the plug-in.
  void on_signals(std::function<void(std::uint32_t, std::string)> on_action,
                  std::function<void(std::uint32_t)>) override {
    action = std::move(on_action);
  }
};

TEST(NotificationPlugin, WithoutAServicePermissionIsDenied) {
  auto service = std::make_shared<FakeService>();
  service->present = false;
  desk::Plugin plugin = desk::plugins::notification_plugin(service);
  shell_test::FakeApp app;
  EXPECT_EQ(invoke(plugin, app, "is_permission_granted").value, false);
  for (const char* command : {"permission_state", "request_permission", "check_permissions"})
    EXPECT_EQ(invoke(plugin, app, command).value, "denied") << command;
  // Fails because show reports the missing service, which leaves get_active empty.
  EXPECT_FALSE(invoke(plugin, app, "notify", {{"options", {{"title", "t"}}}}).ok);
  EXPECT_EQ(invoke(plugin, app, "get_active").value, json::array());
}

TEST(NotificationPlugin, ChannelsAndActionTypesShapeWhatIsShown) {
  auto service = std::make_shared<FakeService>();
  desk::Plugin plugin = desk::plugins::notification_plugin(service);
  desk::EmbeddedContext context;
  context.configuration.product_name = "Tarnwick";
  shell_test::FakeApp app(std::move(context));
  EXPECT_TRUE(invoke(plugin, app, "create_channel", {{"id", "low"}, {"importance", 2}}).ok);
  EXPECT_TRUE(invoke(plugin, app, "register_action_types",
                     {{"types", {{{"id", "t"}, {"actions", {{{"id", "a"}, {"title", "A"}}}}}}}})
                  .ok);
  shell_test::Reply reply = invoke(
      plugin, app, "notify",
      {{"options", {{"title", "T"}, {"body", "B"}, {"channelId", "low"}, {"actionTypeId", "t"}}}});
  ASSERT_TRUE(reply.ok) << reply.value;
  ASSERT_EQ(service->shown.size(), 1u);
  EXPECT_EQ(service->shown[0].app_name, "Tarnwick");
  // The channel's importance 2 maps to urgency 0.
  EXPECT_EQ(service->shown[0].urgency, 0);
  EXPECT_EQ(service->shown[0].actions,
            (std::vector<std::pair<std::string, std::string>>{{"a", "A"}}));
  EXPECT_EQ(desk::plugins::urgency_for(3), 1);
  EXPECT_EQ(desk::plugins::urgency_for(4), 2);

  // A click on a notification this program did not show goes nowhere.
  EXPECT_TRUE(invoke(plugin, app, "register_listener", {{"event", "actionPerformed"}, {"handler", 9}}).ok);
  // 999 belongs to no kept notification, so no callback runs. 101 is the notice shown above, and
  // its click reaches handler 9.
  service->action(999, "a");
  EXPECT_TRUE(app.callbacks.empty());
  service->action(101, "a");
  ASSERT_EQ(app.callbacks.size(), 1u);
  EXPECT_EQ(app.callbacks[0].id, 9u);
  EXPECT_EQ(app.callbacks[0].value["actionId"], "a");

  // Once the channel is deleted, a notify naming it is refused. A `types` value that is not a list
  // is refused too.
  EXPECT_TRUE(invoke(plugin, app, "delete_channel", {{"id", "low"}}).ok);
  EXPECT_FALSE(invoke(plugin, app, "notify", {{"options", {{"title", "x"}, {"channelId", "low"}}}}).ok);
  EXPECT_FALSE(invoke(plugin, app, "register_action_types", {{"types", "nope"}}).ok);
}

TEST(NotificationPlugin, TheMostRecent256AreKeptForGetActive) {
  auto service = std::make_shared<FakeService>();
  desk::Plugin plugin = desk::plugins::notification_plugin(service);
  shell_test::FakeApp app;
  // After 300 notices, ids 45 to 300 are kept. Showing 45 again keeps 256 entries and makes it the
  // newest, so notice 301 (the next generated id) evicts 46.
  for (int i = 1; i <= 300; ++i)
    ASSERT_TRUE(invoke(plugin, app, "notify", {{"options", {{"title", std::to_string(i)}}}}).ok);
  // Shown again under its id, the oldest kept one becomes the newest.
  ASSERT_TRUE(invoke(plugin, app, "notify", {{"options", {{"id", 45}, {"title", "again"}}}}).ok);
  ASSERT_TRUE(invoke(plugin, app, "notify", {{"options", {{"title", "301"}}}}).ok);
  json active = invoke(plugin, app, "get_active").value;
  ASSERT_EQ(active.size(), 256u);
  std::vector<std::int64_t> ids;
  for (const json& record : active) ids.push_back(record["id"].get<std::int64_t>());
  // Id 45 comes first because get_active lists in id order, even though 45 is now the newest.
  std::vector<std::int64_t> want = {45};
  for (std::int64_t id = 47; id <= 301; ++id) want.push_back(id);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(active[0]["title"], "again");
}

TEST(NotificationPlugin, TitleBodyAndIconAreBoundedTexts) {
  auto service = std::make_shared<FakeService>();
  desk::Plugin plugin = desk::plugins::notification_plugin(service);
  shell_test::FakeApp app;
  // 64 * 1024 is 65536 bytes, the largest accepted size; `more` is one byte over.
  const std::string most(64 * 1024, 'x'), more = most + "x";
  ASSERT_TRUE(invoke(plugin, app, "notify", {{"options", {{"title", most}, {"body", most}}}}).ok);
  const struct {
    json options;
    const char* refusal;
  } cases[] = {
      {{{"title", more}}, "a notification's `title` may be at most 65536 bytes"},
      {{{"body", more}}, "a notification's `body` may be at most 65536 bytes"},
      {{{"title", 5}}, "a notification's `title` must be a text"},
      {{{"body", {{"text", "b"}}}}, "a notification's `body` must be a text"},
      {{{"title", "t"}, {"icon", json::array({1, 2})}}, "a notification's `icon` must be a text"},
  };
  for (const auto& c : cases) {
    shell_test::Reply reply = invoke(plugin, app, "notify", {{"options", c.options}});
    EXPECT_FALSE(reply.ok) << c.refusal;
    EXPECT_EQ(reply.value, c.refusal);
    // Each case is also tried as a one-element batch, which must fail as well.
    EXPECT_FALSE(invoke(plugin, app, "batch", {{"notifications", {c.options}}}).ok) << c.refusal;
  }
  // Only the first valid notify reached the service.
  EXPECT_EQ(service->shown.size(), 1u);
}

}  // namespace
