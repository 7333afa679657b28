// One copy of an application per user session, through the session bus:
// the first start owns the application's identifier as a bus name and
// answers org.freedesktop.Application.Activate on the object path made from
// it; a later start finds the name held and asks that copy to activate.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace desk::gtk {

class SingleInstance {
 public:
  // Gets the start-up notification id of the start that asked (empty when
  // it had none). Runs on the main thread, from the loop.
  using ActivateHandler = std::function<void(const std::string& startup_id)>;

  enum class Outcome {
    Primary,     // this copy holds the name; the returned object keeps it
    HandedOver,  // another copy holds it and was asked to activate
    Failed,      // another copy holds it but could not be asked; see `error`
    Alone,       // no session bus: run without the claim
  };

  // Claims `name` (a D-Bus well-known name: the application's identifier).
  // Needs no display: a start that hands over never opens one. A new start
  // passes its own start-up notification id on to the copy that holds the
  // name, which completes it when its window is shown.
  static std::unique_ptr<SingleInstance> claim(const std::string& name,
                                               const std::string& startup_id, Outcome& outcome,
                                               std::string& error);

  virtual ~SingleInstance() = default;
  // Who hears the later starts; until it is set (the application is still
  // being built) they wait in the queue of the main context.
  virtual void on_activate(ActivateHandler handler) = 0;
};

// The object path GApplication and desktop launchers derive from a bus
// name: "/" then the name with "." as "/" and "-" as "_".
std::string application_object_path(const std::string& name);

}  // namespace desk::gtk
