/*
 * Plays the panel's side of the tray protocol on a given bus. The constructor starts a thread that
 * connects, exports the watcher object, claims its name and reports the outcome through
 * finish_start(), for which the constructor waits. That thread then runs a GLib main loop, where
 * on_call() records icons and on_get() answers property reads. The test's own thread reads the
 * list through items() and asks an icon directly through item_property(). Both threads share
 * State, and the destructor stops and joins the thread before it releases anything.
 */
#include "support/tray_service.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace melvra::test {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

// The mutex guards ready, failure and items while both threads use them. The context and loop
// exist before the thread starts. The connection is set by the thread before finish_start(), so
// the constructor's wait makes it visible to the caller.
struct TrayService::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  std::string failure;
  std::vector<Item> items;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  std::thread thread;

  // Each path through run() calls this once. The failure text does not change afterwards, which
  // lets error() return a reference without the lock.
  void finish_start(std::string why) {
    std::lock_guard lock(mutex);
    failure = std::move(why);
    ready = true;
    changed.notify_all();
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // "&s" borrows the string from parameters, so nothing is freed and Item makes its own copy.
      // A call from ":1.7" with "/tray" is stored as {":1.7", "/tray"}; one with "org.demo" as
      // {"org.demo", "/StatusNotifierItem"}.
      g_variant_get(parameters, "(&s)", &service);
      // An icon names its object path (on the caller's connection) or its
      // own bus name (at the usual path).
      Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
      std::lock_guard lock(self->mutex);
      // Entries keep the order of registration, and an icon that registers twice is listed twice.
      self->items.push_back(std::move(item));
    }
    // Every call needs one reply. Neither declared method returns values, so it is empty, and a
    // host's registration gets nothing more than this.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // What is left is RegisteredStatusNotifierItems. Each entry joins name and path, such as
    // ":1.7/tray".
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const auto& item : self->items) g_variant_builder_add(&names, "s", (item.owner + item.path).c_str());
    return g_variant_builder_end(&names);
  }

  void run(const std::string& address) {
    // GDBus delivers the object's calls to the context that is the thread's default at
    // registration. It must be pushed first, or on_call() and on_get() would not run in this loop.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Each step from here runs only if the one before succeeded, so error keeps the first failure.
    GDBusNodeInfo* node = connection != nullptr ? g_dbus_node_info_new_for_xml(kInterface, &error) : nullptr;
    static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
    const bool registered = node != nullptr && g_dbus_connection_register_object(connection, kWatcherPath,
                                                                                node->interfaces[0], &vtable, this,
                                                                                nullptr, &error) != 0;
    if (node != nullptr) g_dbus_node_info_unref(node);
    GVariant* reply =
        registered ? g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "RequestName",
                                                 g_variant_new("(su)", kWatcherName, 4U), G_VARIANT_TYPE("(u)"),
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                   : nullptr;
    guint32 outcome = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &outcome);
      g_variant_unref(reply);
    }
    if (outcome != 1) {
      // Without an error the bus did answer, but with something other than ownership.
      finish_start(error != nullptr ? error->message : "the watcher's name is taken");
      g_clear_error(&error);
      g_main_context_pop_thread_default(context);
      return;
    }
    finish_start("");
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }
};

TrayService::TrayService(const std::string& bus_address) : state_(std::make_shared<State>()) {
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  // The thread gets a plain pointer; State outlives it because the destructor joins first.
  state_->thread = std::thread([state = state_.get(), bus_address] { state->run(bus_address); });
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->ready; });
}

TrayService::~TrayService() {
  g_main_loop_quit(state_->loop);
  // After a failed start run() has already returned and the join ends at once. The connection may
  // still exist then, so it is checked separately.
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->connection != nullptr) {
    g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
    g_object_unref(state_->connection);
  }
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

const std::string& TrayService::error() const { return state_->failure; }

std::vector<TrayService::Item> TrayService::items() const {
  // The loop's thread may add icons at any time, so the caller gets a copy.
  std::lock_guard lock(state_->mutex);
  return state_->items;
}

std::optional<std::string> TrayService::item_property(const Item& item, const std::string& name) const {
  GError* error = nullptr;
  // Blocks the calling thread for up to 5000 ms; the loop runs elsewhere and keeps serving the
  // icon meanwhile.
  GVariant* reply = g_dbus_connection_call_sync(
      state_->connection, item.owner.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  // A property of another type, such as a boolean, gives no value, just like a failed call.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

}  // namespace melvra::test
