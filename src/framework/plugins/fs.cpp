/*
 * Serves the pages' file-system commands: typed JSON arguments are read on the invoking thread,
 * the work is done on the blocking pool and answered from there. Commands that name a path pass it
 * through the scope first and work on the path the scope returns; commands that name an open file
 * by `rid` look it up in the resources and do not consult the scope again. Scope and open files
 * live in one `FsState`, shared by the handlers, the drop listener and the free functions at the
 * end. `setup` compiles the scope from the app's configuration before dropped files can add to it.
 */
#include "framework/plugins/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <typeindex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json_read.h"
#include "core/log.h"
#include "framework/api/core/paths.h"
#include "framework/plugins/fs_io.h"
#include "framework/plugins/fs_scope.h"

namespace melvra::fw::plugins {

namespace stdfs = std::filesystem;

namespace {

// Bytes as a command argument: a JSON array of integers 0..255.
struct ByteData {
  Bytes bytes;
};

}  // namespace

}  // namespace melvra::fw::plugins

// Stands outside the anonymous namespace because a specialisation must be in a namespace that
// encloses the template, and ahead of the argument structs whose reading needs it.
template <>
struct melvra::core::json::Reader<melvra::fw::plugins::ByteData> {
  static Result<melvra::fw::plugins::ByteData> read(const nlohmann::json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence of bytes"));
    melvra::fw::plugins::ByteData data;
    data.bytes.reserve(value.size());
    for (const auto& item : value) {
      // Fractions are refused, even whole ones: 65.0 is a float to the JSON library and fails
      // here.
      if (!item.is_number_integer()) return std::unexpected(invalid_type(item, "u8"));
      // An unsigned value beyond the signed range turns negative in this conversion:
      // 18446744073709551615 becomes -1 and is caught by the range check below.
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

// The plugin's managed state, one per app.
struct FsState {
  // Decides which paths commands may touch; it grows at run time through drops, `allow_file` and
  // `allow_folder`.
  FsScope scope;
  // Files and line readers kept open between commands, looked up by `rid`.
  FsResources resources;
};

// ---------------------------------------------------------------- arguments

using BaseDir = std::optional<std::uint32_t>;

struct PathOptions {
  BaseDir baseDir;
};
// The quoted field names are the keys that pages send. Members can be renamed freely, but changing
// a string changes what pages must pass; the same holds for the shapes below.
constexpr auto json_shape(json::tag<PathOptions>) {
  return json::record("PathOptions", json::field("baseDir", &PathOptions::baseDir));
}
struct PathArgs {
  std::string path;
  std::optional<PathOptions> options;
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

// Shared by `mkdir` and `remove`; only `mkdir` looks at `mode`.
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
  // False both without options and without the flag, so working on a whole tree has to be asked
  // for.
  bool recursive() const { return options && options->recursive.value_or(false); }
};
constexpr auto json_shape(json::tag<TreeArgs>) {
  return json::record("TreeArgs", json::field("path", &TreeArgs::path), json::field("options", &TreeArgs::options));
}

// Each end has its own base folder, so a file can be moved from one base to another.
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

// `offset` is signed, as a seek may go backwards. `whence` is handed to `seek` as it came, and is
// given its meaning there.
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

// An options object without `create` still creates the file: {"append": true} gives append true,
// create true, create_new false and mode 0666. With no options at all the defaults of `WriteMode`
// itself apply, so a default changed here has to be looked at there too.
WriteMode write_mode(const std::optional<WriteOptions>& options) {
  if (!options) return {};
  return {.append = options->append.value_or(false),
          .create = options->create.value_or(true),
          .create_new = options->createNew.value_or(false),
          .mode = options->mode.value_or(0666)};
}

// Unlike in `write_mode`, nothing is switched on by default once options are given: {"write":
// true} asks for writing and nothing else, not even creation. Without options the defaults of
// `OpenMode` itself apply. The permission bits are not part of the result; the `open` command
// takes them from the options.
OpenMode open_mode(const std::optional<OpenOptions>& options) {
  if (!options) return {};
  return {.read = options->read.value_or(false),
          .write = options->write.value_or(false),
          .append = options->append.value_or(false),
          .truncate = options->truncate.value_or(false),
          .create = options->create.value_or(false),
          .create_new = options->createNew.value_or(false)};
}

// The base folder that a command's options name for its path.
template <typename Args>
BaseDir base_of(const Args& args) {
  // No base is the answer both when the options are missing and when they leave `baseDir` out.
  return args.options ? args.options->baseDir : std::nullopt;
}

// ---------------------------------------------------------------- commands

using Handler = std::function<void(const AppHandle&, Invoke&)>;

// Reads the arguments on the invoking thread, then runs `work` on the
// blocking pool and answers from there.
template <typename Args, typename Work>
Handler command(const std::shared_ptr<FsState>& state, Work work) {
  return [state, work](const AppHandle& app, Invoke& invoke) {
    // Copied because the job may run after this handler has returned, and `invoke` is only a
    // reference.
    const Resolver resolver = invoke.resolver;
    const Json* body = invoke.args();
    if (body == nullptr) {
      resolver.reject(fmt::format("{} takes JSON arguments", invoke.command));
      return;
    }
    // The values are copied out into `Args` here, so the job needs nothing of the request's body.
    auto args = json::read<Args>(*body);
    if (!args) {
      resolver.reject(std::move(args.error()));
      return;
    }
    const bool queued = app.blocking().submit([state, work, args = std::move(*args), resolver]() mutable {
      Result<Json> answer;
      try {
        // Anything thrown becomes an error answer; let through, it would escape into the pool and
        // leave the page without a reply.
        answer = work(*state, args);
      } catch (const std::exception& error) {
        answer = std::unexpected(std::string(error.what()));
      } catch (...) {
        answer = std::unexpected(std::string("file command failed"));
      }
      resolver.answer(std::move(answer));
    });
    // A refused job does not run, so this is the page's only answer.
    if (!queued) resolver.reject("blocking pool is shutting down");
  };
}

// A command on the one path its arguments name: `work` gets the path once
// the scope has let it through.
template <typename Args, typename Work>
Handler on_path(const std::shared_ptr<FsState>& state, Follow follow, Work work) {
  // `work` receives the path that the scope returned and not `a.path`, which may be meant relative
  // to a base folder. A refusal ends the command before `work` is called.
  return command<Args>(state, [follow, work](FsState& s, Args& a) -> Result<Json> {
    auto path = s.scope.checked_path(a.path, base_of(a), follow);
    if (!path) return std::unexpected(path.error());
    return work(s, a, *path);
  });
}

using Commands = decltype(Plugin::commands);

void add_read_commands(Commands& commands, const std::shared_ptr<FsState>& state) {
  // A path outside the scope is an error here, not false, so a page can tell "absent" from "not
  // allowed".
  commands["exists"] = on_path<PathArgs>(state, Follow::yes, [](auto&, auto&, const stdfs::path& path) {
    return path_exists(path);
  });
  commands["stat"] = on_path<PathArgs>(state, Follow::yes, [](auto&, auto&, const stdfs::path& path) {
    return path_info(path, true);
  });
  // `Follow::no` and the false flag belong together: both make a symbolic link itself the subject,
  // where `stat` checks and describes what the link leads to. Changing one alone would check one
  // file and describe another.
  commands["lstat"] = on_path<PathArgs>(state, Follow::no, [](auto&, auto&, const stdfs::path& path) {
    return path_info(path, false);
  });
  commands["read_dir"] = on_path<PathArgs>(state, Follow::yes, [](auto&, auto&, const stdfs::path& path) {
    return list_directory(path);
  });
  commands["read_file"] = on_path<PathArgs>(state, Follow::yes, [](auto&, auto&, const stdfs::path& path) {
    return read_whole(path);
  });
  commands["read_text_file"] =
      on_path<PathArgs>(state, Follow::yes, [](auto&, auto&, const stdfs::path& path) -> Result<Json> {
        // Unwrapped and wrapped again because the text has to become `Json`; the explicit return
        // type joins the two outcomes.
        auto text = read_whole_text(path);
        if (!text) return std::unexpected(std::move(text.error()));
        return Json(std::move(*text));
      });
  commands["read_text_file_lines"] =
      on_path<PathArgs>(state, Follow::yes, [](FsState& s, auto&, const stdfs::path& path) {
        // The reader stays in the resources, from where `read_text_file_lines_next` gets it by the
        // `rid` that the page passes.
        return open_line_reader(s.resources, path);
      });
  // No scope check is made per line: the path was checked when the reader was opened.
  commands["read_text_file_lines_next"] = command<RidArgs>(state, [](FsState& s, RidArgs& a) {
    return next_line(s.resources, a.rid);
  });
  commands["size"] = on_path<PathArgs>(state, Follow::yes, [](auto&, auto&, const stdfs::path& path) {
    return total_size(path);
  });
}

void add_write_commands(Commands& commands, const std::shared_ptr<FsState>& state) {
  commands["write_file"] =
      on_path<WriteFileArgs>(state, Follow::yes, [](auto&, WriteFileArgs& a, const stdfs::path& path) {
        return write_whole(path, a.data.bytes.data(), a.data.bytes.size(), write_mode(a.options));
      });
  commands["write_text_file"] =
      on_path<WriteTextArgs>(state, Follow::yes, [](auto&, WriteTextArgs& a, const stdfs::path& path) {
        // Views the string's own bytes without a copy, which is valid as `a` outlives the call.
        // The length comes from `size`, so embedded zero bytes count too.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(a.data.data());
        return write_whole(path, bytes, a.data.size(), write_mode(a.options));
      });
  commands["mkdir"] = on_path<TreeArgs>(state, Follow::yes, [](auto&, TreeArgs& a, const stdfs::path& path) {
    return make_directory(path, a.recursive(), a.options && a.options->mode ? *a.options->mode : 0777);
  });
  // As with `lstat`, a symbolic link is taken as itself: the link is what gets checked for
  // removal, not its target.
  commands["remove"] = on_path<TreeArgs>(state, Follow::no, [](auto&, TreeArgs& a, const stdfs::path& path) {
    return remove_path(path, a.recursive());
  });
  commands["truncate"] = on_path<TruncateArgs>(state, Follow::yes, [](auto&, TruncateArgs& a, const stdfs::path& path) {
    // Without `len` the file is cut to nothing; `ftruncate` below has the same default.
    return truncate_path(path, a.len.value_or(0));
  });
  // Two paths do not fit `on_path`, so they are checked here, both of them before anything is
  // moved. A rename acts on a symbolic link itself, hence `Follow::no` at both ends.
  commands["rename"] = command<RenameArgs>(state, [](FsState& s, RenameArgs& a) -> Result<Json> {
    auto from = s.scope.checked_path(a.oldPath, a.options ? a.options->oldPathBaseDir : std::nullopt, Follow::no);
    if (!from) return std::unexpected(from.error());
    auto to = s.scope.checked_path(a.newPath, a.options ? a.options->newPathBaseDir : std::nullopt, Follow::no);
    if (!to) return std::unexpected(to.error());
    return rename_path(*from, *to);
  });
  // Copying goes through symbolic links, hence `Follow::yes` at both ends: the files finally
  // reached are what the scope has to allow. Nothing is copied unless both pass.
  commands["copy_file"] = command<CopyArgs>(state, [](FsState& s, CopyArgs& a) -> Result<Json> {
    auto from = s.scope.checked_path(a.fromPath, a.options ? a.options->fromPathBaseDir : std::nullopt, Follow::yes);
    if (!from) return std::unexpected(from.error());
    auto to = s.scope.checked_path(a.toPath, a.options ? a.options->toPathBaseDir : std::nullopt, Follow::yes);
    if (!to) return std::unexpected(to.error());
    return copy_path(*from, *to);
  });
}

void add_open_file_commands(Commands& commands, const std::shared_ptr<FsState>& state) {
  commands["create"] = on_path<PathArgs>(state, Follow::yes, [](FsState& s, auto&, const stdfs::path& path) {
    return create_file(s.resources, path);
  });
  // The flags are checked before the path.
  commands["open"] = command<OpenArgs>(state, [](FsState& s, OpenArgs& a) -> Result<Json> {
    // A bad combination of flags is therefore reported as such even for a path outside the scope.
    auto flags = open_flags(open_mode(a.options));
    if (!flags) return std::unexpected(std::move(flags.error()));
    auto path = s.scope.checked_path(a.path, base_of(a), Follow::yes);
    if (!path) return std::unexpected(path.error());
    // The permission bits travel apart from the flags and fall back to 0666, whether the options
    // or just `mode` are missing.
    return open_file(s.resources, *path, *flags, a.options && a.options->mode ? *a.options->mode : 0666);
  });
  // From here on the commands know a file only by its `rid`. Access was settled when it was
  // opened, and these handlers do not ask the scope again.
  commands["fstat"] = command<RidArgs>(state, [](FsState& s, RidArgs& a) { return file_info(s.resources, a.rid); });
  commands["read"] = command<ReadArgs>(state, [](FsState& s, ReadArgs& a) {
    return read_chunk(s.resources, a.rid, a.len);
  });
  commands["write"] = command<WriteArgs>(state, [](FsState& s, WriteArgs& a) {
    return write_chunk(s.resources, a.rid, a.data.bytes);
  });
  commands["seek"] = command<SeekArgs>(state, [](FsState& s, SeekArgs& a) {
    return seek(s.resources, a.rid, a.offset, a.whence);
  });
  commands["ftruncate"] = command<FtruncateArgs>(state, [](FsState& s, FtruncateArgs& a) {
    return truncate_file(s.resources, a.rid, a.len.value_or(0));
  });
}

// A failed lookup is passed on as no folders instead of failing the setup; the scope is then
// compiled without them.
Folders folders_of(const AppHandle& app) {
  auto environment = folder_environment(app);
  if (!environment) return std::nullopt;
  return std::move(*environment);
}

}  // namespace

// ---------------------------------------------------------------- public

Plugin fs() {
  // Created here and not in `setup`, because the command handlers made below have to capture it.
  auto state = std::make_shared<FsState>();
  Plugin plugin{.name = "fs"};
  plugin.settings = {{"requireLiteralLeadingDot", false}};
  plugin.state = state;
  // Must name the type of `state`, since `allow_file`, `open_in_scope` and the other free
  // functions ask the app for exactly this type.
  plugin.state_type = std::type_index(typeid(FsState));
  plugin.setup = [state](const AppHandle& app) -> Result<> {
    state->scope.compile(folders_of(app), app.global_scope("fs"));
    // Dropped paths join the scope, so that the page can open what the user dropped on it. They
    // are not taken out again here.
    app.on_files_dropped([state](const std::vector<std::string>& paths) {
      for (const auto& path : paths) {
        std::error_code error;
        // The overload with an error code does not throw. A path that cannot be examined gives
        // false and is added as a single file, the narrower of the two grants.
        if (stdfs::is_directory(path, error)) {
          state->scope.add_folder(path, true);
        } else {
          state->scope.add_file(path);
        }
        MELVRA_DEBUG(kFsLogTarget, log::tag::io, "dropped path allowed: {}", path);
      }
    });
    return {};
  };
  add_read_commands(plugin.commands, state);
  add_write_commands(plugin.commands, state);
  add_open_file_commands(plugin.commands, state);
  // Security-scoped resources exist on one other platform only.
  const Handler no_op = [](const AppHandle&, Invoke& invoke) { invoke.resolver.resolve(nullptr); };
  plugin.commands["start_accessing_security_scoped_resource"] = no_op;
  plugin.commands["stop_accessing_security_scoped_resource"] = no_op;
  return plugin;
}

// False means that the app has no `FsState` and nothing was allowed. True says only that the path
// was added, not that it exists.
bool allow_file(const AppHandle& app, const std::filesystem::path& path) {
  auto state = app.state<FsState>();
  if (!state) return false;
  state->scope.add_file(path);
  return true;
}

// Reports like `allow_file`. `recursive` tells the scope whether the grant reaches below the
// folder's direct entries.
bool allow_folder(const AppHandle& app, const std::filesystem::path& path, bool recursive) {
  auto state = app.state<FsState>();
  if (!state) return false;
  state->scope.add_folder(path, recursive);
  return true;
}

// Checks the scope twice, first on the given path and then on the file that was really opened,
// since a symbolic link can change in between. If /a/x is let through and then comes to point to
// /b/y, the descriptor's link reads /b/y, and that is what the second check judges. The caller
// owns the returned descriptor, which is still in non-blocking mode.
std::expected<core::UniqueFd, ScopedOpenError> open_in_scope(const AppHandle& app, const std::string& path) {
  const auto forbidden = [&] {
    return std::unexpected(ScopedOpenError{.forbidden = true, .text = "forbidden path: " + path});
  };
  auto state = app.state<FsState>();
  // No base folder is applied, so `path` has to be complete as it stands. An app without the
  // plugin's state gets the same "forbidden" answer as a path outside the scope.
  if (!state || !state->scope.checked_path(path, std::nullopt, Follow::yes)) return forbidden();
  // Non-blocking, so that a pipe with no writer cannot hold the caller.
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) {
    // Saved at once, because later calls may overwrite `errno`.
    const int error = errno;
    return std::unexpected(ScopedOpenError{.error = error, .text = core::os_text(error)});
  }
  // What is open now, wherever its path leads by now.
  std::array<char, PATH_MAX + 1> target{};
  // Linux keeps a symbolic link for each open descriptor here, which names the file behind it.
  const auto link = fmt::format("/proc/self/fd/{}", file.get());
  // `readlink` writes no terminating zero, so the string below is built from `length`.
  const auto length = ::readlink(link.c_str(), target.data(), target.size() - 1);
  // A failed read is refused, and so is a descriptor without a path: an unnamed pipe reads as
  // something like "pipe:[123]", with no leading slash.
  if (length <= 0 || target[0] != '/' ||
      !state->scope.checked_path(std::string(target.data(), static_cast<std::size_t>(length)), std::nullopt,
                                 Follow::yes)) {
    MELVRA_DEBUG(kFsLogTarget, log::tag::io, "refused {}: the file opened lies outside the scope", path);
    return forbidden();
  }
  return file;
}

bool close_fs_resource(const AppHandle& app, std::uint64_t rid) {
  auto state = app.state<FsState>();
  // Without the plugin's state there is nothing to close and the result is false.
  return state && state->resources.close(rid);
}

}  // namespace melvra::fw::plugins
