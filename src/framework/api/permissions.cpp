#include "framework/api/permissions.h"

#include <fmt/format.h>

namespace melvra::fw {

void PermissionAuthority::allow_app_commands(const std::vector<std::string>& commands) {
  app_commands_.insert(commands.begin(), commands.end());
}

Result<> PermissionAuthority::check(const std::string& command, const std::string& /*window*/,
                                    const std::string& /*webview*/, const Origin& origin) const {
  const auto refused = [&] { return std::unexpected(fmt::format("Command {} not allowed by ACL", command)); };
  if (command.starts_with("plugin:")) return refused();  // no plugin command is granted to any page yet
  if (app_commands_.contains(command) && !origin.is_app()) return refused();
  return {};
}

}  // namespace melvra::fw
