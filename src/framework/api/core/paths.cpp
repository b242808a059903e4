#include "framework/api/core/paths.h"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "framework/api/app.h"

namespace melvra::fw {

namespace {

namespace fs = std::filesystem;

// user-dirs.dirs is a handful of lines; anything much larger is not one.
constexpr std::size_t kMaxUserDirsFile = 64 * 1024;

// An XDG variable counts only when it holds an absolute path; relative
// values are to be ignored.
std::optional<fs::path> absolute_variable(const FolderEnvironment& environment, std::string_view name) {
  if (!environment.variable) return std::nullopt;
  auto value = environment.variable(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

fs::path variable_or(const FolderEnvironment& environment, std::string_view name, const fs::path& fallback) {
  return absolute_variable(environment, name).value_or(fallback);
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The value of one `KEY="value"` line: quotes removed and backslash escapes
// undone, as the shell that the file is written for would.
std::optional<std::string> unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
    if (value.find('"') != std::string_view::npos) return std::nullopt;
    return std::string(value);
  }
  std::string out;
  const std::string_view inner = value.substr(1, value.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) {
      out.push_back(inner[++i]);
    } else if (inner[i] == '"') {
      return std::nullopt;
    } else {
      out.push_back(inner[i]);
    }
  }
  return out;
}

// "$HOME/Music" or "/srv/music"; anything else is not a valid entry.
std::optional<fs::path> expand_user_dir(std::string_view value, const fs::path& home) {
  constexpr std::string_view kHome = "$HOME";
  if (value.starts_with(kHome)) {
    std::string_view rest = value.substr(kHome.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return home;
    return home / fs::path(rest);
  }
  if (value.starts_with('/')) return fs::path(value);
  return std::nullopt;
}

fs::path user_dir_or(const FolderEnvironment& environment, std::string_view name, std::string_view fallback) {
  if (auto found = xdg_user_dir(environment, name)) return *found;
  return environment.home / fallback;
}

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
  if (auto executable = app.executable_path()) environment.executable_dir = executable->parent_path();
  environment.variable = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return environment;
}

std::optional<fs::path> xdg_user_dir(const FolderEnvironment& environment, std::string_view name) {
  const fs::path config = variable_or(environment, "XDG_CONFIG_HOME", environment.home / ".config");
  std::ifstream file(config / "user-dirs.dirs", std::ios::binary);
  if (!file) return std::nullopt;
  std::string content(kMaxUserDirsFile, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(file.gcount()));

  const std::string key = fmt::format("XDG_{}_DIR", name);
  std::optional<fs::path> found;
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || trim(line.substr(0, equals)) != key) continue;
    const auto value = unquote(trim(line.substr(equals + 1)));
    if (!value) continue;
    // As in the shell, the last assignment wins.
    if (auto path = expand_user_dir(*value, environment.home)) found = std::move(path);
  }
  return found;
}

Result<fs::path> base_directory(const FolderEnvironment& environment, int code) {
  if (code < static_cast<int>(BaseDirectory::audio) || code > static_cast<int>(BaseDirectory::template_files)) {
    return std::unexpected(fmt::format("unknown base directory {}", code));
  }
  const auto directory = static_cast<BaseDirectory>(code);
  const auto& home = environment.home;
  if (home.empty() && directory != BaseDirectory::temp) {
    return std::unexpected(std::string("the home folder is not known"));
  }
  const fs::path cache = variable_or(environment, "XDG_CACHE_HOME", home / ".cache");
  const fs::path config = variable_or(environment, "XDG_CONFIG_HOME", home / ".config");
  const fs::path data = variable_or(environment, "XDG_DATA_HOME", home / ".local" / "share");
  const auto per_app = [&](const fs::path& base) -> Result<fs::path> {
    if (environment.identifier.empty()) return std::unexpected(std::string("the app has no identifier"));
    return base / environment.identifier;
  };

  switch (directory) {
    case BaseDirectory::audio: return user_dir_or(environment, "MUSIC", "Music");
    case BaseDirectory::cache: return cache;
    case BaseDirectory::config: return config;
    case BaseDirectory::data: return data;
    case BaseDirectory::local_data: return data;
    case BaseDirectory::document: return user_dir_or(environment, "DOCUMENTS", "Documents");
    case BaseDirectory::download: return user_dir_or(environment, "DOWNLOAD", "Downloads");
    case BaseDirectory::picture: return user_dir_or(environment, "PICTURES", "Pictures");
    case BaseDirectory::public_share: return user_dir_or(environment, "PUBLICSHARE", "Public");
    case BaseDirectory::video: return user_dir_or(environment, "VIDEOS", "Videos");
    case BaseDirectory::resource:
      // The program's resources sit next to it, wherever it was installed.
      if (environment.executable_dir.empty()) return std::unexpected(std::string("the program's folder is not known"));
      return environment.executable_dir;
    case BaseDirectory::temp: return variable_or(environment, "TMPDIR", "/tmp");
    case BaseDirectory::app_config: return per_app(config);
    case BaseDirectory::app_data: return per_app(data);
    case BaseDirectory::app_local_data: return per_app(data);
    case BaseDirectory::app_cache: return per_app(cache);
    case BaseDirectory::app_log: {
      auto folder = per_app(data);
      if (!folder) return folder;
      return *folder / "logs";
    }
    case BaseDirectory::desktop: return user_dir_or(environment, "DESKTOP", "Desktop");
    case BaseDirectory::executable: return variable_or(environment, "XDG_BIN_HOME", home / ".local" / "bin");
    case BaseDirectory::font: return data / "fonts";
    case BaseDirectory::home: return home;
    case BaseDirectory::runtime:
      if (auto runtime = absolute_variable(environment, "XDG_RUNTIME_DIR")) return *runtime;
      return std::unexpected(std::string("the runtime folder is not available: XDG_RUNTIME_DIR is not set"));
    case BaseDirectory::template_files: return user_dir_or(environment, "TEMPLATES", "Templates");
  }
  return std::unexpected(fmt::format("unknown base directory {}", code));
}

Result<fs::path> base_directory(const AppHandle& app, int code) {
  auto environment = folder_environment(app);
  if (!environment) return std::unexpected(std::move(environment.error()));
  return base_directory(*environment, code);
}

// ---------------------------------------------------------------- arithmetic

std::string normalize_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (const auto part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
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
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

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
  return std::string(strip_trailing(stripped.substr(0, slash)));
}

Result<std::string> path_extname(std::string_view path) {
  const auto name = path_basename(path);
  const auto dot = name ? name->rfind('.') : std::string::npos;
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) {
    return std::unexpected(fmt::format("path `{}` has no extension", path));
  }
  return name->substr(dot + 1);
}

bool path_is_absolute(std::string_view path) { return path.starts_with('/'); }

}  // namespace melvra::fw
