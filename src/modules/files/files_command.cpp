/*
 * Carries out the page's file actions on the app's managed audio folder: import, remove, read
 * metadata and download. files_command parses the action and passes it to one of the run_
 * coroutines, which resolve the data folder where they need it and push disk work onto the
 * blocking pool. Import copies a source opened within the page's scope under a fresh id and saves
 * an embedded cover beside it; removal resolves paths and deletes just what lies inside the
 * folder. Download builds a file name from sanitized tags and leaves the transfer to the engine
 * held in app state. Errors travel back as text.
 */
#include "modules/files/files_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/args.h"
#include "core/codec.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/log.h"
#include "core/storage.h"
#include "framework/plugins/fs.h"

namespace melvra::modules {

namespace {

namespace fs = std::filesystem;
using fw::Json;

constexpr std::string_view kOperationsTarget = "melvra_lib::modules::files::operations";
constexpr std::string_view kCommand = "files";

fw::Result<fw::Reply> reply(Json value) { return fw::Reply(std::move(value)); }

// The last named component of a path written with '/' separators, as the
// page meant it: empty and "." components say nothing, so "a/b/" names "b".
// None when the path ends in ".." or has no named component (the root).
std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string> last;
  std::size_t start = 0;
  // `<=` lets a path ending in '/' yield one last empty part, which is ignored, and then ends the
  // loop since start passes the size.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = std::string(part);
    start = end + 1;
  }
  // Only a final ".." is refused: "a/../b" still names "b".
  if (last && *last == "..") return std::nullopt;
  return last;
}

// Copies the open `source` into `target`, replacing what is there by that
// name but never writing through a link.
std::expected<void, std::string> copy_into(int source, const fs::path& target) {
  struct stat info {};
  // Checks the open descriptor and not a path, so the file examined is the very one that gets
  // read. Folders, pipes and devices are turned away below.
  if (::fstat(source, &info) != 0) return std::unexpected(core::os_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("the source is not a regular file"));
  // O_NOFOLLOW makes the open fail when the final component is a link; links in the folders above
  // it are still followed.
  core::UniqueFd copy(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!copy) return std::unexpected(core::os_text(errno));
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const auto n = ::read(source, buffer.data(), buffer.size());
    // A read interrupted by a signal has moved no data, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::os_text(errno));
    if (n == 0) break;
    if (auto wrote = core::write_all(copy.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !wrote) {
      return wrote;
    }
  }
  // The result of closing is returned too, so an error that shows up only at that point fails the
  // copy.
  return copy.close();
}

// The cover of an import: the empty text, the page's own text, or the path
// of a picture saved next to the track. Failures are logged, never raised.
std::string import_cover(const fs::path& audio_dir, const std::string& id, const std::optional<std::string>& cover_art) {
  if (!cover_art) return {};
  const std::string& text = *cover_art;
  // Text that is not an embedded picture, such as a web address, is stored in the track as it
  // came.
  if (!text.starts_with("data:image/")) return text;
  const auto marker = text.find("base64,");
  if (marker == std::string::npos) return {};
  // Skips the 7 characters of "base64,"; what follows up to the end of the text is the picture.
  const auto bytes = core::base64_decode(std::string_view(text).substr(marker + 7));
  if (!bytes) {
    MELVRA_ERROR(kOperationsTarget, log::tag::io, "failed to decode cover art base64: {}", "invalid base64 text");
    return {};
  }
  const std::string_view extension = text.find("image/png") != std::string::npos   ? "png"
                                     : text.find("image/gif") != std::string::npos ? "gif"
                                                                                   : "jpg";
  // The track's id names the cover as well, so it sits next to the audio file and does not clash
  // with another track's cover.
  const fs::path target = audio_dir / fmt::format("{}.{}", id, extension);
  const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto saved = core::replace_file(target, data, 0644); !saved) {
    MELVRA_ERROR(kOperationsTarget, log::tag::io, "failed to save cover art: {}", saved.error());
    return {};
  }
  MELVRA_INFO(kOperationsTarget, log::tag::io, "cover art saved to: {}", target.native());
  return core::utf8_lossy(target.native());
}

// Component-wise: "/a/bc" is not inside "/a/b".
bool inside(const fs::path& folder, const fs::path& candidate) {
  // Compares names only and does not touch the disk, so both paths must already be resolved; a
  // ".." would count as an ordinary component. A path equal to the folder counts as inside.
  auto f = folder.begin();
  auto c = candidate.begin();
  for (; f != folder.end(); ++f, ++c) {
    // The end test comes first, because a candidate shorter than the folder runs out of components
    // before the folder does.
    if (c == candidate.end() || *f != *c) return false;
  }
  return true;
}

// The two control ranges of Unicode, below the space and from U+0080 to U+009F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x80 && c <= 0x9F); }

// Decodes one UTF-8 sequence at `at` (the text is valid UTF-8: it came from JSON).
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  // Example: the bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9. A sequence cut off by the end of the
  // text fails this size test and the longer ones after it, and falls through to the replacement
  // character.
  if (lead < 0xE0 && at + 1 < text.size()) {
    length = 2;
    return ((lead & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  }
  if (lead < 0xF0 && at + 2 < text.size()) {
    length = 3;
    return ((lead & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  }
  if (at + 3 < text.size()) {
    length = 4;
    return ((lead & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
  // A length of 1 guarantees that the caller's loop moves on.
  length = 1;
  return 0xFFFD;
}

// Windows reserves these names whatever the extension, so only the part before the first dot is
// compared: "NUL.txt" and "com1" match, "console" does not.
bool reserved_device_name(std::string_view text) {
  const auto stem = text.substr(0, text.find('.'));
  std::string lower(stem);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
      std::isdigit(static_cast<unsigned char>(lower[3])))
    return true;
  return false;
}

// An empty return means success, and only then is `out` set; callers test the text before they use
// the path.
std::string data_dir_error_or(const fw::AppHandle& app, fs::path& out) {
  auto data = core::app_data_dir([&app] { return app.home_dir(); });
  if (!data) return data.error();
  out = std::move(*data);
  return {};
}

// The coroutine takes its parameters by value, so they live in its own frame and outlast the
// caller's copies while it is suspended.
core::Task<fw::Result<fw::Reply>> run_add(fw::AppHandle app, FilesAdd add) {
  fs::path data_dir;
  if (auto error = data_dir_error_or(app, data_dir); !error.empty()) co_return std::unexpected(std::move(error));
  // The job owns all it uses, as it runs on another thread. `mutable` is what allows the captured
  // fields to be moved out of it.
  auto job = [app, data_dir, add = std::move(add)]() mutable {
    return import_local_track(app, data_dir, add.file_path, add.title.value_or("Unknown"),
                              add.artist.value_or("Unknown Artist"), std::move(add.album), add.duration,
                              std::move(add.cover_art));
  };
  auto done = co_await core::run_blocking(app.blocking(), std::move(job));
  // Two layers can fail: `done` tells whether the job ran to its end on the pool, `*done` holds
  // what the job itself returned. The same pair of checks follows the other blocking calls.
  if (!done) co_return std::unexpected(fmt::format("Task join error: {}", done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return reply(to_json(**done));
}

core::Task<fw::Result<fw::Reply>> run_remove(fw::AppHandle app, FilesRemove remove) {
  fs::path data_dir;
  if (auto error = data_dir_error_or(app, data_dir); !error.empty()) co_return std::unexpected(std::move(error));
  // The audio folder is worked out here from the app's own data folder; the page supplies just the
  // two paths to be judged against it.
  auto job = [audio_dir = managed_audio_dir(data_dir), track = std::move(remove.track)] {
    return remove_managed_files(audio_dir, track.cover_art, track.path);
  };
  auto done = co_await core::run_blocking(app.blocking(), std::move(job));
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  // There is nothing to report on success, so the page gets a JSON null.
  co_return reply(nullptr);
}

core::Task<fw::Result<fw::Reply>> run_read_metadata(fw::AppHandle app, FilesReadMetadata read) {
  auto job = [path = fs::path(read.file_path)] { return read_track_metadata(path); };
  auto done = co_await core::run_blocking(app.blocking(), std::move(job));
  if (!done) co_return std::unexpected(fmt::format("Task join error: {}", done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return reply(to_json(**done));
}

core::Task<fw::Result<fw::Reply>> run_download(fw::AppHandle app, FilesDownload download) {
  fs::path data_dir;
  if (auto error = data_dir_error_or(app, data_dir); !error.empty()) co_return std::unexpected(std::move(error));
  const fs::path audio_dir = managed_audio_dir(data_dir);
  // The folder has to exist before the engine is asked to write into it, and creating it blocks,
  // so it goes to the pool as well.
  auto ensure = [audio_dir] { return core::ensure_directory(audio_dir); };
  auto ensured = co_await core::run_blocking(app.blocking(), std::move(ensure));
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  if (!*ensured) co_return std::unexpected(std::move(ensured->error()));

  const auto& song = download.song;
  // Artist "A/B" and title "C?" without a format give "AB - C.mp3". No id goes into the name, so
  // songs that agree in artist, title and extension share one destination.
  const auto name = fmt::format("{} - {}.{}", sanitize_file_name_part(song.artist), sanitize_file_name_part(song.title),
                                download_extension(song.format));
  const fs::path destination = audio_dir / name;
  // The name cannot leave the folder, but a link planted under it could.
  std::error_code ec;
  // symlink_status looks at the entry itself and not at what it points to, so a dangling link is
  // caught too. A name that does not exist yet is no link and passes.
  if (fs::is_symlink(fs::symlink_status(destination, ec)))
    co_return std::unexpected(fmt::format("Refusing to write through a link: {}", destination.native()));

  // The engine is looked up at run time and may be absent or have no function set; both cases end
  // in an error reply instead of an empty call.
  const auto engine = app.state<FilesDownloadEngine>();
  if (!engine || !engine->run) co_return std::unexpected(std::string("Download engine unavailable"));
  auto written = co_await engine->run(download.url, destination, song.source, true);
  if (!written) co_return std::unexpected(std::move(written.error()));

  // Filled by position, so the order must match the fields of LocalTrack. The id is the one the
  // page sent, unlike an import, which makes a new one; the source becomes "local" whatever the
  // song's own source was.
  LocalTrack track{song.id,       song.title, song.artist, song.album, song.cover_art, song.duration,
                   "local",       core::utf8_lossy(destination.native())};
  co_return reply(to_json(track));
}

}  // namespace

// Import, download and removal all take the folder from here. Were they to differ, removal would
// pass over the files as lying outside.
fs::path managed_audio_dir(const fs::path& data_dir) { return data_dir / "audio"; }

std::string new_local_track_id() { return "local-" + core::uuid_v4(); }

std::expected<LocalTrack, std::string> import_local_track(const fw::AppHandle& app, const fs::path& data_dir,
                                                          const std::string& file_path,
                                                          std::string title, std::string artist,
                                                          std::optional<std::string> album,
                                                          std::optional<std::uint32_t> duration,
                                                          std::optional<std::string> cover_art) {
  // One id serves the track, its audio file and its cover, which ties the files on disk to the
  // entry the page keeps.
  const std::string id = new_local_track_id();
  const fs::path audio_dir = managed_audio_dir(data_dir);
  if (auto made = core::ensure_directory(audio_dir); !made) return std::unexpected(made.error());

  // The name is checked before the source is opened, so an unusable path fails without touching
  // the file.
  const auto name = last_component(file_path);
  if (!name) return std::unexpected(std::string("Invalid file path"));
  if (!core::is_valid_utf8(*name)) return std::unexpected(std::string("Invalid file name encoding"));

  // The source reaches no further than the pages' own file commands do.
  auto source = fw::plugins::open_in_scope(app, file_path);
  if (!source) {
    // A refusal by the scope is passed on in its own words; other failures to open read as a
    // failed copy.
    if (source.error().forbidden) return std::unexpected(std::move(source.error().text));
    return std::unexpected(fmt::format("Failed to copy file: {}", source.error().text));
  }
  // The name holds no separator, so the copy lands in the folder.
  const fs::path destination = audio_dir / fmt::format("{}-{}", id, *name);
  if (auto copied = copy_into(source->get(), destination); !copied) {
    return std::unexpected(fmt::format("Failed to copy file: {}", copied.error()));
  }

  LocalTrack track;
  track.id = id;
  track.title = std::move(title);
  track.artist = std::move(artist);
  track.album = std::move(album);
  // Done after the copy, so a failed import leaves no stray cover behind. A cover that cannot be
  // saved comes back empty and the import still succeeds.
  track.cover_art = import_cover(audio_dir, id, cover_art);
  // 180 stands in when the page gave no duration; the file itself is not measured here.
  track.duration = duration.value_or(180);
  track.source = "local";
  track.path = core::utf8_lossy(destination.native());
  return track;
}

std::expected<void, std::string> remove_managed_files(const fs::path& audio_dir, std::string_view cover_art,
                                                      std::string_view path) {
  std::error_code ec;
  // The folder is resolved as well, since a link somewhere in its own path would otherwise make
  // the comparison with resolved candidates fail. If it does not exist, the whole call returns an
  // error.
  const fs::path folder = fs::canonical(audio_dir, ec);
  if (ec) return std::unexpected(ec.message());

  for (const std::string_view entry : {path, cover_art}) {
    // Covers may be embedded data or web addresses, which have no file to delete; "http" matches
    // https as well.
    if (entry.empty() || entry.starts_with("data:") || entry.starts_with("http")) continue;
    const fs::path candidate{std::string(entry)};
    // A file that is already gone is passed over, so removing the same track twice is no error.
    if (!fs::exists(candidate, ec)) continue;
    // Links and ".." are resolved first, so neither can lead the delete out.
    const fs::path resolved = fs::canonical(candidate, ec);
    if (ec) return std::unexpected(ec.message());
    // A file outside the folder is left in place without an error: the track may refer to it, but
    // it is not managed here.
    if (!inside(folder, resolved)) continue;
    // unlink, not remove: a folder (the audio folder itself included) is
    // refused by the system instead of going away when it is empty.
    if (::unlink(resolved.c_str()) != 0) {
      return std::unexpected(
          fmt::format("Failed to remove managed file: {}", std::error_code(errno, std::generic_category()).message()));
    }
  }
  return {};
}

std::string sanitize_file_name_part(std::string_view text) {
  constexpr std::string_view kForbidden = "/?<>\\:*|\"";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const char32_t c = decode_at(text, at, length);
    // The test for c < 0x80 must come before the narrowing to char: U+012F would otherwise shrink
    // to 0x2F, a slash, and be dropped.
    const bool drop = (c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos) || is_control(c);
    // The original bytes are copied, not re-encoded, so the characters that stay are unchanged.
    if (!drop) out.append(text.substr(at, length));
    at += length;
  }
  // Names such as "." and ".." have a meaning of their own as paths, so a text of nothing but dots
  // becomes empty.
  if (!out.empty() && out.find_first_not_of('.') == std::string::npos) out.clear();
  if (reserved_device_name(out)) out.clear();
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.size() > 255) {
    // The limit counts bytes, not characters. out[cut] is the first byte to go: if a three-byte
    // character starts at 254, byte 255 is a continuation byte, so the cut moves back to 254 and
    // drops that character whole.
    std::size_t cut = 255;
    // Back up to the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// "FLAC" gives "flac"; a missing format or one not listed, such as "m4a", gives "mp3". The page's
// text therefore cannot put an arbitrary extension on the file.
std::string download_extension(const std::optional<std::string>& format) {
  if (!format) return "mp3";
  std::string lower = *format;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "flac" || lower == "wav" || lower == "ogg") return lower;
  return "mp3";
}

core::Task<fw::Result<fw::Reply>> files_command(fw::AppHandle app, fw::Invoke invoke) {
  // A missing or malformed action ends here with the parser's error, before any file is touched.
  auto action = core::args::required<FilesAction>(invoke.args_or_empty(), "action", kCommand);
  if (!action) co_return std::unexpected(std::move(action.error()));

  if (auto* add = std::get_if<FilesAdd>(&*action)) co_return co_await run_add(app, std::move(*add));
  if (auto* remove = std::get_if<FilesRemove>(&*action)) co_return co_await run_remove(app, std::move(*remove));
  if (auto* read = std::get_if<FilesReadMetadata>(&*action))
    co_return co_await run_read_metadata(app, std::move(*read));
  // The last alternative is taken without a test. std::get throws for any other one, so a new kind
  // of action needs its own branch above.
  co_return co_await run_download(app, std::move(std::get<FilesDownload>(*action)));
}

}  // namespace melvra::modules
