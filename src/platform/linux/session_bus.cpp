/*
 * Finds the address of a session bus that already exists, first from the environment and then from
 * a socket in the session's runtime folder, and turns GLib errors into strings.
 */
#include "platform/linux/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/folders.h"

namespace melvra::platform::linux_desktop {

std::expected<std::string, std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  if (const auto runtime = folders::session_runtime_folder()) {
    const std::string socket = (*runtime / "bus").string();
    struct stat info {};
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      // Escaping keeps special characters from breaking the address syntax: a space in the path
      // becomes "%20".
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = fmt::format("unix:path={}", escaped);
      g_free(escaped);
      return address;
    }
  }
  return std::unexpected(std::string("no session bus: DBUS_SESSION_BUS_ADDRESS is not set"));
}

// Takes ownership of the error: the text is copied before the free, so the caller must not use the
// pointer afterwards.
std::string take_error_message(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

}  // namespace melvra::platform::linux_desktop
