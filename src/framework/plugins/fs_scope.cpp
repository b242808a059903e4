#include "framework/plugins/fs_scope.h"

#include <algorithm>
#include <span>
#include <system_error>

#include "core/log.h"
#include "framework/plugins/fs.h"

namespace melvra::fw::plugins {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kForbiddenPathText = "forbidden path: ";

// ---------------------------------------------------------------- folders

// The folder of a code, or none where this platform gives none.
std::optional<stdfs::path> folder_of(const Folders& folders, std::uint32_t code) {
  if (!folders) return std::nullopt;
  auto folder = base_directory(*folders, static_cast<int>(code));
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

Result<stdfs::path> base_folder(const Folders& folders, std::uint32_t code) {
  if (!folders) return std::unexpected(std::string("the home folder is not known"));
  return base_directory(*folders, static_cast<int>(code));
}

// ---------------------------------------------------------------- globs

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A "[...]" class at the start of `pattern` against `c`: the length of the
// class text, or 0 when it is not closed (then "[" is a plain character).
std::size_t match_class(std::string_view pattern, unsigned char c, bool& matched) {
  std::size_t i = 1;
  bool negated = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negated = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  while (i < pattern.size() && (pattern[i] != ']' || first)) {
    first = false;
    auto low = static_cast<unsigned char>(pattern[i]);
    if (low == '\\' && i + 1 < pattern.size()) low = static_cast<unsigned char>(pattern[++i]);
    ++i;
    auto high = low;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      high = static_cast<unsigned char>(pattern[i + 1]);
      if (high == '\\' && i + 2 < pattern.size()) {
        high = static_cast<unsigned char>(pattern[i + 2]);
        ++i;
      }
      i += 2;
    }
    if (low <= c && c <= high) found = true;
  }
  if (i >= pattern.size()) return 0;
  matched = found != negated;
  return i + 1;
}

// The pattern element at the start of `pattern` ("?", a class, an escaped
// or a plain character; never "*") against `c`: its length when it matches,
// else 0.
std::size_t match_one(std::string_view pattern, unsigned char c) {
  if (pattern[0] == '?') return 1;
  if (pattern[0] == '[') {
    bool matched = false;
    if (const auto length = match_class(pattern, c, matched); length > 0) return matched ? length : 0;
  }
  const std::size_t at = pattern[0] == '\\' && pattern.size() > 1 ? 1 : 0;
  return static_cast<unsigned char>(pattern[at]) == c ? at + 1 : 0;
}

// A pattern of `pattern_size` elements against a subject of `subject_size`
// items, where `star(i)` says whether element i is a star (any number of
// items) and `step(i, j)` gives the length of element i when it matches item
// j, else 0. Pattern and subject are walked once, keeping only the last star
// seen: on a mismatch that star takes one more item and the rest is tried
// again. Every other element matches exactly one item, so an earlier star
// never needs a second look, and a match costs at most pattern times subject
// steps, however many stars there are.
template <typename Star, typename Step>
bool match_with_stars(std::size_t pattern_size, std::size_t subject_size, Star star, Step step) {
  constexpr auto none = std::string_view::npos;
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t resume = none;  // where the pattern goes on after the last star
  std::size_t taken = 0;      // where the subject stood when that star was reached
  while (j < subject_size) {
    if (i < pattern_size && star(i)) {
      while (i < pattern_size && star(i)) ++i;
      resume = i;
      taken = j;
      continue;
    }
    if (i < pattern_size) {
      if (const std::size_t length = step(i, j); length > 0) {
        i += length;
        ++j;
        continue;
      }
    }
    if (resume == none) return false;
    i = resume;
    j = ++taken;
  }
  while (i < pattern_size && star(i)) ++i;
  return i == pattern_size;
}

// One component against one pattern component.
bool component_matches(std::string_view pattern, std::string_view name) {
  return match_with_stars(
      pattern.size(), name.size(), [&](std::size_t i) { return pattern[i] == '*'; },
      [&](std::size_t i, std::size_t j) { return match_one(pattern.substr(i), static_cast<unsigned char>(name[j])); });
}

// Path components against pattern components, "**" standing for any number.
bool components_match(std::span<const std::string_view> pattern, std::span<const std::string_view> path) {
  return match_with_stars(
      pattern.size(), path.size(), [&](std::size_t i) { return pattern[i] == "**"; },
      [&](std::size_t i, std::size_t j) -> std::size_t { return component_matches(pattern[i], path[j]) ? 1 : 0; });
}

// ---------------------------------------------------------------- patterns

// The folder's own text and, when symlinks lead elsewhere, its canonical
// text: a path is checked in both forms, so a folder must be known in both.
std::vector<std::string> folder_forms(const stdfs::path& folder) {
  std::vector<std::string> forms{fs_detail::normalize(folder.string())};
  std::error_code error;
  const auto canonical = stdfs::weakly_canonical(folder, error);
  if (!error) {
    auto text = fs_detail::normalize(canonical.string());
    if (text != forms.front()) forms.push_back(std::move(text));
  }
  return forms;
}

std::string join_pattern(const std::string& folder, std::string_view rest) {
  if (rest.empty()) return fs_detail::escape_glob(folder);
  std::string pattern = fs_detail::escape_glob(folder);
  if (!pattern.ends_with('/')) pattern.push_back('/');
  pattern.append(rest);
  return pattern;
}

// A scope pattern with its leading variable replaced by its folder (both
// forms), or nothing when the variable names no folder here.
std::vector<std::string> compile_pattern(const Folders& folders, std::string_view pattern) {
  if (!pattern.starts_with('$')) return {std::string(pattern)};
  const auto slash = pattern.find('/');
  const std::string_view variable = pattern.substr(1, slash == std::string_view::npos ? pattern.npos : slash - 1);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash + 1);
  std::optional<stdfs::path> folder;
  if (const auto base = base_directory_variable(variable)) folder = folder_of(folders, static_cast<std::uint32_t>(*base));
  if (!folder) {
    MELVRA_DEBUG(kFsLogTarget, log::tag::io, "scope pattern {} skipped: no folder for its variable", pattern);
    return {};
  }
  std::vector<std::string> compiled;
  for (const auto& form : folder_forms(*folder)) compiled.push_back(join_pattern(form, rest));
  return compiled;
}

void compile_list(const Folders& folders, const std::vector<acl::ScopeValue>& values, std::vector<std::string>& out) {
  for (const auto& value : values) {
    if (!value.is_object() || !value.contains("path") || !value["path"].is_string()) continue;
    for (auto& pattern : compile_pattern(folders, value["path"].get_ref<const std::string&>())) {
      // The same grant may arrive several times; one copy is enough.
      if (std::ranges::find(out, pattern) == out.end()) out.push_back(std::move(pattern));
    }
  }
}

stdfs::path made_absolute(const stdfs::path& path) {
  std::error_code error;
  auto made = stdfs::absolute(path, error);
  return error ? path : made;
}

}  // namespace

// ---------------------------------------------------------------- scope

void FsScope::compile(Folders folders, const acl::ResolvedScope& global) {
  folders_ = std::move(folders);
  PatternLists compiled;
  compile_list(folders_, global.allow, compiled.allow);
  compile_list(folders_, global.deny, compiled.deny);
  std::lock_guard lock(mutex_);
  compiled_ = std::move(compiled);
}

void FsScope::add_file(const stdfs::path& path) {
  for (const auto& form : folder_forms(made_absolute(path))) add_own(fs_detail::escape_glob(form));
}

void FsScope::add_folder(const stdfs::path& path, bool recursive) {
  for (const auto& form : folder_forms(made_absolute(path))) {
    add_own(fs_detail::escape_glob(form));
    add_own(join_pattern(form, recursive ? "**" : "*"));
  }
}

bool FsScope::permits(std::string_view path) {
  const auto any = [&](const std::vector<std::string>& patterns) {
    return std::ranges::any_of(patterns,
                               [&](const std::string& pattern) { return fs_detail::glob_matches(pattern, path); });
  };
  std::lock_guard lock(mutex_);
  if (any(own_.deny) || any(compiled_.deny)) return false;
  return any(own_.allow) || any(compiled_.allow);
}

void FsScope::add_own(std::string pattern) {
  std::lock_guard lock(mutex_);
  if (std::ranges::find(own_.allow, pattern) == own_.allow.end()) own_.allow.push_back(std::move(pattern));
}

Result<stdfs::path> FsScope::checked_path(const std::string& raw, std::optional<std::uint32_t> base, Follow follow) {
  stdfs::path joined(raw);
  if (base) {
    auto folder = base_folder(folders_, *base);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!joined.is_absolute()) joined = *folder / joined;
  }
  const std::string shown = joined.string();
  const std::string lexical = fs_detail::normalize(shown);
  std::string resolved;
  if (lexical.starts_with('/')) {
    const stdfs::path target(lexical);
    std::error_code error;
    stdfs::path canonical;
    if (follow == Follow::no && target != target.root_path()) {
      // The link itself is acted on, so only its folder is resolved.
      canonical = stdfs::weakly_canonical(target.parent_path(), error) / target.filename();
    } else {
      canonical = stdfs::weakly_canonical(target, error);
    }
    // A path that cannot be resolved (a loop, a folder it may not search)
    // fails closed.
    if (!error) resolved = fs_detail::normalize(canonical.string());
  }
  if (!permits(lexical) || (resolved != lexical && !permits(resolved))) {
    MELVRA_DEBUG(kFsLogTarget, log::tag::io, "refused path {} (resolved: {})", shown, resolved);
    return std::unexpected(std::string(kForbiddenPathText) + shown);
  }
  return stdfs::path(lexical);
}

// ---------------------------------------------------------------- globs, public

namespace fs_detail {

bool glob_matches(std::string_view pattern, std::string_view path) {
  if (pattern.starts_with('/') != path.starts_with('/')) return false;
  const auto pattern_parts = components(pattern);
  const auto path_parts = components(path);
  return components_match(pattern_parts, path_parts);
}

std::string escape_glob(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string normalize(std::string_view path) { return normalize_path(path); }

}  // namespace fs_detail

}  // namespace melvra::fw::plugins
