// What the Linux implementations that speak D-Bus share: finding the user's
// session bus without ever starting one, and GLib's error texts.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <string>

namespace melvra::platform::linux_desktop {

// The session bus of the environment: DBUS_SESSION_BUS_ADDRESS, else the
// socket "bus" in the user's runtime folder. An error when neither is there:
// GIO would otherwise start a bus of its own, which would outlive the program
// and belong to nobody.
std::expected<std::string, std::string> session_bus_address();

// The message of `error`, which is freed; "unknown error" without one.
std::string take_error_message(GError* error);

}  // namespace melvra::platform::linux_desktop
