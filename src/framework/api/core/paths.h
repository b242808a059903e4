// Well-known folders by their page-side codes, and the path arithmetic of the
// "path" command family. Paths are handled as text with "/" separators, as
// the pages see them; nothing here touches the file system except the
// reading of the user's folder settings (through platform/folders.h).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/api/types.h"

namespace melvra::fw {

class AppHandle;

// The folder codes the pages send (the numbers are part of the page
// contract). The App* folders are the matching user folder followed by the
// app's identifier.
enum class BaseDirectory : int {
  audio = 1,
  cache = 2,
  config = 3,
  data = 4,
  local_data = 5,
  document = 6,
  download = 7,
  picture = 8,
  public_share = 9,
  video = 10,
  resource = 11,
  temp = 12,
  app_config = 13,
  app_data = 14,
  app_local_data = 15,
  app_cache = 16,
  app_log = 17,
  desktop = 18,
  executable = 19,
  font = 20,
  home = 21,
  runtime = 22,
  template_files = 23,
};

// What folder resolution reads, so that it can be given by hand in tests.
struct FolderEnvironment {
  std::filesystem::path home;
  std::string identifier;
  // The folder of the running program (for `resource`); empty when unknown.
  std::filesystem::path executable_dir;
  // An environment variable, or none when it is unset.
  std::function<std::optional<std::string>(std::string_view name)> variable;
};

// The environment of this process, with the home folder and identifier of
// `app`.
Result<FolderEnvironment> folder_environment(const AppHandle& app);

// The folder behind `code`. Errors: an unknown code ("unknown base directory
// {code}"), a folder this system does not have (a runtime folder the
// environment does not name), a missing home folder. The folders themselves
// follow platform/folders.h.
Result<std::filesystem::path> base_directory(const FolderEnvironment& environment, int code);
Result<std::filesystem::path> base_directory(const AppHandle& app, int code);

// The folder a scope pattern's leading variable names, by its name without
// the "$" ("DOWNLOAD", "APPDATA"; "DOCUMENTS" is the same as "DOCUMENT");
// none for any other name.
std::optional<BaseDirectory> base_directory_variable(std::string_view name);

// ---- path arithmetic ----

// Lexical: repeated and trailing separators collapse, "." goes, ".." takes
// the component before it (and stays at the root of an absolute path, or
// at the start of a relative one). The empty path is ".".
std::string normalize_path(std::string_view path);
// The pieces joined with single separators, then normalized. Empty pieces
// are skipped; an absolute piece is appended like any other, so that a
// piece never escapes by a leading "/".
std::string join_paths(const std::vector<std::string>& pieces);
// Like joining onto `cwd`, except that an absolute piece starts again from
// itself; the result is absolute and normalized.
std::string resolve_paths(const std::vector<std::string>& pieces, std::string_view cwd);
// The last component (trailing separators ignored), without `ext` when the
// name ends with it and is longer than it.
Result<std::string> path_basename(std::string_view path, std::optional<std::string_view> ext = std::nullopt);
// Everything before the last component; "" for a single relative component.
Result<std::string> path_dirname(std::string_view path);
// The text after the last "." of the last component, without the dot. A
// leading dot starts a hidden name, not an extension.
Result<std::string> path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);

}  // namespace melvra::fw
