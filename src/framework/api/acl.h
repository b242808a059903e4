// Access control for the pages' plugin commands: the permission catalogue
// (what every command family and plugin offers), the capabilities (what the
// program grants to which windows), and the resolved command table that
// follows from both when the program is built. Nothing changes them at run
// time; the permission authority checks every "plugin:" invoke against the
// table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/api/types.h"

namespace melvra::fw::acl {

// A scope value: {"path": <pattern>} for the file system, {"url": <pattern>}
// for the link opener.
using ScopeValue = Json;

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // commands
  std::vector<std::string> deny;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;  // empty everywhere, but present
  // Permissions or sets of the same manifest; the "core" default set names
  // other manifests' default sets as "<key>:default".
  std::vector<std::string> permissions;
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

// Manifest key -> manifest. Keys "core:<family>" hold the framework's own
// command families, "core" gathers their default sets, others are plugins.
using Catalogue = std::map<std::string, Manifest>;

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // glob patterns
  std::vector<std::string> webviews;     // glob patterns
  std::vector<std::string> permissions;  // "<manifest key>:<permission or set>"
  bool local = true;                     // the app's own pages
  std::optional<std::string> remote_url; // a URL pattern, when not local
};

struct ResolvedEntry {
  bool local = true;
  std::optional<std::string> remote_url;
  std::vector<std::string> windows;  // sorted, no repeats
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope_id;
  bool operator==(const ResolvedEntry&) const = default;
};

struct ResolvedScope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct Tables {
  Catalogue catalogue;
  // "plugin:<name>|<command>" -> entries
  std::map<std::string, std::vector<ResolvedEntry>> allowed;
  std::map<std::string, std::vector<ResolvedEntry>> denied;
  std::map<std::uint64_t, ResolvedScope> command_scopes;
  std::map<std::string, ResolvedScope> global_scopes;  // by plugin name
  bool check_own_commands = false;
};

// Resolves the capabilities against the catalogue (capabilities in
// ascending order of identifier, references in declared order, expansion
// keeping order and repetitions). An unknown reference is an error of the
// declarations.
Result<Tables> resolve(Catalogue catalogue, std::vector<Capability> capabilities);

// The command key of a manifest's command: "core:window" + "show" gives
// "plugin:window|show", "fs" + "read_file" gives "plugin:fs|read_file".
std::string command_key(std::string_view manifest_key, std::string_view command);

// Glob match of a window or webview label ("*" any run, "?" one character).
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace melvra::fw::acl
