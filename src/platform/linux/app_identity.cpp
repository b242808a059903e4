#include "platform/app_identity.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <mutex>

namespace melvra::platform {

namespace {
std::mutex g_mutex;
std::string g_id;
}  // namespace

// On Linux the desktop matches windows to the program by the window class and
// the desktop file, both taken from this id when the window back end starts.
bool set_app_user_model_id(std::string_view id) {
  std::lock_guard lock(g_mutex);
  g_id = id;
  return true;
}

std::string app_user_model_id() {
  std::lock_guard lock(g_mutex);
  return g_id;
}

std::optional<std::string> machine_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  // A name cut at the buffer's end may come without its terminator.
  return std::string(buffer.data());
}

}  // namespace melvra::platform
