// Linux: the bus daemon's NameHasOwner for the watcher's name.
#include "platform/tray_host.h"

#include <string>

#include "core/log.h"
#include "platform/linux/session_bus.h"

namespace melvra::platform {

namespace {

constexpr std::string_view kLogTarget = "melvra_lib::platform::tray_host";
// Bounds in milliseconds the blocking wait for the NameHasOwner reply, so a bus daemon that does
// not answer reads as no watcher after one second.
constexpr int kTimeoutMs = 1000;

}  // namespace

bool status_notifier_watcher_present() {
  // Only a bus the session already has: GIO would otherwise start one.
  if (!linux_desktop::session_bus_address()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    MELVRA_DEBUG(kLogTarget, log::tag::sys, "no session bus: {}", linux_desktop::take_error_message(error));
    return false;
  }
  const std::string name(kStatusNotifierWatcherName);
  // The expected type "(b)" turns a reply of another shape into an error, so the g_variant_get
  // below can rely on finding one boolean.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  // Released before the reply is looked at, so the failing and the succeeding path both give back
  // the reference that g_bus_get_sync returned.
  g_object_unref(bus);
  if (reply == nullptr) {
    MELVRA_DEBUG(kLogTarget, log::tag::sys, "NameHasOwner failed: {}", linux_desktop::take_error_message(error));
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace melvra::platform
