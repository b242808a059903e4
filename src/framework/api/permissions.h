// Decides whether a page may invoke a command.
#pragma once

#include <map>
#include <set>
#include <string>

#include "framework/api/types.h"

namespace melvra::fw {

class PermissionAuthority {
 public:
  // The program's own commands: allowed from the app's own pages of every
  // window, refused from remote pages.
  void allow_app_commands(const std::vector<std::string>& commands);
  // A plugin command ("plugin:<plugin>|<command>") for the pages of these
  // windows, whatever page they show.
  void allow_plugin_command(const std::string& command, const std::vector<std::string>& windows);

  // Success, or "Command {} not allowed by ACL". A command that no rule
  // names passes here and is left to the dispatcher, which does not know it.
  Result<> check(const std::string& command, const std::string& window, const std::string& webview,
                 const Origin& origin) const;

 private:
  std::set<std::string, std::less<>> app_commands_;
  std::map<std::string, std::set<std::string>, std::less<>> plugin_commands_;
};

}  // namespace melvra::fw
