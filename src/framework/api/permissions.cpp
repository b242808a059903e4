#include "framework/api/permissions.h"

#include <fmt/format.h>

namespace melvra::fw {

void PermissionAuthority::allow_app_commands(const std::vector<std::string>& commands) {
  app_commands_.insert(commands.begin(), commands.end());
}

void PermissionAuthority::allow_plugin_command(const std::string& command, const std::vector<std::string>& windows) {
  plugin_commands_[command].insert(windows.begin(), windows.end());
}

Result<> PermissionAuthority::check(const std::string& command, const std::string& window,
                                    const std::string& /*webview*/, const Origin& origin) const {
  const auto refused = [&] { return std::unexpected(fmt::format("Command {} not allowed by ACL", command)); };
  if (command.starts_with("plugin:")) {
    // Plugin commands are refused unless granted to the window.
    const auto granted = plugin_commands_.find(command);
    if (granted == plugin_commands_.end() || !granted->second.contains(window)) return refused();
    return {};
  }
  if (app_commands_.contains(command) && !origin.is_app()) return refused();
  return {};
}

}  // namespace melvra::fw
