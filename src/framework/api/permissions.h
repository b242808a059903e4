// The runtime authority: every invoke passes here before it reaches a plugin
// or the program's command dispatcher.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/api/acl.h"
#include "framework/api/invoke.h"

namespace melvra::fw {

class PermissionAuthority {
 public:
  // The program's own commands. Unless the tables ask for them to be
  // checked, they pass from the app's own pages of every window and are
  // refused from remote pages.
  void allow_app_commands(const std::vector<std::string>& commands);
  // The compiled tables; without them every plugin command is refused.
  void set_tables(std::shared_ptr<const acl::Tables> tables);

  // Success, or "Command {} not allowed by ACL" with the full name.
  Result<> check(const std::string& command, const std::string& window, const std::string& webview,
                 const Origin& origin) const;
  acl::ResolvedScope global_scope(std::string_view plugin) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> app_commands_;
  std::shared_ptr<const acl::Tables> tables_;
};

}  // namespace melvra::fw
