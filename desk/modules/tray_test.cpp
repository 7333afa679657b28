/*
 * Tests the tray module's commands against a toolkit that records instead of showing. A tray is
 * made, found by id, changed and removed, and each step checks both the reply and the state the
 * toolkit was last given. RecordingTrays counts live views in the View constructor and destructor,
 * so a count of zero shows the tray's view was destroyed. The fixture builds the tray and
 * resources modules over one shared table, so a rid made by one can be closed by the other.
 */
#include "desk/modules/tray.h"

#include <gtest/gtest.h>

#include "desk/modules/resources.h"
#include "tests/fixtures/fake_app.h"
#include "tests/fixtures/module_calls.h"

namespace {

using nlohmann::json;
using shell_test::err;
using shell_test::ok;

// Shows trays by remembering what it was last told; counts the live ones.
struct RecordingTrays : desk::plugins::TrayToolkit {
  // Views alive now; a View's constructor adds one and its destructor takes one away.
  int live = 0;
  bool refuse = false;
  // Each state passed to update, in order; back() is the latest the toolkit was asked to show.
  std::vector<desk::plugins::TrayState> shown;
  struct View : desk::plugins::TrayView {
    RecordingTrays& owner;
    explicit View(RecordingTrays& o) : owner(o) { ++owner.live; }
    ~View() override { --owner.live; }
    void update(const desk::plugins::TrayState& state) override { owner.shown.push_back(state); }
  };
  std::unique_ptr<desk::plugins::TrayView> show(std::shared_ptr<desk::plugins::TrayResource>,
                                                std::string& error) override {
    // Fails the way a toolkit without a session bus does: error text set and no view returned.
    if (refuse) {
      error = "no D-Bus session bus for the tray: gone";
      return nullptr;
    }
    return std::make_unique<View>(*this);
  }
};

class TrayModule : public ::testing::Test {
 protected:
  shell_test::Reply tray(const std::string& command, json args) {
    return shell_test::run(module_, app_, command, std::move(args));
  }
  std::shared_ptr<desk::ResourceTable> table_ = std::make_shared<desk::ResourceTable>();
  std::shared_ptr<RecordingTrays> trays_ = std::make_shared<RecordingTrays>();
  desk::Plugin module_ = desk::plugins::tray_module(table_, trays_);
  desk::Plugin resources_ = desk::plugins::resources_module(table_);
  shell_test::FakeApp app_;
};

TEST_F(TrayModule, MadeFoundChangedAndRemovedById) {
  // The reply is [rid, id], and handler 9 is the callback id that a delivered event reaches later.
  auto made = tray("new", {{"options", {{"id", "t1"}, {"tooltip", "tip"}, {"handler", 9}}}});
  ASSERT_TRUE(made.ok) << made.value;
  json rid = made.value[0];
  EXPECT_EQ(made.value[1], "t1");
  EXPECT_EQ(trays_->live, 1);
  // A second tray with an id already in use is refused, and the first stays live.
  EXPECT_EQ(tray("new", {{"options", {{"id", "t1"}}}}), err("a tray with the id t1 already exists"));
  EXPECT_EQ(tray("get_by_id", {{"id", "t1"}}), ok(rid));
  EXPECT_EQ(tray("set_visible", {{"rid", rid}, {"visible", false}}), ok(nullptr));
  EXPECT_EQ(tray("set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", false}}), ok(nullptr));
  EXPECT_EQ(tray("set_title", {{"rid", rid}, {"title", nullptr}}), ok(nullptr));
  ASSERT_FALSE(trays_->shown.empty());
  EXPECT_FALSE(trays_->shown.back().visible);
  EXPECT_FALSE(trays_->shown.back().menu_on_left_click);
  EXPECT_EQ(tray("set_icon", {{"rid", rid}, {"icon", 999}}), err("there is no resource with rid 999"));
  EXPECT_EQ(tray("set_menu", {{"rid", rid}, {"menu", rid}}),
            err("resource " + rid.dump() + " is of kind Tray, not Menu"));
  // What only another desktop system uses changes nothing.
  std::size_t updates = trays_->shown.size();
  EXPECT_EQ(tray("set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}), ok(nullptr));
  EXPECT_EQ(tray("set_temp_dir_path", {{"rid", rid}, {"path", "/tmp"}}), ok(nullptr));
  EXPECT_EQ(trays_->shown.size(), updates);

  // The recorded state is a copy holding handler 9, so delivering to it still reaches the page's
  // callback.
  desk::plugins::deliver_tray_event(app_, trays_->shown.back(),
                                    desk::plugins::tray_click_event("t1", "Left", 3, 4));
  ASSERT_EQ(app_.callbacks.size(), 1u);
  EXPECT_EQ(app_.callbacks[0].id, 9u);
  EXPECT_EQ(app_.callbacks[0].value,
            (json{{"type", "Click"}, {"id", "t1"}, {"button", "Left"}, {"buttonState", "Up"},
                  {"position", {{"x", 3}, {"y", 4}}}}));

  // Removing the tray destroys its view, so the live count falls from 1 to 0.
  EXPECT_EQ(tray("remove_by_id", {{"id", "t1"}}), ok(nullptr));
  EXPECT_EQ(trays_->live, 0);
  // Once removed, the id finds nothing, and removing it again is not an error.
  EXPECT_EQ(tray("get_by_id", {{"id", "t1"}}), ok(nullptr));
  EXPECT_EQ(tray("remove_by_id", {{"id", "t1"}}), ok(nullptr));
}

TEST_F(TrayModule, ATrayTheToolkitCannotShowIsNotKept) {
  trays_->refuse = true;
  // The toolkit's error text is passed back unchanged.
  EXPECT_EQ(tray("new", {{"options", json::object()}}), err("no D-Bus session bus for the tray: gone"));
  EXPECT_EQ(table_->size(), 0u);
}

TEST_F(TrayModule, ClosingTheRidTakesTheTrayDown) {
  auto made = tray("new", {{"options", json::object()}});
  ASSERT_TRUE(made.ok);
  // Without an id option the id is "tray-" plus the rid's JSON text, so rid 5 gives "tray-5".
  EXPECT_EQ(made.value[1], "tray-" + made.value[0].dump());
  // Closing the rid through the resources module drops the resource, and the view it owns goes
  // with it.
  EXPECT_EQ(shell_test::run(resources_, app_, "close", {{"rid", made.value[0]}}), ok(nullptr));
  EXPECT_EQ(trays_->live, 0);
}

}  // namespace
