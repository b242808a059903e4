/*
 * Decides whether a command may run for a given window, web view and origin. Plugin commands, and
 * the program's own when the tables ask for it, must miss the denied table and hit the allowed
 * one; other commands need only an app origin. The mutex guards the table pointer, which is
 * replaced as a whole.
 */
#include "framework/api/permissions.h"

#include <algorithm>

#include <fmt/format.h>

namespace melvra::fw {

namespace {

// The origin must fit first: a local entry serves app pages only, and a remote entry needs a URL
// pattern that fits. After that a web view or a window pattern is enough, and an entry with
// neither list filled matches nothing.
bool matches(const acl::ResolvedEntry& entry, const std::string& window, const std::string& webview,
             const Origin& origin) {
  if (entry.local != origin.is_app()) return false;
  if (!entry.local && !(entry.remote_url && acl::label_matches(*entry.remote_url, origin.url))) return false;
  const auto any = [](const std::vector<std::string>& patterns, const std::string& label) {
    return std::ranges::any_of(patterns, [&](const std::string& pattern) { return acl::label_matches(pattern, label); });
  };
  return any(entry.webviews, webview) || any(entry.windows, window);
}

bool any_match(const std::map<std::string, std::vector<acl::ResolvedEntry>>& table, const std::string& command,
               const std::string& window, const std::string& webview, const Origin& origin) {
  const auto found = table.find(command);
  if (found == table.end()) return false;
  return std::ranges::any_of(found->second, [&](const auto& entry) { return matches(entry, window, webview, origin); });
}

}  // namespace

void PermissionAuthority::allow_app_commands(const std::vector<std::string>& commands) {
  std::lock_guard lock(mutex_);
  app_commands_.insert(commands.begin(), commands.end());
}

void PermissionAuthority::set_tables(std::shared_ptr<const acl::Tables> tables) {
  std::lock_guard lock(mutex_);
  tables_ = std::move(tables);
}

Result<> PermissionAuthority::check(const std::string& command, const std::string& window, const std::string& webview,
                                    const Origin& origin) const {
  const auto refused = [&] { return std::unexpected(fmt::format("Command {} not allowed by ACL", command)); };
  std::lock_guard lock(mutex_);
  const bool plugin = command.starts_with("plugin:");
  if (!plugin && !(tables_ && tables_->check_own_commands)) {
    if (!origin.is_app()) return refused();
    return {};
  }
  if (!tables_) return refused();
  // Denied is asked before allowed, so a command that matches in both tables is refused.
  if (any_match(tables_->denied, command, window, webview, origin)) return refused();
  if (!any_match(tables_->allowed, command, window, webview, origin)) return refused();
  return {};
}

// Returns a copy, usable after the lock is released. No tables or an unknown plugin gives an empty
// scope.
acl::ResolvedScope PermissionAuthority::global_scope(std::string_view plugin) const {
  std::lock_guard lock(mutex_);
  if (!tables_) return {};
  const auto found = tables_->global_scopes.find(std::string(plugin));
  return found == tables_->global_scopes.end() ? acl::ResolvedScope{} : found->second;
}

}  // namespace melvra::fw
