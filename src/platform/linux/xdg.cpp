// The user's folders on Linux: the XDG base directories and user-dirs.dirs.
#include "platform/folders.h"

#include <cstdlib>
#include <fstream>

#include "platform/linux/xdg.h"

namespace melvra::platform {

namespace linux_desktop {

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  // A text of blanks alone ends here; substr with npos as its start would throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Walks the text line by line and keeps only a view of the latest match, so the escapes are undone
// once, for the assignment that wins.
std::optional<std::string> desktop_entry_value(std::string_view entry, std::string_view key) {
  bool in_entry_group = false;
  std::optional<std::string_view> raw;
  while (!entry.empty()) {
    const auto newline = entry.find('\n');
    const std::string_view line = trim_blanks(entry.substr(0, newline));
    entry = newline == std::string_view::npos ? std::string_view() : entry.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches matching off again, so the same key in a later group
      // cannot replace the value found here.
      in_entry_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    // The whole name before the equals sign must match: a line "Name[de]=x" does not answer a
    // search for "Name".
    if (in_entry_group && equals != std::string_view::npos && trim_blanks(line.substr(0, equals)) == key) {
      raw = trim_blanks(line.substr(equals + 1));
    }
  }
  if (!raw) return std::nullopt;
  std::string value;
  for (std::size_t i = 0; i < raw->size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept as it stands.
    if ((*raw)[i] != '\\' || i + 1 == raw->size()) {
      value += (*raw)[i];
      continue;
    }
    switch (const char escaped = (*raw)[++i]) {
      case 's': value += ' '; break;
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      default:
        // "\\" is one backslash; an escape the format does not know stays.
        if (escaped != '\\') value += '\\';
        value += escaped;
    }
  }
  return value;
}

// Escapes for two readers at once: desktop_entry_value undoes the outer layer, exec_program the
// inner one. The path a$b is written as "a\\$b" in quotes; the first reader leaves a\$b and the
// second a$b. A change here has to be matched in both.
std::string exec_argument(std::string_view path) {
  std::string out = "\"";
  for (const char c : path) {
    switch (c) {
      // Written as a backslash and a letter, because a raw line break would end the key's line.
      // The cases that continue have written the whole character; those that break only add a
      // prefix and let the line after the switch append it.
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      // Escaped for the Exec key, and that backslash for the string value.
      case '"': case '`': case '$': out += "\\\\"; break;
      // One backslash becomes four: undoing the string value leaves two, and reading the quoted
      // argument leaves one.
      case '\\': out += "\\\\\\\\"; continue;
      case '%': out += '%'; break;
      default: break;
    }
    out += c;
  }
  return out + "\"";
}

// Works in two passes: doubled percent signs are made single over the whole line, then the first
// argument is cut out. For "/opt/a b" %U with the quotes in place the result is /opt/a b; what
// follows the closing quote is not looked at.
std::optional<std::string> exec_program(std::string_view exec) {
  std::string line;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    line += exec[i];
    if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
  }
  const std::string_view text = trim_blanks(line);
  // A plain word ends at the first blank and keeps its backslashes. An empty or blank line gives
  // an empty string here, not none.
  if (!text.starts_with('"')) return std::string(text.substr(0, text.find_first_of(" \t")));
  std::string program;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') return program;
    // The character after a backslash is taken literally, so an escaped quote does not end the
    // argument.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    program += text[i];
  }
  return std::nullopt;
}

}  // namespace linux_desktop

namespace folders {

namespace {

namespace fs = std::filesystem;

using linux_desktop::trim_blanks;

// user-dirs.dirs is a handful of lines; anything much larger is not one.
constexpr std::size_t kMaxUserDirsFile = 64 * 1024;

// Each place sets exactly one of `under_home` and `absolute`, and base_folder chooses by testing
// `under_home` for null.
struct BasePlace {
  const char* variable;
  const char* under_home;  // the usual place under the home folder; none: `absolute`
  const char* absolute;
};

BasePlace place_of(Base base) {
  switch (base) {
    case Base::config: return {"XDG_CONFIG_HOME", ".config", nullptr};
    case Base::data: return {"XDG_DATA_HOME", ".local/share", nullptr};
    case Base::cache: return {"XDG_CACHE_HOME", ".cache", nullptr};
    case Base::executables: return {"XDG_BIN_HOME", ".local/bin", nullptr};
    case Base::temp: break;
  }
  return {"TMPDIR", nullptr, "/tmp"};
}

// The keys are spelled as in the file, which differs from the enumerators in places: downloads is
// XDG_DOWNLOAD_DIR, without an S.
const char* key_of(Named folder) {
  switch (folder) {
    case Named::music: return "XDG_MUSIC_DIR";
    case Named::documents: return "XDG_DOCUMENTS_DIR";
    case Named::downloads: return "XDG_DOWNLOAD_DIR";
    case Named::pictures: return "XDG_PICTURES_DIR";
    case Named::public_share: return "XDG_PUBLICSHARE_DIR";
    case Named::videos: return "XDG_VIDEOS_DIR";
    case Named::desktop: return "XDG_DESKTOP_DIR";
    case Named::templates: break;
  }
  return "XDG_TEMPLATES_DIR";
}

// A folder variable counts only when it holds an absolute path; relative
// values are to be ignored.
std::optional<fs::path> absolute_variable(const Environment& environment, const char* name) {
  // An environment without a lookup function counts as one where no variable is set.
  if (!environment.variable) return std::nullopt;
  auto value = environment.variable(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

std::optional<std::string> process_variable(std::string_view name) {
  // The copy supplies the terminating null that getenv needs and a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An empty path means that HOME is not set; base_folder(Base) turns that into an error where the
// home folder is needed.
fs::path process_home() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? fs::path(home) : fs::path();
}

// The value of one `KEY="value"` line: quotes removed and backslash escapes
// undone, as the shell that the file is written for would.
std::optional<std::string> unquote(std::string_view value) {
  // The size test keeps a lone quote from counting as both the opening and the closing one. A
  // value without any quotes is returned as it is, its backslashes included.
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
      // A bare quote inside the outer pair, as in "a"b", makes the whole value invalid.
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
    // Only a whole "$HOME" counts: "$HOMEwork/x" is refused. The slashes are then stripped because
    // joining an absolute path to `home` would discard `home`.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // Returned directly, since joining an empty path would add a trailing slash.
    if (rest.empty()) return home;
    return home / fs::path(rest);
  }
  if (value.starts_with('/')) return fs::path(value);
  return std::nullopt;
}

}  // namespace

// Only the home folder is fixed here; variables are read from the process at each lookup.
Environment process_environment(fs::path home) { return {std::move(home), &process_variable}; }

// With an empty home folder the result is relative, such as ".config"; the overload that takes
// only a Base rules that out before it calls this one.
fs::path base_folder(const Environment& environment, Base base) {
  const BasePlace place = place_of(base);
  if (auto set = absolute_variable(environment, place.variable)) return *set;
  return place.under_home != nullptr ? environment.home / place.under_home : fs::path(place.absolute);
}

std::vector<fs::path> system_data_folders(const Environment& environment) {
  std::vector<fs::path> folders;
  const auto value = environment.variable ? environment.variable("XDG_DATA_DIRS") : std::nullopt;
  std::string_view rest = value ? std::string_view(*value) : std::string_view();
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Empty and relative entries are dropped: "/a::b:/c" gives /a and /c, in that order.
    if (entry.starts_with('/')) folders.emplace_back(entry);
  }
  // Used when the variable is unset and also when none of its entries was absolute.
  if (folders.empty()) folders = {"/usr/local/share", "/usr/share"};
  return folders;
}

std::expected<fs::path, std::string> runtime_folder(const Environment& environment) {
  if (auto runtime = absolute_variable(environment, "XDG_RUNTIME_DIR")) return *runtime;
  return std::unexpected(std::string("the runtime folder is not available: XDG_RUNTIME_DIR is not set"));
}

std::optional<fs::path> named_folder(const Environment& environment, Named folder) {
  const fs::path config = base_folder(environment, Base::config);
  std::ifstream file(config / "user-dirs.dirs", std::ios::binary);
  if (!file) return std::nullopt;
  std::string content(kMaxUserDirsFile, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  // Cut to what was read, so the zero bytes that filled the buffer are not parsed. Of a longer
  // file only the first kMaxUserDirsFile bytes are seen.
  content.resize(static_cast<std::size_t>(file.gcount()));

  const std::string_view key = key_of(folder);
  std::optional<fs::path> found;
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = trim_blanks(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || trim_blanks(line.substr(0, equals)) != key) continue;
    const auto value = unquote(trim_blanks(line.substr(equals + 1)));
    // A value that cannot be read is passed over, which leaves an earlier valid assignment in
    // force.
    if (!value) continue;
    // As in the shell, the last assignment wins.
    if (auto path = expand_user_dir(*value, environment.home)) found = std::move(path);
  }
  return found;
}

std::expected<fs::path, std::string> base_folder(Base base) {
  const Environment environment = process_environment(process_home());
  const BasePlace place = place_of(base);
  // A missing home folder matters only if the path would be built on it: an absolute
  // XDG_CONFIG_HOME is enough for the configuration folder, and the temporary folder does not use
  // it at all.
  if (place.under_home != nullptr && environment.home.empty() && !absolute_variable(environment, place.variable)) {
    return std::unexpected(std::string("could not find the home folder"));
  }
  return base_folder(environment, base);
}

std::array<const char*, 2> base_folder_variables(Base base) { return {place_of(base).variable, "HOME"}; }

std::vector<fs::path> system_data_folders() { return system_data_folders(process_environment(process_home())); }

// Asks only for a non-empty value, where runtime_folder also requires an absolute path.
std::optional<fs::path> session_runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  return fs::path(runtime);
}

}  // namespace folders

}  // namespace melvra::platform
