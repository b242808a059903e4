#include "framework/plugins/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <typeindex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json_read.h"
#include "core/log.h"
#include "framework/api/core/paths.h"

namespace melvra::fw::plugins {

namespace stdfs = std::filesystem;

namespace {

// Bytes as a command argument: a JSON array of integers 0..255.
struct ByteData {
  Bytes bytes;
};

}  // namespace

}  // namespace melvra::fw::plugins

template <>
struct melvra::core::json::Reader<melvra::fw::plugins::ByteData> {
  static Result<melvra::fw::plugins::ByteData> read(const nlohmann::json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence of bytes"));
    melvra::fw::plugins::ByteData data;
    data.bytes.reserve(value.size());
    for (const auto& item : value) {
      if (!item.is_number_integer()) return std::unexpected(invalid_type(item, "u8"));
      const auto n = item.get<std::int64_t>();
      if (n < 0 || n > 255) return std::unexpected(invalid_value(unexpected_text(item), "u8"));
      data.bytes.push_back(static_cast<std::uint8_t>(n));
    }
    return data;
  }
};

namespace melvra::fw::plugins {

namespace {

namespace json = core::json;

constexpr std::string_view kLogTarget = "melvra_lib::plugins::fs";
constexpr std::string_view kForbiddenPathText = "forbidden path: ";
// Above every id of the framework's own resource table.
constexpr std::uint64_t kFirstResourceId = (std::uint64_t{1} << 32) + 1;
// One `read` answers at most this much: its answer is a JSON array.
constexpr std::size_t kMaxReadChunk = 8 * 1024 * 1024;

// ---------------------------------------------------------------- folders

// The folders that base-folder codes and scope variables stand for, taken
// once when the plugin is set up; none when the app has no home folder.
using Folders = std::optional<FolderEnvironment>;

struct BaseFolder {
  std::uint32_t code;
  std::string_view variable;  // as written in scope patterns, without "$"
};

// The page-side module's numbering; the variables of the scope patterns.
constexpr BaseFolder kBaseFolders[] = {
    {1, "AUDIO"},      {2, "CACHE"},         {3, "CONFIG"},    {4, "DATA"},     {5, "LOCALDATA"}, {6, "DOCUMENT"},
    {7, "DOWNLOAD"},   {8, "PICTURE"},       {9, "PUBLIC"},    {10, "VIDEO"},   {11, "RESOURCE"}, {12, "TEMP"},
    {13, "APPCONFIG"}, {14, "APPDATA"},      {15, "APPLOCALDATA"}, {16, "APPCACHE"}, {17, "APPLOG"},
    {18, "DESKTOP"},   {19, "EXE"},          {20, "FONT"},     {21, "HOME"},    {22, "RUNTIME"},  {23, "TEMPLATE"},
};

Folders folders_of(const AppHandle& app) {
  auto environment = folder_environment(app);
  if (!environment) return std::nullopt;
  return std::move(*environment);
}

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

// One component against one pattern component.
bool component_matches(std::string_view pattern, std::string_view name) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '*') {
      while (i < pattern.size() && pattern[i] == '*') ++i;
      if (i == pattern.size()) return true;
      for (std::size_t k = j; k <= name.size(); ++k) {
        if (component_matches(pattern.substr(i), name.substr(k))) return true;
      }
      return false;
    }
    if (j >= name.size()) return false;
    const auto c = static_cast<unsigned char>(name[j]);
    if (pattern[i] == '?') {
      ++i;
      ++j;
      continue;
    }
    if (pattern[i] == '[') {
      bool matched = false;
      if (const auto length = match_class(pattern.substr(i), c, matched); length > 0) {
        if (!matched) return false;
        i += length;
        ++j;
        continue;
      }
    }
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    if (static_cast<unsigned char>(pattern[i]) != c) return false;
    ++i;
    ++j;
  }
  return j == name.size();
}

bool components_match(std::span<const std::string_view> pattern, std::span<const std::string_view> path) {
  if (pattern.empty()) return path.empty();
  if (pattern.front() == "**") {
    for (std::size_t skip = 0; skip <= path.size(); ++skip) {
      if (components_match(pattern.subspan(1), path.subspan(skip))) return true;
    }
    return false;
  }
  if (path.empty() || !component_matches(pattern.front(), path.front())) return false;
  return components_match(pattern.subspan(1), path.subspan(1));
}

// ---------------------------------------------------------------- state

struct PatternLists {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// An open file or a line reader; its own lock keeps one operation at a time.
struct Resource {
  std::mutex mutex;
  int fd = -1;
  std::FILE* lines = nullptr;  // owns the descriptor when set

  Resource() = default;
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  ~Resource() {
    if (lines != nullptr) {
      std::fclose(lines);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
};

// The plugin's managed state, one per app.
struct FsState {
  Folders folders;  // written by set-up, before any command can run

  std::mutex scope_mutex;
  PatternLists compiled;  // the global scope with its variables replaced
  PatternLists own;       // what the user handed over

  std::mutex resources_mutex;
  std::map<std::uint64_t, std::shared_ptr<Resource>> resources;
  std::uint64_t next_rid = kFirstResourceId;

  bool permits(std::string_view path) {
    const auto any = [&](const std::vector<std::string>& patterns) {
      return std::ranges::any_of(patterns, [&](const std::string& pattern) {
        return fs_detail::glob_matches(pattern, path);
      });
    };
    std::lock_guard lock(scope_mutex);
    if (any(own.deny) || any(compiled.deny)) return false;
    return any(own.allow) || any(compiled.allow);
  }

  void add_own(std::string pattern) {
    std::lock_guard lock(scope_mutex);
    if (std::ranges::find(own.allow, pattern) == own.allow.end()) own.allow.push_back(std::move(pattern));
  }

  std::uint64_t add_resource(std::shared_ptr<Resource> resource) {
    std::lock_guard lock(resources_mutex);
    const auto rid = next_rid++;
    resources.emplace(rid, std::move(resource));
    return rid;
  }

  Result<std::shared_ptr<Resource>> resource(std::uint64_t rid) {
    std::lock_guard lock(resources_mutex);
    const auto found = resources.find(rid);
    if (found == resources.end()) return std::unexpected(fmt::format("no open file with resource id {}", rid));
    return found->second;
  }

  bool close(std::uint64_t rid) {
    std::shared_ptr<Resource> closing;  // released after the lock
    std::lock_guard lock(resources_mutex);
    const auto found = resources.find(rid);
    if (found == resources.end()) return false;
    closing = std::move(found->second);
    resources.erase(found);
    return true;
  }
};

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
  const auto* base = std::ranges::find_if(kBaseFolders, [&](const BaseFolder& b) { return b.variable == variable; });
  std::optional<stdfs::path> folder;
  if (base != std::end(kBaseFolders)) folder = folder_of(folders, base->code);
  if (!folder) {
    MELVRA_DEBUG(kLogTarget, log::tag::io, "scope pattern {} skipped: no folder for its variable", pattern);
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

void add_file(FsState& state, const stdfs::path& path) {
  for (const auto& form : folder_forms(made_absolute(path))) state.add_own(fs_detail::escape_glob(form));
}

void add_folder(FsState& state, const stdfs::path& path, bool recursive) {
  for (const auto& form : folder_forms(made_absolute(path))) {
    state.add_own(fs_detail::escape_glob(form));
    state.add_own(join_pattern(form, recursive ? "**" : "*"));
  }
}

// ---------------------------------------------------------------- checks

enum class Follow : std::uint8_t { yes, no };

std::string failure(std::string_view action, const stdfs::path& path, int error) {
  return fmt::format("failed to {} {}: {}", action, path.string(), std::generic_category().message(error));
}

std::string failure(std::string_view action, const stdfs::path& path, const std::error_code& error) {
  return fmt::format("failed to {} {}: {}", action, path.string(), error.message());
}

// The path a command may act on: normalised, checked against both scopes
// as written and as the file system resolves it.
Result<stdfs::path> checked_path(FsState& state, const std::string& raw, std::optional<std::uint32_t> base,
                                 Follow follow) {
  stdfs::path joined(raw);
  if (base) {
    auto folder = base_folder(state.folders, *base);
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
  if (!state.permits(lexical) || (resolved != lexical && !state.permits(resolved))) {
    MELVRA_DEBUG(kLogTarget, log::tag::io, "refused path {} (resolved: {})", shown, resolved);
    return std::unexpected(std::string(kForbiddenPathText) + shown);
  }
  return stdfs::path(lexical);
}

// ---------------------------------------------------------------- arguments

using BaseDir = std::optional<std::uint32_t>;

struct PathOptions {
  BaseDir baseDir;
};
constexpr auto json_shape(json::tag<PathOptions>) {
  return json::record("PathOptions", json::field("baseDir", &PathOptions::baseDir));
}
struct PathArgs {
  std::string path;
  std::optional<PathOptions> options;
  BaseDir base() const { return options ? options->baseDir : std::nullopt; }
};
constexpr auto json_shape(json::tag<PathArgs>) {
  return json::record("PathArgs", json::field("path", &PathArgs::path), json::field("options", &PathArgs::options));
}

struct WriteOptions {
  BaseDir baseDir;
  std::optional<bool> append;
  std::optional<bool> create;
  std::optional<bool> createNew;
  std::optional<std::uint32_t> mode;
};
constexpr auto json_shape(json::tag<WriteOptions>) {
  return json::record("WriteOptions", json::field("baseDir", &WriteOptions::baseDir),
                      json::field("append", &WriteOptions::append), json::field("create", &WriteOptions::create),
                      json::field("createNew", &WriteOptions::createNew), json::field("mode", &WriteOptions::mode));
}
struct WriteFileArgs {
  std::string path;
  ByteData data;
  std::optional<WriteOptions> options;
};
constexpr auto json_shape(json::tag<WriteFileArgs>) {
  return json::record("WriteFileArgs", json::field("path", &WriteFileArgs::path),
                      json::field("data", &WriteFileArgs::data), json::field("options", &WriteFileArgs::options));
}
struct WriteTextArgs {
  std::string path;
  std::string data;
  std::optional<WriteOptions> options;
};
constexpr auto json_shape(json::tag<WriteTextArgs>) {
  return json::record("WriteTextArgs", json::field("path", &WriteTextArgs::path),
                      json::field("data", &WriteTextArgs::data), json::field("options", &WriteTextArgs::options));
}

struct TreeOptions {
  BaseDir baseDir;
  std::optional<bool> recursive;
  std::optional<std::uint32_t> mode;
};
constexpr auto json_shape(json::tag<TreeOptions>) {
  return json::record("TreeOptions", json::field("baseDir", &TreeOptions::baseDir),
                      json::field("recursive", &TreeOptions::recursive), json::field("mode", &TreeOptions::mode));
}
struct TreeArgs {
  std::string path;
  std::optional<TreeOptions> options;
  BaseDir base() const { return options ? options->baseDir : std::nullopt; }
  bool recursive() const { return options && options->recursive.value_or(false); }
};
constexpr auto json_shape(json::tag<TreeArgs>) {
  return json::record("TreeArgs", json::field("path", &TreeArgs::path), json::field("options", &TreeArgs::options));
}

struct RenameOptions {
  BaseDir oldPathBaseDir;
  BaseDir newPathBaseDir;
};
constexpr auto json_shape(json::tag<RenameOptions>) {
  return json::record("RenameOptions", json::field("oldPathBaseDir", &RenameOptions::oldPathBaseDir),
                      json::field("newPathBaseDir", &RenameOptions::newPathBaseDir));
}
struct RenameArgs {
  std::string oldPath;
  std::string newPath;
  std::optional<RenameOptions> options;
};
constexpr auto json_shape(json::tag<RenameArgs>) {
  return json::record("RenameArgs", json::field("oldPath", &RenameArgs::oldPath),
                      json::field("newPath", &RenameArgs::newPath), json::field("options", &RenameArgs::options));
}

struct CopyOptions {
  BaseDir fromPathBaseDir;
  BaseDir toPathBaseDir;
};
constexpr auto json_shape(json::tag<CopyOptions>) {
  return json::record("CopyOptions", json::field("fromPathBaseDir", &CopyOptions::fromPathBaseDir),
                      json::field("toPathBaseDir", &CopyOptions::toPathBaseDir));
}
struct CopyArgs {
  std::string fromPath;
  std::string toPath;
  std::optional<CopyOptions> options;
};
constexpr auto json_shape(json::tag<CopyArgs>) {
  return json::record("CopyArgs", json::field("fromPath", &CopyArgs::fromPath),
                      json::field("toPath", &CopyArgs::toPath), json::field("options", &CopyArgs::options));
}

struct TruncateArgs {
  std::string path;
  std::optional<std::uint64_t> len;
  std::optional<PathOptions> options;
};
constexpr auto json_shape(json::tag<TruncateArgs>) {
  return json::record("TruncateArgs", json::field("path", &TruncateArgs::path), json::field("len", &TruncateArgs::len),
                      json::field("options", &TruncateArgs::options));
}

struct OpenOptions {
  BaseDir baseDir;
  std::optional<bool> read;
  std::optional<bool> write;
  std::optional<bool> append;
  std::optional<bool> truncate;
  std::optional<bool> create;
  std::optional<bool> createNew;
  std::optional<std::uint32_t> mode;
};
constexpr auto json_shape(json::tag<OpenOptions>) {
  return json::record("OpenOptions", json::field("baseDir", &OpenOptions::baseDir),
                      json::field("read", &OpenOptions::read), json::field("write", &OpenOptions::write),
                      json::field("append", &OpenOptions::append), json::field("truncate", &OpenOptions::truncate),
                      json::field("create", &OpenOptions::create), json::field("createNew", &OpenOptions::createNew),
                      json::field("mode", &OpenOptions::mode));
}
struct OpenArgs {
  std::string path;
  std::optional<OpenOptions> options;
};
constexpr auto json_shape(json::tag<OpenArgs>) {
  return json::record("OpenArgs", json::field("path", &OpenArgs::path), json::field("options", &OpenArgs::options));
}

struct RidArgs {
  std::uint64_t rid = 0;
};
constexpr auto json_shape(json::tag<RidArgs>) { return json::record("RidArgs", json::field("rid", &RidArgs::rid)); }

struct ReadArgs {
  std::uint64_t rid = 0;
  std::uint64_t len = 0;
};
constexpr auto json_shape(json::tag<ReadArgs>) {
  return json::record("ReadArgs", json::field("rid", &ReadArgs::rid), json::field("len", &ReadArgs::len));
}

struct WriteArgs {
  std::uint64_t rid = 0;
  ByteData data;
};
constexpr auto json_shape(json::tag<WriteArgs>) {
  return json::record("WriteArgs", json::field("rid", &WriteArgs::rid), json::field("data", &WriteArgs::data));
}

struct SeekArgs {
  std::uint64_t rid = 0;
  std::int64_t offset = 0;
  std::uint32_t whence = 0;
};
constexpr auto json_shape(json::tag<SeekArgs>) {
  return json::record("SeekArgs", json::field("rid", &SeekArgs::rid), json::field("offset", &SeekArgs::offset),
                      json::field("whence", &SeekArgs::whence));
}

struct FtruncateArgs {
  std::uint64_t rid = 0;
  std::optional<std::uint64_t> len;
};
constexpr auto json_shape(json::tag<FtruncateArgs>) {
  return json::record("FtruncateArgs", json::field("rid", &FtruncateArgs::rid),
                      json::field("len", &FtruncateArgs::len));
}

// ---------------------------------------------------------------- file work

// A descriptor closed when it goes out of scope, unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<Fd> open_fd(const stdfs::path& path, int flags, std::uint32_t mode = 0666) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(failure("open", path, errno));
  return Fd(fd);
}

// Reads until `size` bytes or the end; the count read, or -errno.
ssize_t read_full(int fd, std::uint8_t* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// 0, or the errno of the failed write.
int write_full(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

Json byte_array(const std::uint8_t* data, std::size_t size) {
  Json::array_t out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) out.emplace_back(data[i]);
  return Json(std::move(out));
}

// Valid UTF-8 kept as it is; each ill-formed sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < text.size()) {
      const auto c = static_cast<unsigned char>(text[i + valid]);
      if (c < (valid == 1 ? low : 0x80) || c > (valid == 1 ? high : 0xBF)) break;
      ++valid;
    }
    if (length > 0 && valid == length) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return out;
}

std::int64_t milliseconds(const struct statx_timestamp& time) {
  return time.tv_sec * 1000 + static_cast<std::int64_t>(time.tv_nsec / 1000000);
}

Result<Json> file_info(int dirfd, const char* path, int flags, const stdfs::path& shown) {
  struct statx st{};
  if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::unexpected(failure("read the metadata of", shown, errno));
  }
  const auto type = st.stx_mode & S_IFMT;
  const auto time_or_null = [&](unsigned mask, const struct statx_timestamp& time) {
    return (st.stx_mask & mask) != 0 ? Json(milliseconds(time)) : Json(nullptr);
  };
  return Json{{"isFile", type == S_IFREG},
              {"isDirectory", type == S_IFDIR},
              {"isSymlink", type == S_IFLNK},
              {"size", st.stx_size},
              {"mtime", time_or_null(STATX_MTIME, st.stx_mtime)},
              {"atime", time_or_null(STATX_ATIME, st.stx_atime)},
              {"birthtime", time_or_null(STATX_BTIME, st.stx_btime)},
              {"readonly", (st.stx_mode & S_IWUSR) == 0},
              {"mode", st.stx_mode},
              {"uid", st.stx_uid},
              {"gid", st.stx_gid},
              {"dev", static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor))},
              {"ino", st.stx_ino},
              {"nlink", st.stx_nlink}};
}

Result<Json> read_whole(const stdfs::path& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Bytes content;
  std::size_t chunk = 64 * 1024;
  while (true) {
    const auto used = content.size();
    content.resize(used + chunk);
    const ssize_t n = read_full(fd->get(), content.data() + used, chunk);
    if (n < 0) return std::unexpected(failure("read", path, static_cast<int>(-n)));
    content.resize(used + static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < chunk) break;
    chunk = std::min<std::size_t>(chunk * 2, 16 * 1024 * 1024);
  }
  return byte_array(content.data(), content.size());
}

Result<std::string> read_whole_text(const stdfs::path& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string content;
  std::size_t chunk = 64 * 1024;
  while (true) {
    const auto used = content.size();
    content.resize(used + chunk);
    const ssize_t n = read_full(fd->get(), reinterpret_cast<std::uint8_t*>(content.data() + used), chunk);
    if (n < 0) return std::unexpected(failure("read", path, static_cast<int>(-n)));
    content.resize(used + static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < chunk) break;
    chunk = std::min<std::size_t>(chunk * 2, 16 * 1024 * 1024);
  }
  return lossy_utf8(content);
}

Result<Json> write_whole(const stdfs::path& path, const std::uint8_t* data, std::size_t size,
                         const std::optional<WriteOptions>& options) {
  const bool append = options && options->append.value_or(false);
  const bool create = !options || options->create.value_or(true);
  const bool create_new = options && options->createNew.value_or(false);
  int flags = O_WRONLY | (append ? O_APPEND : O_TRUNC);
  if (create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (create) {
    flags |= O_CREAT;
  }
  auto fd = open_fd(path, flags, options && options->mode ? *options->mode : 0666);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (const int error = write_full(fd->get(), data, size); error != 0) {
    return std::unexpected(failure("write", path, error));
  }
  return nullptr;
}

Result<Json> make_directory(const stdfs::path& path, bool recursive, std::uint32_t mode) {
  if (!recursive) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(failure("create", path, errno));
    return nullptr;
  }
  stdfs::path prefix = path.root_path();
  for (const auto& part : path.relative_path()) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int error = errno;
    std::error_code ignored;
    if (error == EEXIST && stdfs::is_directory(prefix, ignored)) continue;
    return std::unexpected(failure("create", prefix, error));
  }
  return nullptr;
}

Result<Json> remove_path(const stdfs::path& path, bool recursive) {
  std::error_code error;
  const auto status = stdfs::symlink_status(path, error);
  if (error) return std::unexpected(failure("remove", path, error));
  if (recursive && status.type() == stdfs::file_type::directory) {
    stdfs::remove_all(path, error);
    if (error) return std::unexpected(failure("remove", path, error));
    return nullptr;
  }
  if (::unlink(path.c_str()) == 0) return nullptr;
  if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return nullptr;
  return std::unexpected(failure("remove", path, errno));
}

Result<Json> total_size(const stdfs::path& path) {
  std::error_code error;
  const auto status = stdfs::status(path, error);
  if (error) return std::unexpected(failure("measure", path, error));
  if (status.type() != stdfs::file_type::directory) {
    const auto size = stdfs::file_size(path, error);
    if (error) return std::unexpected(failure("measure", path, error));
    return size;
  }
  std::uint64_t total = 0;
  for (stdfs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (it->symlink_status(entry_error).type() != stdfs::file_type::regular) continue;
    const auto size = it->file_size(entry_error);
    if (!entry_error) total += size;
  }
  if (error) return std::unexpected(failure("measure", path, error));
  return total;
}

Result<Json> list_directory(const stdfs::path& path) {
  std::error_code error;
  std::vector<std::pair<std::string, stdfs::file_type>> entries;
  for (stdfs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    entries.emplace_back(it->path().filename().string(), it->symlink_status(entry_error).type());
  }
  if (error) return std::unexpected(failure("read the folder", path, error));
  std::ranges::sort(entries);
  Json out = Json::array();
  for (const auto& [name, type] : entries) {
    out.push_back({{"name", name},
                   {"isDirectory", type == stdfs::file_type::directory},
                   {"isFile", type == stdfs::file_type::regular},
                   {"isSymlink", type == stdfs::file_type::symlink}});
  }
  return out;
}

Result<Json> open_resource(FsState& state, const stdfs::path& path, int flags, std::uint32_t mode) {
  auto fd = open_fd(path, flags, mode);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto resource = std::make_shared<Resource>();
  resource->fd = fd->release();
  return state.add_resource(std::move(resource));
}

Result<int> open_flags(const std::optional<OpenOptions>& options) {
  const auto flag = [&](std::optional<bool> OpenOptions::*member) {
    return options && ((*options).*member).value_or(false);
  };
  const bool write = flag(&OpenOptions::write);
  const bool append = flag(&OpenOptions::append);
  const bool read = flag(&OpenOptions::read) || (!write && !append);
  const bool truncate = flag(&OpenOptions::truncate);
  const bool create = flag(&OpenOptions::create);
  const bool create_new = flag(&OpenOptions::createNew);
  if ((truncate || create || create_new) && !write && !append) {
    return std::unexpected(std::string("truncate, create and createNew need write or append"));
  }
  int flags = read && (write || append) ? O_RDWR : (write || append) ? O_WRONLY : O_RDONLY;
  if (append) flags |= O_APPEND;
  if (truncate) flags |= O_TRUNC;
  if (create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (create) {
    flags |= O_CREAT;
  }
  return flags;
}

// Runs `work` on the resource under its lock when it is an open file.
template <typename Work>
Result<Json> with_file(FsState& state, std::uint64_t rid, Work work) {
  auto resource = state.resource(rid);
  if (!resource) return std::unexpected(std::move(resource.error()));
  std::lock_guard lock((*resource)->mutex);
  if ((*resource)->lines != nullptr) return std::unexpected(fmt::format("resource {} is a line reader", rid));
  return work((*resource)->fd);
}

Result<Json> next_line(FsState& state, std::uint64_t rid) {
  auto resource = state.resource(rid);
  if (!resource) return std::unexpected(std::move(resource.error()));
  std::unique_lock lock((*resource)->mutex);
  std::FILE* file = (*resource)->lines;
  if (file == nullptr) return std::unexpected(fmt::format("resource {} is not a line reader", rid));
  char* buffer = nullptr;
  std::size_t capacity = 0;
  errno = 0;
  const ssize_t n = ::getline(&buffer, &capacity, file);
  const int error = errno;
  std::string line = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  std::free(buffer);
  if (n < 0) {
    const bool failed = std::ferror(file) != 0;
    lock.unlock();
    state.close(rid);  // the end closes the reader
    if (failed) {
      return std::unexpected(
          fmt::format("failed to read line of resource {}: {}", rid, std::generic_category().message(error)));
    }
    return nullptr;
  }
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  return lossy_utf8(line);
}

// ---------------------------------------------------------------- commands

using Handler = std::function<void(const AppHandle&, Invoke&)>;

// Reads the arguments on the invoking thread, then runs `work` on the
// blocking pool and answers from there.
template <typename Args, typename Work>
Handler command(const std::shared_ptr<FsState>& state, Work work) {
  return [state, work](const AppHandle& app, Invoke& invoke) {
    const Resolver resolver = invoke.resolver;
    const Json* body = invoke.args();
    if (body == nullptr) {
      resolver.reject(fmt::format("{} takes JSON arguments", invoke.command));
      return;
    }
    auto args = json::read<Args>(*body);
    if (!args) {
      resolver.reject(std::move(args.error()));
      return;
    }
    const bool queued = app.blocking().submit([state, work, args = std::move(*args), resolver]() mutable {
      Result<Json> answer;
      try {
        answer = work(*state, args);
      } catch (const std::exception& error) {
        answer = std::unexpected(std::string(error.what()));
      } catch (...) {
        answer = std::unexpected(std::string("file command failed"));
      }
      resolver.answer(std::move(answer));
    });
    if (!queued) resolver.reject("blocking pool is shutting down");
  };
}

void add_commands(Plugin& plugin, const std::shared_ptr<FsState>& state) {
  auto& commands = plugin.commands;

  commands["exists"] = command<PathArgs>(state, [](FsState& s, PathArgs& a) -> Result<Json> {
    auto path = checked_path(s, a.path, a.base(), Follow::yes);
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    const bool found = stdfs::exists(*path, error);
    if (error) return std::unexpected(failure("look up", *path, error));
    return found;
  });

  const auto stat_command = [&](Follow follow) {
    return command<PathArgs>(state, [follow](FsState& s, PathArgs& a) -> Result<Json> {
      auto path = checked_path(s, a.path, a.base(), follow);
      if (!path) return std::unexpected(path.error());
      return file_info(AT_FDCWD, path->c_str(), follow == Follow::no ? AT_SYMLINK_NOFOLLOW : 0, *path);
    });
  };
  commands["stat"] = stat_command(Follow::yes);
  commands["lstat"] = stat_command(Follow::no);

  commands["fstat"] = command<RidArgs>(state, [](FsState& s, RidArgs& a) {
    return with_file(s, a.rid, [&](int fd) {
      return file_info(fd, "", AT_EMPTY_PATH, fmt::format("resource {}", a.rid));
    });
  });

  commands["read_dir"] = command<PathArgs>(state, [](FsState& s, PathArgs& a) -> Result<Json> {
    auto path = checked_path(s, a.path, a.base(), Follow::yes);
    if (!path) return std::unexpected(path.error());
    return list_directory(*path);
  });

  commands["read_file"] = command<PathArgs>(state, [](FsState& s, PathArgs& a) -> Result<Json> {
    auto path = checked_path(s, a.path, a.base(), Follow::yes);
    if (!path) return std::unexpected(path.error());
    return read_whole(*path);
  });

  commands["read_text_file"] = command<PathArgs>(state, [](FsState& s, PathArgs& a) -> Result<Json> {
    auto path = checked_path(s, a.path, a.base(), Follow::yes);
    if (!path) return std::unexpected(path.error());
    auto text = read_whole_text(*path);
    if (!text) return std::unexpected(std::move(text.error()));
    return Json(std::move(*text));
  });

  commands["read_text_file_lines"] = command<PathArgs>(state, [](FsState& s, PathArgs& a) -> Result<Json> {
    auto path = checked_path(s, a.path, a.base(), Follow::yes);
    if (!path) return std::unexpected(path.error());
    auto fd = open_fd(*path, O_RDONLY);
    if (!fd) return std::unexpected(std::move(fd.error()));
    std::FILE* file = ::fdopen(fd->get(), "r");
    if (file == nullptr) return std::unexpected(failure("read", *path, errno));
    fd->release();
    auto resource = std::make_shared<Resource>();
    resource->lines = file;
    return s.add_resource(std::move(resource));
  });

  commands["read_text_file_lines_next"] = command<RidArgs>(state, [](FsState& s, RidArgs& a) {
    return next_line(s, a.rid);
  });

  commands["write_file"] = command<WriteFileArgs>(state, [](FsState& s, WriteFileArgs& a) -> Result<Json> {
    auto path = checked_path(s, a.path, a.options ? a.options->baseDir : std::nullopt, Follow::yes);
    if (!path) return std::unexpected(path.error());
    return write_whole(*path, a.data.bytes.data(), a.data.bytes.size(), a.options);
  });

  commands["write_text_file"] = command<WriteTextArgs>(state, [](FsState& s, WriteTextArgs& a) -> Result<Json> {
    auto path = checked_path(s, a.path, a.options ? a.options->baseDir : std::nullopt, Follow::yes);
    if (!path) return std::unexpected(path.error());
    return write_whole(*path, reinterpret_cast<const std::uint8_t*>(a.data.data()), a.data.size(), a.options);
  });

  commands["mkdir"] = command<TreeArgs>(state, [](FsState& s, TreeArgs& a) -> Result<Json> {
    auto path = checked_path(s, a.path, a.base(), Follow::yes);
    if (!path) return std::unexpected(path.error());
    return make_directory(*path, a.recursive(), a.options && a.options->mode ? *a.options->mode : 0777);
  });

  commands["remove"] = command<TreeArgs>(state, [](FsState& s, TreeArgs& a) -> Result<Json> {
    auto path = checked_path(s, a.path, a.base(), Follow::no);
    if (!path) return std::unexpected(path.error());
    return remove_path(*path, a.recursive());
  });

  commands["rename"] = command<RenameArgs>(state, [](FsState& s, RenameArgs& a) -> Result<Json> {
    auto from = checked_path(s, a.oldPath, a.options ? a.options->oldPathBaseDir : std::nullopt, Follow::no);
    if (!from) return std::unexpected(from.error());
    auto to = checked_path(s, a.newPath, a.options ? a.options->newPathBaseDir : std::nullopt, Follow::no);
    if (!to) return std::unexpected(to.error());
    if (::rename(from->c_str(), to->c_str()) != 0) return std::unexpected(failure("rename", *from, errno));
    return nullptr;
  });

  commands["copy_file"] = command<CopyArgs>(state, [](FsState& s, CopyArgs& a) -> Result<Json> {
    auto from = checked_path(s, a.fromPath, a.options ? a.options->fromPathBaseDir : std::nullopt, Follow::yes);
    if (!from) return std::unexpected(from.error());
    auto to = checked_path(s, a.toPath, a.options ? a.options->toPathBaseDir : std::nullopt, Follow::yes);
    if (!to) return std::unexpected(to.error());
    std::error_code error;
    stdfs::copy_file(*from, *to, stdfs::copy_options::overwrite_existing, error);
    if (error) return std::unexpected(failure("copy", *from, error));
    return nullptr;
  });

  commands["truncate"] = command<TruncateArgs>(state, [](FsState& s, TruncateArgs& a) -> Result<Json> {
    auto path = checked_path(s, a.path, a.options ? a.options->baseDir : std::nullopt, Follow::yes);
    if (!path) return std::unexpected(path.error());
    const auto len = a.len.value_or(0);
    if (len > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return std::unexpected(fmt::format("length {} is too large", len));
    }
    if (::truncate(path->c_str(), static_cast<off_t>(len)) != 0) {
      return std::unexpected(failure("truncate", *path, errno));
    }
    return nullptr;
  });

  commands["size"] = command<PathArgs>(state, [](FsState& s, PathArgs& a) -> Result<Json> {
    auto path = checked_path(s, a.path, a.base(), Follow::yes);
    if (!path) return std::unexpected(path.error());
    return total_size(*path);
  });

  commands["create"] = command<PathArgs>(state, [](FsState& s, PathArgs& a) -> Result<Json> {
    auto path = checked_path(s, a.path, a.base(), Follow::yes);
    if (!path) return std::unexpected(path.error());
    return open_resource(s, *path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  });

  commands["open"] = command<OpenArgs>(state, [](FsState& s, OpenArgs& a) -> Result<Json> {
    auto flags = open_flags(a.options);
    if (!flags) return std::unexpected(std::move(flags.error()));
    auto path = checked_path(s, a.path, a.options ? a.options->baseDir : std::nullopt, Follow::yes);
    if (!path) return std::unexpected(path.error());
    return open_resource(s, *path, *flags, a.options && a.options->mode ? *a.options->mode : 0666);
  });

  commands["read"] = command<ReadArgs>(state, [](FsState& s, ReadArgs& a) {
    return with_file(s, a.rid, [&](int fd) -> Result<Json> {
      Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(a.len, kMaxReadChunk)));
      const ssize_t n = read_full(fd, buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(fmt::format("failed to read resource {}: {}", a.rid,
                                                    std::generic_category().message(static_cast<int>(-n))));
      return byte_array(buffer.data(), static_cast<std::size_t>(n));
    });
  });

  commands["write"] = command<WriteArgs>(state, [](FsState& s, WriteArgs& a) {
    return with_file(s, a.rid, [&](int fd) -> Result<Json> {
      if (const int error = write_full(fd, a.data.bytes.data(), a.data.bytes.size()); error != 0) {
        return std::unexpected(
            fmt::format("failed to write resource {}: {}", a.rid, std::generic_category().message(error)));
      }
      return a.data.bytes.size();
    });
  });

  commands["seek"] = command<SeekArgs>(state, [](FsState& s, SeekArgs& a) -> Result<Json> {
    if (a.whence > 2) return std::unexpected(fmt::format("invalid whence {}, expected 0, 1 or 2", a.whence));
    return with_file(s, a.rid, [&](int fd) -> Result<Json> {
      const int whence = a.whence == 0 ? SEEK_SET : a.whence == 1 ? SEEK_CUR : SEEK_END;
      const off_t position = ::lseek(fd, static_cast<off_t>(a.offset), whence);
      if (position < 0) {
        return std::unexpected(
            fmt::format("failed to seek resource {}: {}", a.rid, std::generic_category().message(errno)));
      }
      return static_cast<std::uint64_t>(position);
    });
  });

  commands["ftruncate"] = command<FtruncateArgs>(state, [](FsState& s, FtruncateArgs& a) -> Result<Json> {
    const auto len = a.len.value_or(0);
    if (len > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return std::unexpected(fmt::format("length {} is too large", len));
    }
    return with_file(s, a.rid, [&](int fd) -> Result<Json> {
      if (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
        return std::unexpected(
            fmt::format("failed to truncate resource {}: {}", a.rid, std::generic_category().message(errno)));
      }
      return nullptr;
    });
  });

  // Security-scoped resources exist on one other platform only.
  const Handler no_op = [](const AppHandle&, Invoke& invoke) { invoke.resolver.resolve(nullptr); };
  commands["start_accessing_security_scoped_resource"] = no_op;
  commands["stop_accessing_security_scoped_resource"] = no_op;
}

}  // namespace

// ---------------------------------------------------------------- public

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

Plugin fs() {
  auto state = std::make_shared<FsState>();
  Plugin plugin{.name = "fs"};
  plugin.settings = {{"requireLiteralLeadingDot", false}};
  plugin.state = state;
  plugin.state_type = std::type_index(typeid(FsState));
  plugin.setup = [state](const AppHandle& app) -> Result<> {
    state->folders = folders_of(app);
    const auto global = app.global_scope("fs");
    {
      PatternLists compiled;
      compile_list(state->folders, global.allow, compiled.allow);
      compile_list(state->folders, global.deny, compiled.deny);
      std::lock_guard lock(state->scope_mutex);
      state->compiled = std::move(compiled);
    }
    app.on_files_dropped([state](const std::vector<std::string>& paths) {
      for (const auto& path : paths) {
        std::error_code error;
        if (stdfs::is_directory(path, error)) {
          add_folder(*state, path, true);
        } else {
          add_file(*state, path);
        }
        MELVRA_DEBUG(kLogTarget, log::tag::io, "dropped path allowed: {}", path);
      }
    });
    return {};
  };
  add_commands(plugin, state);
  return plugin;
}

bool allow_file(const AppHandle& app, const std::filesystem::path& path) {
  auto state = app.state<FsState>();
  if (!state) return false;
  add_file(*state, path);
  return true;
}

bool allow_folder(const AppHandle& app, const std::filesystem::path& path, bool recursive) {
  auto state = app.state<FsState>();
  if (!state) return false;
  add_folder(*state, path, recursive);
  return true;
}

bool close_fs_resource(const AppHandle& app, std::uint64_t rid) {
  auto state = app.state<FsState>();
  return state && state->close(rid);
}

}  // namespace melvra::fw::plugins
