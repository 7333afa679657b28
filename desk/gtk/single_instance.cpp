#include "desk/gtk/single_instance.h"

#include <gio/gio.h>

#include <exception>
#include <utility>

#include "desk/gtk/gobject_ptr.h"

namespace desk::gtk {

namespace {

constexpr const char* kInterface = "org.freedesktop.Application";
constexpr const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate">
      <arg name="platform_data" type="a{sv}" direction="in"/>
    </method>
  </interface>
</node>)xml";

// How long a new start waits for the running copy's answer. A copy still
// busy starting up answers late; the request waits in its queue and is
// served then, so a time-out still counts as handed over.
constexpr int kActivateTimeoutMs = 500;

constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

class BusInstance final : public SingleInstance {
 public:
  BusInstance(GObjectPtr<GDBusConnection> bus, std::string name, std::string path)
      : bus_(std::move(bus)), name_(std::move(name)), path_(std::move(path)) {}

  void on_activate(ActivateHandler handler) override { on_activate_ = std::move(handler); }

  ~BusInstance() override {
    unregister();
    if (owned_) {
      // Given back at once, so that a start right after this copy ends
      // becomes the new holder rather than asking a copy that is going.
      GVariantPtr reply(g_dbus_connection_call_sync(
          bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
          1000, nullptr, nullptr));
    }
  }

  // Exports the object, then asks for the name: a start that sees the name
  // held can call the object at once.
  bool export_object(std::string& error) {
    GError* raw = nullptr;
    node_.reset(g_dbus_node_info_new_for_xml(kXml, &raw));
    if (!node_) return fail("single instance interface: ", raw, error);
    static const GDBusInterfaceVTable vtable = {&BusInstance::on_method, nullptr, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(
        bus_.get(), path_.c_str(), g_dbus_node_info_lookup_interface(node_.get(), kInterface),
        &vtable, this, nullptr, &raw);
    if (object_id_ == 0) return fail("cannot export the application object: ", raw, error);
    return true;
  }

  // The RequestName answer, or 0 when the call failed.
  guint32 request_name(std::string& error) {
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    if (!reply) {
      fail("cannot ask for the bus name: ", raw, error);
      return 0;
    }
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    owned_ = result == kPrimaryOwner || result == kAlreadyOwner;
    return result;
  }

  bool owned() const { return owned_; }

  void unregister() {
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_.get(), object_id_);
    object_id_ = 0;
  }

 private:
  static bool fail(const char* what, GError* raw, std::string& error) {
    GErrorPtr owned(raw);
    error = std::string(what) + (raw ? raw->message : "unknown error");
    return false;
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<BusInstance*>(data);
    // Answer first: the new start is waiting to end.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_strcmp0(method, "Activate") != 0) return;
    std::string startup_id;
    GVariantPtr platform(g_variant_get_child_value(params, 0));
    const gchar* id = nullptr;
    if (g_variant_lookup(platform.get(), "desktop-startup-id", "&s", &id) && id) startup_id = id;
    try {
      if (self->on_activate_) self->on_activate_(startup_id);
    } catch (const std::exception& e) {
      g_warning("activating the application failed: %s", e.what());
    } catch (...) {
      g_warning("activating the application failed");
    }
  }

  GObjectPtr<GDBusConnection> bus_;
  std::string name_, path_;
  ActivateHandler on_activate_;
  GNodeInfoPtr node_;
  guint object_id_ = 0;
  bool owned_ = false;
};

// Asks the holder of `name` to activate. True when it answered or was too
// busy to answer in time; `gone` when nobody holds the name any more.
bool ask_holder(GDBusConnection* bus, const std::string& name, const std::string& path,
                const std::string& startup_id, bool& gone, std::string& error) {
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
  if (!startup_id.empty())
    g_variant_builder_add(&platform, "{sv}", "desktop-startup-id",
                          g_variant_new_string(startup_id.c_str()));
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), kInterface, "Activate",
      g_variant_new("(a{sv})", &platform), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kActivateTimeoutMs, nullptr, &raw));
  GErrorPtr failure(raw);
  gone = false;
  if (reply || g_error_matches(raw, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return true;
  if (g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    gone = true;
    return false;
  }
  error = std::string("the running copy did not take the request: ") +
          (raw ? raw->message : "unknown error");
  return false;
}

}  // namespace

std::string application_object_path(const std::string& name) {
  std::string path = "/" + name;
  for (char& c : path) {
    if (c == '.') c = '/';
    else if (c == '-') c = '_';
  }
  return path;
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& name,
                                                      const std::string& startup_id,
                                                      Outcome& outcome, std::string& error) {
  outcome = Outcome::Alone;
  if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str())) {
    error = "not a bus name: " + name;
    return nullptr;
  }
  GError* raw = nullptr;
  // The shared session connection, which the tray uses too.
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr no_bus(raw);
  if (!bus) {
    error = std::string("no session bus: ") + (raw ? raw->message : "unknown error");
    return nullptr;
  }
  const std::string path = application_object_path(name);
  // Twice: a holder that goes away between our request and our call leaves
  // the name free for this start.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto instance = std::make_unique<BusInstance>(GObjectPtr<GDBusConnection>(
                                                      G_DBUS_CONNECTION(g_object_ref(bus.get()))),
                                                  name, path);
    if (!instance->export_object(error)) return nullptr;
    if (instance->request_name(error) == 0) return nullptr;
    if (instance->owned()) {
      outcome = Outcome::Primary;
      return instance;
    }
    instance->unregister();
    bool gone = false;
    if (ask_holder(bus.get(), name, path, startup_id, gone, error)) {
      outcome = Outcome::HandedOver;
      return nullptr;
    }
    if (!gone) {
      outcome = Outcome::Failed;
      return nullptr;
    }
  }
  outcome = Outcome::Failed;
  error = "the bus name " + name + " changes hands too often to be claimed";
  return nullptr;
}

}  // namespace desk::gtk
