// What the commands of the file-system plugin may reach: the app's global
// scope for the plugin, compiled once, and the paths the user hands over.
// A path passes when no denied pattern matches it and an allowed one does,
// both as written (normalised) and as the file system resolves it; the
// rules in full are in fs.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/api/acl.h"
#include "framework/api/core/paths.h"

namespace melvra::fw::plugins {

inline constexpr std::string_view kFsLogTarget = "melvra_lib::plugins::fs";

// The folders that base-folder codes and scope variables stand for, taken
// once when the plugin is set up; none when the app has no home folder.
using Folders = std::optional<FolderEnvironment>;

// Whether a command acts on what a link points to, or on the link itself.
enum class Follow : std::uint8_t { yes, no };

// Any thread, except `compile`.
class FsScope {
 public:
  // Keeps the folders and compiles the global scope: a leading scope
  // variable becomes its folder, a pattern whose variable names no folder
  // here is dropped. Called at set-up, before any command runs.
  void compile(Folders folders, const acl::ResolvedScope& global);

  // The user's own grants, which only grow: a single file, or a folder with
  // its direct entries (`recursive` false) or everything below it.
  void add_file(const std::filesystem::path& path);
  void add_folder(const std::filesystem::path& path, bool recursive);

  // The path a command may act on: `raw` joined to the base folder when it
  // is relative, normalised, and checked as written and as resolved.
  // Errors: the base folder's, "forbidden path: <path>".
  Result<std::filesystem::path> checked_path(const std::string& raw, std::optional<std::uint32_t> base,
                                             Follow follow);

 private:
  struct PatternLists {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
  };
  bool permits(std::string_view path);
  void add_own(std::string pattern);

  Folders folders_;  // written by `compile` only
  std::mutex mutex_;
  PatternLists compiled_;  // the global scope with its variables replaced
  PatternLists own_;       // what the user handed over
};

}  // namespace melvra::fw::plugins
