// The file-system plugin "fs": the pages' file commands, held to the
// compiled global scope and to the paths the user hands over.
//
// Every command is reached as "plugin:fs|<command>" with a JSON object of
// arguments (unknown keys are ignored, the array form is accepted) and runs
// on the blocking pool. Bytes travel as JSON arrays of integers 0..255, in
// both directions: the invoke carries no headers, so a raw body could not
// also carry the path.
//
// Paths. A path command takes `path` and optionally `options.baseDir`, an
// integer folder code as the page-side module numbers them:
//   2 Cache, 3 Config, 4 Data, 5 LocalData, 12 Temp, 13 AppConfig,
//   14 AppData, 15 AppLocalData, 16 AppCache, 17 AppLog, 21 Home, 22 Runtime
// (the app folders are the XDG folders joined with the app's identifier;
// AppLog is AppData/logs). With a base folder a relative `path` is joined to
// it; an absolute one is taken as it is. Other codes from 1 to 23 name
// folders this platform does not provide here ("base directory N is not
// available"); anything else is "unknown base directory: N".
//
// Before a command touches the file system its path is normalised lexically
// ("." and ".." resolved) and checked: a denied pattern of either scope
// refuses it, an allowed one accepts it, nothing refuses it with
// "forbidden path: <path>". The canonical form of what exists of the path
// (symlinks resolved) must pass as well, so a link inside an allowed folder
// that points outside it gives no way out. Commands that act on a link
// itself (lstat, remove, rename) resolve only the link's parent folder.
//
// Commands, arguments -> answer:
//   exists        {path, options}                       -> bool
//   stat, lstat   {path, options}                       -> FileInfo
//   fstat         {rid}                                 -> FileInfo
//   read_dir      {path, options}                       -> [{name, isDirectory, isFile, isSymlink}]
//                 sorted by name; the flags describe the entry itself
//   read_file     {path, options}                       -> [bytes]
//   read_text_file {path, options}                      -> text (invalid UTF-8 becomes U+FFFD)
//   read_text_file_lines {path, options}                -> rid of a line reader
//   read_text_file_lines_next {rid}                     -> the next line without its "\n" / "\r\n",
//                 or null at the end, which also closes the reader
//   write_file    {path, data: [bytes], options}        -> null
//   write_text_file {path, data: text, options}         -> null
//                 options: append (false), create (true), createNew (false), mode
//   mkdir         {path, options: {recursive, mode}}    -> null
//   remove        {path, options: {recursive}}          -> null (a link is removed, not its target)
//   rename        {oldPath, newPath, options: {oldPathBaseDir, newPathBaseDir}} -> null
//   copy_file     {fromPath, toPath, options: {fromPathBaseDir, toPathBaseDir}} -> null (overwrites)
//   truncate      {path, len (0), options}              -> null
//   size          {path, options}                       -> a file's size, or the total size of the
//                 files below a folder (links are not followed)
//   create        {path, options}                       -> rid of a file opened to read and write, emptied
//   open          {path, options: {read, write, append, truncate, create, createNew, mode}} -> rid;
//                 no flag at all opens to read
//   read          {rid, len}                            -> [bytes], at most len (and 8 MiB) per call,
//                 empty at the end of the file
//   write         {rid, data: [bytes]}                  -> number of bytes written
//   seek          {rid, offset, whence: 0 start | 1 current | 2 end} -> new position
//   ftruncate     {rid, len (0)}                        -> null
//   start_accessing_security_scoped_resource, stop_accessing_security_scoped_resource -> null (no-ops)
// FileInfo: {isFile, isDirectory, isSymlink, size, mtime, atime, birthtime
// (milliseconds since the epoch, or null where the file system keeps none),
// readonly (the owner may not write), mode, uid, gid, dev, ino, nlink}.
//
// Resource ids name open files and line readers of this app; they start
// above 2^32 so that they never equal an id of the framework's own resource
// table, and stay open until `close_fs_resource` (a line reader also at its
// end).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.h"
#include "framework/api/app.h"

namespace melvra::fw::plugins {

Plugin fs();

// The plugin's own scope, which only grows: a single file, or a folder with
// its direct entries (`recursive` false) or everything below it. Called by
// the dialogs; dropped files are added by the plugin itself. False when the
// app has no fs plugin.
bool allow_file(const AppHandle& app, const std::filesystem::path& path);
bool allow_folder(const AppHandle& app, const std::filesystem::path& path, bool recursive);

// Closes an open file or line reader; false when `rid` names none.
bool close_fs_resource(const AppHandle& app, std::uint64_t rid);

// A local path handed to another command of the app (a cover file, a track to
// import) reaches no further than the plugin's own commands do:
//
//   auto file = fw::plugins::open_in_scope(app, path);
//   if (!file) return file.error().text;  // "forbidden path: <path>" or the system's text
//
// The path must pass the plugin's scopes as written and as resolved (the same
// check its commands make; a relative path never does), it is opened to read
// as written, and the file then open must pass too: a file swapped in between
// is not read. Refuses every path when the app has no fs plugin. Any thread;
// it blocks on the file system.
struct ScopedOpenError {
  bool forbidden = false;  // the scope refused it; otherwise the system failed to open it
  int error = 0;           // errno of a failed open
  std::string text;
};
std::expected<core::UniqueFd, ScopedOpenError> open_in_scope(const AppHandle& app, const std::string& path);

namespace fs_detail {

// Glob match of a normalised absolute path: "*" any run within one
// component, "**" as a whole component any number of components, "?" one
// character, "[...]" a class ("[!...]" negated), "\" escapes the next
// character. Wildcards match a leading dot too.
bool glob_matches(std::string_view pattern, std::string_view path);
// `path` as a pattern that matches only itself.
std::string escape_glob(std::string_view path);
// "." and ".." resolved, repeated and trailing separators dropped.
std::string normalize(std::string_view path);

}  // namespace fs_detail

}  // namespace melvra::fw::plugins
