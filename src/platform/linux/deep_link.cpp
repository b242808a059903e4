#include "platform/deep_link.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "platform/app_identity.h"
#include "platform/folders.h"
#include "platform/linux/xdg.h"

namespace melvra::platform {

namespace {

namespace fs = std::filesystem;
using linux_desktop::trim_blanks;

constexpr std::string_view kDefaultsGroup = "[Default Applications]";
// The program's own files, which the handler of its links opens too. The
// names are those of the MIME package the program installs.
constexpr std::array<std::string_view, 2> kFileTypes = {"application/x-melvrapreset", "application/x-melvraplaylist"};
// An installed desktop entry is a few lines; anything much larger is not one.
constexpr std::uintmax_t kMaxEntrySize = 64 * 1024;

std::expected<void, std::string> check_scheme(const std::string& scheme) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool valid = !scheme.empty() && letter(scheme.front());
  for (const char c : scheme) valid = valid && (letter(c) || digit(c) || c == '+' || c == '-' || c == '.');
  if (!valid) return std::unexpected("invalid URL scheme: " + scheme);
  return {};
}

std::string entry_name(const std::string& scheme) { return "melvra-" + scheme + "-handler.desktop"; }
std::string mime_type(const std::string& scheme) { return "x-scheme-handler/" + scheme; }

// What the handler entry of `scheme` opens: its links, then the files.
std::vector<std::string> handled_types(const std::string& scheme) {
  std::vector<std::string> types{mime_type(scheme)};
  types.insert(types.end(), kFileTypes.begin(), kFileTypes.end());
  return types;
}

// Whether an Exec line's program is this very executable: the same file,
// named by path or found as a name on $PATH as a launcher would find it.
bool is_this_program(const std::string& program, const fs::path& self) {
  std::error_code error;
  if (program.find('/') != std::string::npos) return fs::equivalent(program, self, error);
  const char* search = std::getenv("PATH");
  std::string_view rest = search != nullptr ? search : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (::access(candidate.c_str(), X_OK) == 0) return fs::equivalent(candidate, self, error);
  }
  return false;
}

// The program's installed desktop entry, <identifier>.desktop in the first
// system data folder that holds one: its file name and the types it serves,
// when it runs this very executable.
struct InstalledEntry {
  std::string name;
  std::vector<std::string> types;
};
std::optional<InstalledEntry> installed_entry_of(const fs::path& self) {
  const std::string identifier = app_user_model_id();
  if (identifier.empty()) return std::nullopt;
  const std::string name = identifier + ".desktop";
  for (const auto& folder : folders::system_data_folders()) {
    const fs::path file = folder / "applications" / name;
    std::error_code error;
    if (!fs::is_regular_file(file, error)) continue;
    if (fs::file_size(file, error) > kMaxEntrySize || error) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const auto exec = linux_desktop::desktop_entry_value(text.str(), "Exec");
    const auto program = exec ? linux_desktop::exec_program(*exec) : std::nullopt;
    if (!program || !is_this_program(*program, self)) return std::nullopt;
    InstalledEntry entry{name, {}};
    const std::string listed = linux_desktop::desktop_entry_value(text.str(), "MimeType").value_or("");
    std::string_view types = listed;
    while (!types.empty()) {
      const auto semicolon = types.find(';');
      const std::string_view type = trim_blanks(types.substr(0, semicolon));
      types = semicolon == std::string_view::npos ? std::string_view() : types.substr(semicolon + 1);
      if (!type.empty()) entry.types.emplace_back(type);
    }
    return entry;
  }
  return std::nullopt;
}

bool serves(const InstalledEntry& entry, const std::string& type) {
  return std::find(entry.types.begin(), entry.types.end(), type) != entry.types.end();
}

std::expected<std::vector<std::string>, std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::error_code error;
  if (!fs::exists(file, error)) return lines;
  std::ifstream in(file);
  if (!in) return std::unexpected("cannot read " + file.string());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::expected<void, std::string> write_file(const fs::path& file, const std::string& content) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return std::unexpected("cannot create " + file.parent_path().string() + ": " + error.message());
  if (auto written = core::replace_file(file, content, 0644); !written) {
    return std::unexpected("cannot write " + file.string() + ": " + written.error());
  }
  return {};
}

// The first desktop file named by `key` in the defaults group of
// mimeapps.list, if any.
std::optional<std::string> default_of(const std::vector<std::string>& lines, const std::string& key) {
  bool in_defaults = false;
  for (const auto& raw : lines) {
    const std::string_view line = trim_blanks(raw);
    if (line.starts_with('[')) {
      in_defaults = line == kDefaultsGroup;
      continue;
    }
    const auto equals = line.find('=');
    if (in_defaults && equals != std::string_view::npos && trim_blanks(line.substr(0, equals)) == key) {
      const std::string_view value = trim_blanks(line.substr(equals + 1));
      return std::string(trim_blanks(value.substr(0, value.find(';'))));
    }
  }
  return std::nullopt;
}

// The lines with `key` set to `value` in the defaults group (added, with the
// group when missing), or removed there when `value` is empty.
std::vector<std::string> with_default(const std::vector<std::string>& lines, const std::string& key,
                                      const std::string& value) {
  std::vector<std::string> out;
  bool in_defaults = false;
  bool written = value.empty();
  bool group_seen = false;
  for (const auto& raw : lines) {
    const std::string_view line = trim_blanks(raw);
    if (line.starts_with('[')) {
      if (in_defaults && !written) {
        out.push_back(key + "=" + value);
        written = true;
      }
      in_defaults = line == kDefaultsGroup;
      group_seen = group_seen || in_defaults;
      out.push_back(raw);
      continue;
    }
    const auto equals = line.find('=');
    if (in_defaults && equals != std::string_view::npos && trim_blanks(line.substr(0, equals)) == key) {
      if (!written) {
        out.push_back(key + "=" + value);
        written = true;
      }
      continue;
    }
    out.push_back(raw);
  }
  if (!written) {
    if (!group_seen) out.emplace_back(kDefaultsGroup);
    out.push_back(key + "=" + value);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The data and configuration folders, once the scheme is known to be one.
std::expected<std::pair<fs::path, fs::path>, std::string> folders_for(const std::string& scheme) {
  if (auto valid = check_scheme(scheme); !valid) return std::unexpected(valid.error());
  auto data = folders::base_folder(folders::Base::data);
  if (!data) return std::unexpected(data.error());
  auto config = folders::base_folder(folders::Base::config);
  if (!config) return std::unexpected(config.error());
  return std::pair{std::move(*data), std::move(*config)};
}

std::expected<fs::path, std::string> own_path() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("cannot find the program's own path: " + error.message());
  return executable;
}

// Whether the user's default for the scheme leaves its links to `installed`.
bool links_go_to(const InstalledEntry& installed, const std::vector<std::string>& list, const std::string& scheme) {
  const auto chosen = default_of(list, mime_type(scheme));
  return serves(installed, mime_type(scheme)) && (!chosen || *chosen == installed.name);
}

}  // namespace

std::expected<void, std::string> register_url_scheme(const std::string& scheme) {
  const auto dirs = folders_for(scheme);
  if (!dirs) return std::unexpected(dirs.error());
  const auto& [data, config] = *dirs;
  const auto executable = own_path();
  if (!executable) return std::unexpected(executable.error());
  const fs::path list = config / "mimeapps.list";
  auto lines = read_lines(list);
  if (!lines) return std::unexpected(lines.error());
  const auto types = handled_types(scheme);

  // The installed entry runs this program for everything the handler would
  // open, the links go to it, and no default names a handler entry written
  // by an earlier start (perhaps of another copy): nothing to write.
  if (const auto installed = installed_entry_of(*executable)) {
    const bool all_served = std::all_of(types.begin(), types.end(), [&](const auto& t) { return serves(*installed, t); });
    const bool none_ours = std::none_of(types.begin(), types.end(),
                                        [&](const auto& t) { return default_of(*lines, t) == entry_name(scheme); });
    if (all_served && none_ours && links_go_to(*installed, *lines, scheme)) return {};
  }

  std::string mime_types;
  for (const auto& type : types) mime_types += type + ";";
  std::ostringstream entry;
  entry << "[Desktop Entry]\nType=Application\nName=Melvra\nExec=" << linux_desktop::exec_argument(executable->string())
        << " %u\nMimeType=" << mime_types << "\nNoDisplay=true\nTerminal=false\n";
  if (auto written = write_file(data / "applications" / entry_name(scheme), entry.str()); !written) return written;

  // The links always come here; a file type only when the user has not
  // given it to another program.
  for (const auto& type : types) {
    const auto chosen = default_of(*lines, type);
    if (type == mime_type(scheme) || !chosen || *chosen == entry_name(scheme)) {
      *lines = with_default(*lines, type, entry_name(scheme));
    }
  }
  return write_file(list, joined(*lines));
}

std::expected<void, std::string> unregister_url_scheme(const std::string& scheme) {
  const auto dirs = folders_for(scheme);
  if (!dirs) return std::unexpected(dirs.error());
  const auto& [data, config] = *dirs;
  std::error_code error;
  fs::remove(data / "applications" / entry_name(scheme), error);
  const fs::path list = config / "mimeapps.list";
  auto lines = read_lines(list);
  if (!lines) return std::unexpected(lines.error());
  // Another program's handler is left alone.
  bool changed = false;
  for (const auto& type : handled_types(scheme)) {
    if (default_of(*lines, type) != entry_name(scheme)) continue;
    *lines = with_default(*lines, type, "");
    changed = true;
  }
  if (!changed) return {};
  return write_file(list, joined(*lines));
}

std::expected<bool, std::string> is_url_scheme_registered(const std::string& scheme) {
  const auto dirs = folders_for(scheme);
  if (!dirs) return std::unexpected(dirs.error());
  const auto& [data, config] = *dirs;
  const auto lines = read_lines(config / "mimeapps.list");
  if (!lines) return std::unexpected(lines.error());
  std::error_code error;
  if (default_of(*lines, mime_type(scheme)) == entry_name(scheme) &&
      fs::exists(data / "applications" / entry_name(scheme), error)) {
    return true;
  }
  const auto executable = own_path();
  if (!executable) return std::unexpected(executable.error());
  const auto installed = installed_entry_of(*executable);
  return installed && links_go_to(*installed, *lines, scheme);
}

}  // namespace melvra::platform
