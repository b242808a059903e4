/*
 * Turns the numeric folder codes and variable names that pages use into folders, and does path
 * arithmetic on plain text. A folder lookup first gathers the home folder, identifier, program
 * folder and environment reader into a FolderEnvironment and then picks the folder from that
 * value, so the lookup can also run on a hand-made one. The arithmetic shares two helpers, one
 * that splits at slashes and one that drops trailing slashes. Joining and resolving both build a
 * raw string and leave the cleaning to normalize_path.
 */
#include "framework/api/core/paths.h"

#include <fmt/format.h>

#include "framework/api/app.h"
#include "platform/folders.h"

namespace melvra::fw {

namespace {

namespace fs = std::filesystem;
namespace folders = platform::folders;

folders::Environment places_of(const FolderEnvironment& environment) {
  return {environment.home, environment.variable};
}

// The user's own setting for the folder wins. Without one the fallback is placed under home, so a
// home of /home/u with no music setting gives /home/u/Music.
fs::path user_dir_or(const FolderEnvironment& environment, folders::Named name, std::string_view fallback) {
  if (auto found = folders::named_folder(places_of(environment), name)) return *found;
  return environment.home / fallback;
}

// Drops the empty parts that leading, doubled and trailing slashes leave: "/a//b/" gives a and b.
// The views point into `path`, so that text must outlive the result.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The path without trailing separators; "/" stays "/".
std::string_view strip_trailing(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

// ---------------------------------------------------------------- folders

Result<FolderEnvironment> folder_environment(const AppHandle& app) {
  auto home = app.home_dir();
  if (!home) return std::unexpected(std::move(home.error()));
  FolderEnvironment environment;
  environment.home = std::move(*home);
  environment.identifier = app.context().identifier;
  // An unknown program path is no error here: the field stays empty, and base_directory refuses
  // the resource code later because of it.
  if (auto executable = app.executable_path()) environment.executable_dir = executable->parent_path();
  // Must follow the assignment of home above, because the reader is made for that folder.
  environment.variable = folders::process_environment(environment.home).variable;
  return environment;
}

Result<fs::path> base_directory(const FolderEnvironment& environment, int code) {
  // The range test comes before the cast and relies on the enum running from 1 to 23 without gaps,
  // so 0 and 24 are refused here. A code added at either end must move these bounds.
  if (code < static_cast<int>(BaseDirectory::audio) || code > static_cast<int>(BaseDirectory::template_files)) {
    return std::unexpected(fmt::format("unknown base directory {}", code));
  }
  const auto directory = static_cast<BaseDirectory>(code);
  const auto& home = environment.home;
  // Temp is the one code answered without a home folder. Even resource, which is built from the
  // program's folder, is refused when home is empty.
  if (home.empty() && directory != BaseDirectory::temp) {
    return std::unexpected(std::string("the home folder is not known"));
  }
  const folders::Environment places = places_of(environment);
  const fs::path cache = folders::base_folder(places, folders::Base::cache);
  const fs::path config = folders::base_folder(places, folders::Base::config);
  const fs::path data = folders::base_folder(places, folders::Base::data);
  // Refuses an empty identifier because joining it would point at the base folder that all apps
  // share, not at a folder of this app.
  const auto per_app = [&](const fs::path& base) -> Result<fs::path> {
    if (environment.identifier.empty()) return std::unexpected(std::string("the app has no identifier"));
    return base / environment.identifier;
  };

  switch (directory) {
    case BaseDirectory::audio: return user_dir_or(environment, folders::Named::music, "Music");
    case BaseDirectory::cache: return cache;
    case BaseDirectory::config: return config;
    case BaseDirectory::data: return data;
    // Local data has no folder of its own here: it equals data, and app_local_data equals app_data
    // below.
    case BaseDirectory::local_data: return data;
    case BaseDirectory::document: return user_dir_or(environment, folders::Named::documents, "Documents");
    case BaseDirectory::download: return user_dir_or(environment, folders::Named::downloads, "Downloads");
    case BaseDirectory::picture: return user_dir_or(environment, folders::Named::pictures, "Pictures");
    case BaseDirectory::public_share: return user_dir_or(environment, folders::Named::public_share, "Public");
    case BaseDirectory::video: return user_dir_or(environment, folders::Named::videos, "Videos");
    case BaseDirectory::resource:
      // The program's resources sit next to it, wherever it was installed.
      if (environment.executable_dir.empty()) return std::unexpected(std::string("the program's folder is not known"));
      return environment.executable_dir;
    case BaseDirectory::temp: return folders::base_folder(places, folders::Base::temp);
    case BaseDirectory::app_config: return per_app(config);
    case BaseDirectory::app_data: return per_app(data);
    case BaseDirectory::app_local_data: return per_app(data);
    case BaseDirectory::app_cache: return per_app(cache);
    // The per-app check comes first so that a missing identifier is reported as such. With a data
    // folder /d and the identifier demo the result is /d/demo/logs.
    case BaseDirectory::app_log: {
      auto folder = per_app(data);
      if (!folder) return folder;
      return *folder / "logs";
    }
    case BaseDirectory::desktop: return user_dir_or(environment, folders::Named::desktop, "Desktop");
    case BaseDirectory::executable: return folders::base_folder(places, folders::Base::executables);
    case BaseDirectory::font: return data / "fonts";
    case BaseDirectory::home: return home;
    case BaseDirectory::runtime: return folders::runtime_folder(places);
    case BaseDirectory::template_files: return user_dir_or(environment, folders::Named::templates, "Templates");
  }
  // The switch names each code that the range test lets through, so this is reached only if the
  // enum and the switch drift apart.
  return std::unexpected(fmt::format("unknown base directory {}", code));
}

Result<fs::path> base_directory(const AppHandle& app, int code) {
  auto environment = folder_environment(app);
  if (!environment) return std::unexpected(std::move(environment.error()));
  return base_directory(*environment, code);
}

std::optional<BaseDirectory> base_directory_variable(std::string_view name) {
  // DOCUMENT and DOCUMENTS share one folder. The comparison is exact, so neither "download" nor
  // "$DOWNLOAD" finds an entry.
  static constexpr std::pair<std::string_view, BaseDirectory> kVariables[] = {
      {"AUDIO", BaseDirectory::audio},
      {"CACHE", BaseDirectory::cache},
      {"CONFIG", BaseDirectory::config},
      {"DATA", BaseDirectory::data},
      {"LOCALDATA", BaseDirectory::local_data},
      {"DOCUMENT", BaseDirectory::document},
      {"DOCUMENTS", BaseDirectory::document},
      {"DOWNLOAD", BaseDirectory::download},
      {"PICTURE", BaseDirectory::picture},
      {"PUBLIC", BaseDirectory::public_share},
      {"VIDEO", BaseDirectory::video},
      {"RESOURCE", BaseDirectory::resource},
      {"TEMP", BaseDirectory::temp},
      {"APPCONFIG", BaseDirectory::app_config},
      {"APPDATA", BaseDirectory::app_data},
      {"APPLOCALDATA", BaseDirectory::app_local_data},
      {"APPCACHE", BaseDirectory::app_cache},
      {"APPLOG", BaseDirectory::app_log},
      {"DESKTOP", BaseDirectory::desktop},
      {"EXE", BaseDirectory::executable},
      {"FONT", BaseDirectory::font},
      {"HOME", BaseDirectory::home},
      {"RUNTIME", BaseDirectory::runtime},
      {"TEMPLATE", BaseDirectory::template_files},
  };
  for (const auto& [variable, directory] : kVariables) {
    if (variable == name) return directory;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- arithmetic

std::string normalize_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  // `kept` works as a stack. For "/a/./b/../../../c" it holds a, then a and b, then loses both;
  // the third ".." finds it empty and is dropped because the path is absolute, so the result is
  // "/c".
  for (const auto part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." that was kept must not be cancelled by the next one, or "../../x" would shrink to
      // "x". In a relative path both stay, and "a/../../b" becomes "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  // Separators go between components and not before the first, because an absolute path already
  // starts with its slash.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

// Doubled slashes in the raw string are harmless, as normalizing removes them: "/a" and "/b"
// become "/a//b" and then "/a/b". If no piece has text, the result is ".".
std::string join_paths(const std::vector<std::string>& pieces) {
  std::string joined;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(piece);
  }
  return normalize_path(joined);
}

std::string resolve_paths(const std::vector<std::string>& pieces, std::string_view cwd) {
  std::string current(cwd);
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    if (piece.starts_with('/')) {
      // Drops what was gathered so far, `cwd` included: with "/w" and the pieces "a", "/b", "c"
      // the text goes "/w/a", "/b", "/b/c". The result is absolute only if `cwd` is or a piece
      // starts with a slash.
      current = piece;
    } else {
      current.push_back('/');
      current.append(piece);
    }
  }
  return normalize_path(current);
}

Result<std::string> path_basename(std::string_view path, std::optional<std::string_view> ext) {
  const std::string_view stripped = strip_trailing(path);
  const auto slash = stripped.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? stripped : stripped.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(fmt::format("path `{}` has no file name", path));
  }
  // The suffix is compared as given, with no dot implied: "photo.png" loses ".png" to become
  // "photo", but with "png" it becomes "photo.". A name equal to the suffix is kept whole, so the
  // result is not empty.
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) {
    return std::string(name.substr(0, name.size() - ext->size()));
  }
  return std::string(name);
}

Result<std::string> path_dirname(std::string_view path) {
  const std::string_view stripped = strip_trailing(path);
  if (stripped.empty() || stripped == "/") return std::unexpected(fmt::format("path `{}` has no parent folder", path));
  const auto slash = stripped.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return std::string("/");
  // Strips again because the cut can leave slashes behind: "/a//b" is cut to "/a/", which becomes
  // "/a".
  return std::string(strip_trailing(stripped.substr(0, slash)));
}

Result<std::string> path_extname(std::string_view path) {
  const auto name = path_basename(path);
  // A path without a file name takes the same way out as a name without a dot, so the caller gets
  // one kind of error. "a.tar.gz" gives "gz", while ".profile" and "name." have no extension.
  const auto dot = name ? name->rfind('.') : std::string::npos;
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) {
    return std::unexpected(fmt::format("path `{}` has no extension", path));
  }
  return name->substr(dot + 1);
}

bool path_is_absolute(std::string_view path) { return path.starts_with('/'); }

}  // namespace melvra::fw
