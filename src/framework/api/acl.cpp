/*
 * Turns the granted capabilities into flat tables that answer a command lookup by key. resolve()
 * walks the capabilities in sorted order, split() cuts each reference into manifest and name, and
 * expand() follows sets down to single permissions. Each permission then lands in the allowed and
 * denied tables under its command_key(), or in a plugin's global scope when it names no command.
 * label_matches() stands apart from this and tests one label against one pattern.
 */
#include "framework/api/acl.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace melvra::fw::acl {

// Only the "core:" prefix is cut, so a plugin key such as "fs" passes through whole. resolve()
// cuts the same prefix for global_scopes, and both must agree on the plugin name.
std::string command_key(std::string_view manifest_key, std::string_view command) {
  std::string_view plugin = manifest_key;
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  return fmt::format("plugin:{}|{}", plugin, command);
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one back-tracking point for the last "*".
  std::size_t p = 0;
  std::size_t l = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first takes an empty run; `resume` remembers where that run ends in the label.
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching restarts after it. With
      // "a*c" and "abcc", the star grows over "b", then over "bc", and the final "c" fits.
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over match nothing, so "main-*" accepts "main-"; any other leftover pattern text
  // fails.
  return p == pattern.size();
}

namespace {

struct Reference {
  std::string manifest;
  std::string name;  // a permission, a set or "default"
};

// "core:window:allow-show" -> {"core:window", "allow-show"}; "fs:default" ->
// {"fs", "default"}; "core:default" -> {"core", "default"}. The name is what
// follows the last colon.
Reference split(std::string_view reference) {
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {std::string(reference), "default"};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

struct Expanded {
  // The pointer leads into the catalogue's own map, so the catalogue must stay in place while a
  // list of these is in use.
  std::string manifest;
  const Permission* permission;
};

// Appends to `out` depth first, in declared order and with repeats. On an error `out` may be
// partly filled, and resolve() drops it.
Result<> expand(const Catalogue& catalogue, const Reference& reference, std::vector<Expanded>& out, int depth) {
  if (depth > 32) return std::unexpected(fmt::format("permission set cycle at {}:{}", reference.manifest, reference.name));
  const auto manifest = catalogue.find(reference.manifest);
  if (manifest == catalogue.end()) {
    return std::unexpected(fmt::format("unknown plugin manifest `{}`", reference.manifest));
  }
  const Manifest& m = manifest->second;
  const PermissionSet* set = nullptr;
  // A set wins over a permission of the same name. Without a default set, "default" is looked up
  // like any other name.
  if (reference.name == "default" && m.default_set) {
    set = &*m.default_set;
  } else if (const auto found = m.sets.find(reference.name); found != m.sets.end()) {
    set = &found->second;
  } else if (const auto permission = m.permissions.find(reference.name); permission != m.permissions.end()) {
    out.push_back({reference.manifest, &permission->second});
    return {};
  } else {
    return std::unexpected(fmt::format("unknown permission `{}:{}`", reference.manifest, reference.name));
  }
  for (const auto& member : set->permissions) {
    // A member names its own manifest's permission or set, or (only in the
    // "core" default set) another manifest's default set.
    const Reference next = member.find(':') == std::string::npos ? Reference{reference.manifest, member} : split(member);
    if (auto done = expand(catalogue, next, out, depth + 1); !done) return done;
  }
  return {};
}

}  // namespace

Result<Tables> resolve(Catalogue catalogue, std::vector<Capability> capabilities) {
  Tables tables;
  // Stable, so capabilities with equal identifiers keep their declared order, and the same input
  // yields the same scope ids.
  std::ranges::stable_sort(capabilities, {}, &Capability::identifier);
  std::uint64_t next_scope = 1;
  for (const auto& capability : capabilities) {
    // The set gives the sorted, unique window list; webviews are copied as declared.
    std::set<std::string> windows(capability.windows.begin(), capability.windows.end());
    ResolvedEntry base{.local = capability.local,
                       .remote_url = capability.remote_url,
                       .windows = {windows.begin(), windows.end()},
                       .webviews = capability.webviews,
                       .scope_id = std::nullopt};
    for (const auto& reference : capability.permissions) {
      std::vector<Expanded> expanded;
      if (auto done = expand(catalogue, split(reference), expanded, 0); !done) {
        return std::unexpected(fmt::format("capability `{}`: {}", capability.identifier, done.error()));
      }
      for (const auto& [manifest, permission] : expanded) {
        const bool has_scope = permission->scope_allow || permission->scope_deny;
        if (permission->allow.empty() && permission->deny.empty()) {
          if (!has_scope) continue;
          std::string plugin = manifest.starts_with("core:") ? manifest.substr(5) : manifest;
          // Scopes of all capabilities add up here per plugin, without regard to the windows they
          // were granted to.
          auto& scope = tables.global_scopes[plugin];
          if (permission->scope_allow) scope.allow.insert(scope.allow.end(), permission->scope_allow->begin(), permission->scope_allow->end());
          if (permission->scope_deny) scope.deny.insert(scope.deny.end(), permission->scope_deny->begin(), permission->scope_deny->end());
          continue;
        }
        ResolvedEntry entry = base;
        if (has_scope) {
          // One id serves every command of this permission. A permission reached twice gets two
          // ids and two entries per command.
          entry.scope_id = next_scope++;
          tables.command_scopes[*entry.scope_id] = {permission->scope_allow.value_or(std::vector<ScopeValue>{}),
                                                    permission->scope_deny.value_or(std::vector<ScopeValue>{})};
        }
        for (const auto& command : permission->allow) tables.allowed[command_key(manifest, command)].push_back(entry);
        for (const auto& command : permission->deny) tables.denied[command_key(manifest, command)].push_back(entry);
      }
    }
  }
  // Moved only now, because the expanded permissions above point into it.
  tables.catalogue = std::move(catalogue);
  return tables;
}

}  // namespace melvra::fw::acl
