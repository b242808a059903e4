#include "platform/deep_link.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/folders.h"
#include "platform/linux/xdg.h"

namespace melvra::platform {

namespace {

namespace fs = std::filesystem;
using linux_desktop::trim_blanks;

constexpr std::string_view kDefaultsGroup = "[Default Applications]";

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

// An Exec argument in double quotes, as desktop entries escape them; a
// percent sign is doubled so that it is not read as a field code.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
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

// Writes through a temporary file in the same folder, so that a crash never
// leaves half a file behind.
std::expected<void, std::string> write_file(const fs::path& file, const std::string& content) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return std::unexpected("cannot create " + file.parent_path().string() + ": " + error.message());
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << content;
    if (!out.flush()) return std::unexpected("cannot write " + temporary.string());
  }
  fs::rename(temporary, file, error);
  if (error) return std::unexpected("cannot write " + file.string() + ": " + error.message());
  return {};
}

// The value of `key` in the defaults group of mimeapps.list, if any.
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
      return std::string(trim_blanks(line.substr(equals + 1)));
    }
  }
  return std::nullopt;
}

// The lines with `key` set to `value` in the defaults group (added, with the
// group when missing), or removed there when `value` is empty.
std::string with_default(std::vector<std::string> lines, const std::string& key, const std::string& value) {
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
  std::string text;
  for (const auto& line : out) text += line + "\n";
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

}  // namespace

std::expected<void, std::string> register_url_scheme(const std::string& scheme) {
  const auto dirs = folders_for(scheme);
  if (!dirs) return std::unexpected(dirs.error());
  const auto& [data, config] = *dirs;
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("cannot find the program's own path: " + error.message());

  std::ostringstream entry;
  entry << "[Desktop Entry]\nType=Application\nName=Melvra\nExec=" << quoted(executable.string())
        << " %u\nMimeType=" << mime_type(scheme) << ";\nNoDisplay=true\nTerminal=false\n";
  if (auto written = write_file(data / "applications" / entry_name(scheme), entry.str()); !written) return written;

  const fs::path list = config / "mimeapps.list";
  auto lines = read_lines(list);
  if (!lines) return std::unexpected(lines.error());
  return write_file(list, with_default(std::move(*lines), mime_type(scheme), entry_name(scheme)));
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
  if (default_of(*lines, mime_type(scheme)) != entry_name(scheme)) return {};
  return write_file(list, with_default(std::move(*lines), mime_type(scheme), ""));
}

std::expected<bool, std::string> is_url_scheme_registered(const std::string& scheme) {
  const auto dirs = folders_for(scheme);
  if (!dirs) return std::unexpected(dirs.error());
  const auto& [data, config] = *dirs;
  const auto lines = read_lines(config / "mimeapps.list");
  if (!lines) return std::unexpected(lines.error());
  std::error_code error;
  return default_of(*lines, mime_type(scheme)) == entry_name(scheme) &&
         fs::exists(data / "applications" / entry_name(scheme), error);
}

}  // namespace melvra::platform
