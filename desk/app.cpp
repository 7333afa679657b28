/*
 * Builder's chained setters: each moves its argument into the builder and returns the builder
 * itself; plugin() appends, while every other setter replaces the hook set before.
 */
#include "desk/app.h"

namespace desk {

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  window_hook_ = std::move(hook);
  return *this;
}

}  // namespace desk
