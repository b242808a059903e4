/*
 * Streams a web address into a partial file, moves it onto its destination and, for the command,
 * then writes tags and a cover into the result. `run_download` checks its input, opens the folder,
 * takes the lock for that file, finds the starting offset and only then sends the request; the
 * order matters because the offset must still hold when the body is written. File-system work
 * passes through `on_pool`, and failures travel up as texts rather than exceptions. The lock lasts
 * as long as `run_download`, so covers are fetched and tags written after it has been released.
 */
#include "modules/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "api/error_filter.h"
#include "core/args.h"
#include "core/codec.h"
#include "core/fd.h"
#include "core/url/url.h"
#include "framework/plugins/fs.h"
#include "modules/files/cover.h"
#include "modules/files/tag_writer.h"
#include "net/body_to_file.h"

namespace melvra::modules {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// A value, or an error text that callers hand on unchanged; no layer adds a prefix to a text it
// receives from below.
template <typename T>
using Outcome = std::expected<T, std::string>;

// Sent with its final slash as the Referer; the Origin is derived from it by dropping that slash.
constexpr std::string_view kSoundCloudSite = "https://soundcloud.com/";

// Texts that may carry a path or another layer's message enter an `Outcome` through here. Fixed
// texts, the bare status text and errors that were already filtered use `std::unexpected`
// directly.
std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(api::sanitize_error_text(text)); }

// `error` is taken by value, so the caller reads `errno` before the formatting here can make calls
// that change it.
std::string system_error_text(std::string_view what, const fs::path& path, int error) {
  return fmt::format("{} {}: {}", what, path.native(), std::strerror(error));
}

// Runs a file-system job on the pool; a job that could not run fails with
// the pool's text, filtered like the job's own.
template <typename F>
auto on_pool(core::BlockingPool& pool, F job) -> core::Task<std::invoke_result_t<F>> {
  // Two layers of failure meet here: `done` tells whether the job ran at all, and `*done` is the
  // job's own result, which may itself hold an error and is returned as it is.
  auto done = co_await core::run_blocking(pool, std::move(job));
  if (!done) co_return failure(done.error());
  co_return std::move(*done);
}

// One lock per destination file, keyed by its folder's device and inode and
// its name, so that a second download of the same file, however its path is
// written, waits for the first instead of writing into its partial file.
class DestinationLocks {
 public:
  // Ownership of one held slot: destroying the guard releases it. A guard must not outlive the
  // `DestinationLocks` it points to.
  class Guard {
   public:
    Guard(DestinationLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    // The moved-from guard loses its owner, so the slot is released once, by the guard that ends
    // up holding it. Releasing twice would let a second waiter in beside the first.
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->release(key_);
    }

   private:
    DestinationLocks* owner_;
    std::string key_;
  };

  // Waits by suspending the coroutine, not by blocking a thread: the completion handler is either
  // resumed at once or parked in the slot's queue until `release` reaches it. `key` stays in this
  // coroutine's frame until the guard takes it, which is why the lambda may hold it by reference.
  core::Task<Guard> acquire(std::string key) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &key](auto handler) {
          // Posting to the handler's own executor means the waiter continues there, not inside the
          // `release` call of whichever download happened to finish before it.
          auto resume = [handler = std::move(handler)]() mutable {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, std::move(handler));
          };
          std::unique_lock lock(mutex_);
          Slot& slot = slots_[key];
          if (slot.held) {
            slot.waiting.emplace_back(std::move(resume));
            return;
          }
          slot.held = true;
          lock.unlock();
          resume();
        },
        asio::use_awaitable);
    co_return Guard(this, std::move(key));
  }

 private:
  // A slot is in the map only while its lock is held: `held` is false just for the moment between
  // `slots_[key]` creating it and `acquire` setting it, and freeing the lock erases the slot. The
  // map therefore does not grow with past downloads.
  struct Slot {
    bool held = false;
    // Waiters in order of arrival. The function type is move-only because the coroutine handlers
    // it stores cannot be copied.
    std::deque<std::move_only_function<void()>> waiting;
  };

  // Hands the lock to the next waiter, or frees the slot.
  void release(const std::string& key) {
    std::unique_lock lock(mutex_);
    const auto slot = slots_.find(key);
    if (slot == slots_.end()) return;
    // Nobody waits, so the slot goes; the next `acquire` for this key creates a fresh one.
    if (slot->second.waiting.empty()) {
      slots_.erase(slot);
      return;
    }
    // `held` stays true during the hand-over, so a newcomer arriving now queues instead of
    // overtaking. The waiter is moved out before unlocking, because the slot may change as soon as
    // other threads can reach it.
    auto next = std::move(slot->second.waiting.front());
    slot->second.waiting.pop_front();
    lock.unlock();
    next();
  }

  // Guards `slots_` and the queues in it. It is held for the bookkeeping only, never across a
  // download.
  std::mutex mutex_;
  std::map<std::string, Slot> slots_;
};

// One table for the whole process, made on first use; downloads can exclude each other only by
// sharing it.
DestinationLocks& destination_locks() {
  static DestinationLocks locks;
  return locks;
}

// Where a download lands: its folder held open, so that the lock, the
// partial file and the final rename all concern one folder however its path
// was written (a link to it, "..", a relative path).
struct Place {
  // Owns the descriptor that later steps use as a plain number, so the `Place` must live until the
  // last of them is done.
  core::UniqueFd folder;
  std::string name;     // the destination's file name
  std::string partial;  // "<name>.part", beside it
  std::string key;      // the folder's device and inode, and the name
};

// A destination names a file: some text, no NUL, and a last component that
// is a name ("dir/", "." and ".." are not).
Outcome<void> check_destination(const fs::path& destination) {
  const std::string& text = destination.native();
  if (text.empty()) return std::unexpected(std::string("Invalid destination path: empty"));
  // C calls end a path at its first NUL, so the file opened would have another name than the one
  // checked here.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(std::string("Invalid destination path: it holds a NUL character"));
  }
  // For "/music/a.mp3" the name is "a.mp3"; for "/music/" it is empty, and for "/music/.." it is
  // "..".
  const auto name = destination.filename();
  if (name.empty() || name == "." || name == "..") {
    return failure(fmt::format("Invalid destination path: {} names no file", text));
  }
  return {};
}

// The destination's folder, made with its parents and opened.
Outcome<Place> open_place(const fs::path& destination) {
  // A bare "a.mp3" has no parent path, and an empty folder name cannot be opened, so the current
  // folder stands in as ".".
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  std::error_code ec;
  // A folder that already exists is no error here, so first and repeated downloads take the same
  // way.
  fs::create_directories(folder, ec);
  if (ec) return failure(fmt::format("failed to create {}: {}", folder.native(), ec.message()));
  Place place;
  place.folder.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!place.folder) return failure(system_error_text("failed to open", folder, errno));
  struct stat info {};
  if (::fstat(place.folder.get(), &info) != 0) return failure(system_error_text("failed to open", folder, errno));
  place.name = destination.filename().native();
  place.partial = place.name + ".part";
  // With device 2049, inode 131 and name "a.mp3" the key is "2049:131/a.mp3". Both numbers are
  // needed, as inodes are unique only within one device.
  place.key = fmt::format("{}:{}/{}", info.st_dev, info.st_ino, place.name);
  return place;
}

// False also when nothing has that name or it cannot be inspected; `AT_SYMLINK_NOFOLLOW` makes the
// call describe the link itself instead of what it points to.
bool is_link(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// The destination checked, and where the body starts: the size of a partial
// file when resuming, else 0 after removing it.
Outcome<std::uint64_t> prepare(int folder, const Place& place, const fs::path& destination, bool resume) {
  // Comes first, so a refused destination leaves any partial file untouched.
  if (is_link(folder, place.name)) {
    return failure(fmt::format("Refusing to write through a link: {}", destination.native()));
  }
  struct stat info {};
  if (resume) {
    // Only a regular file counts as earlier progress. Anything else by that name, a link included,
    // gives offset 0 and is left in place by this step.
    if (::fstatat(folder, place.partial.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      return static_cast<std::uint64_t>(info.st_size);
    }
    return 0;
  }
  const fs::path partial = destination.native() + ".part";
  if (::fstatat(folder, place.partial.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // No partial file is the usual case for a fresh start; any other error means its state is
    // unknown and stops the download.
    if (errno == ENOENT) return 0;
    return failure(system_error_text("failed to inspect", partial, errno));
  }
  // `unlinkat` removes a directory only with this flag, and only an empty one; a full one ends in
  // the error below. A link is removed itself, not its target.
  const int flags = S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(folder, place.partial.c_str(), flags) != 0) {
    return failure(system_error_text("failed to remove", partial, errno));
  }
  return 0;
}

// The words of a failed body, as this engine has always said them.
std::string body_failure_text(const net::BodyToFileFailure& failed, const fs::path& destination) {
  using Step = net::BodyToFileFailure::Step;
  const std::string partial = destination.native() + ".part";
  switch (failed.step) {
    case Step::open: return fmt::format("failed to open {}: {}", partial, failed.text);
    case Step::write:
    case Step::sync: return fmt::format("failed to write {}: {}", partial, failed.text);
    case Step::link_target: return fmt::format("Refusing to write through a link: {}", destination.native());
    case Step::move: return fmt::format("failed to move the download to {}: {}", destination.native(), failed.text);
    // These steps concern no particular file, so their own text is returned without a path in
    // front.
    case Step::pool:
    case Step::read:
    case Step::refused: break;
  }
  return failed.text;
}

bool is_web_url(std::string_view url) {
  const auto parsed = core::url::parse(url);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

// "bytes <first>-<last>/<length>" whose first byte is `offset`.
bool range_starts_at(std::optional<std::string_view> content_range, std::uint64_t offset) {
  // Without the header there is no proof of where the body starts, so it counts as a mismatch.
  if (!content_range) return false;
  std::string_view text = *content_range;
  constexpr std::string_view kUnit = "bytes ";
  if (text.size() < kUnit.size() || !net::header_name_equals(text.substr(0, kUnit.size()), kUnit)) return false;
  text.remove_prefix(kUnit.size());
  std::uint64_t first = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), first);
  // The bounds test on `end` must precede `*end`: in "bytes 500" the digits run to the end of the
  // text and there is no character to read.
  return error == std::errc() && end != text.data() && end < text.data() + text.size() && *end == '-' &&
         first == offset;
}

net::Request download_request(const std::string& url, const std::optional<std::string>& source, std::uint64_t offset) {
  auto request = net::Request::get(url);
  for (auto& [name, value] : soundcloud_request_headers(source)) request.header(std::move(name), std::move(value));
  // Counts and offsets are file bytes only when nothing is compressed on the way.
  request.header("Accept-Encoding", "identity");
  // Offset 500 asks for "bytes=500-", everything from byte 500 on. Offset 0 sends no Range, so an
  // ordinary full answer is expected.
  if (offset > 0) request.header("Range", fmt::format("bytes={}-", offset));
  return request;
}

// Fits `run_download` to the files command's engine, which wants the byte count alone; the limits
// stay at their defaults.
core::Task<Outcome<std::uint64_t>> download_bytes(core::Runtime& runtime, std::string url, fs::path destination,
                                                  std::optional<std::string> source, bool resume) {
  auto done = co_await run_download(runtime, std::move(url), std::move(destination), std::move(source), resume);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return done->bytes_written;
}

// ---- covers -------------------------------------------------------------------

struct FetchedCover {
  // `type_text` is a hint in one of three forms, depending on the source: a file extension such as
  // "jpg", the media type of a data URL such as "image/png", or a Content-Type header.
  // `cover_mime_type` receives whichever it is.
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> type_text;
};

// A cover file as far as the pages' own file commands reach; none when
// nothing is there by that name.
Outcome<std::optional<FetchedCover>> read_cover_file(const fw::AppHandle& app, const std::string& path) {
  auto file = fw::plugins::open_in_scope(app, path);
  if (!file) {
    if (file.error().forbidden) return failure(file.error().text);
    // A missing file, or a path that leads through something that is no folder, means no cover,
    // while a forbidden path or any other failure is an error.
    if (file.error().error == ENOENT || file.error().error == ENOTDIR) return std::optional<FetchedCover>{};
    return failure(fmt::format("failed to open {}: {}", path, file.error().text));
  }
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return failure(system_error_text("failed to read", path, errno));
  // Checked on the open descriptor, so it describes the very file that is read. The size of a pipe
  // or device would say nothing about how much to read.
  if (!S_ISREG(info.st_mode)) return failure(fmt::format("failed to read {}: not a regular file", path));
  if (static_cast<std::uint64_t>(info.st_size) > kMaxCoverDownload) {
    return failure(fmt::format("failed to read {}: a cover may hold at most 16 MiB", path));
  }
  FetchedCover out;
  out.bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  // `read` may return less than asked, so the loop goes on until the size seen by `fstat` is
  // reached. A file that grows meanwhile is read only up to that size.
  while (filled < out.bytes.size()) {
    const auto n = ::read(file->get(), out.bytes.data() + filled, out.bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(system_error_text("failed to read", path, errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Cuts off the unfilled tail if the file shrank and the loop met its end early.
  out.bytes.resize(filled);
  auto extension = fs::path(path).extension().string();
  // ".jpg" becomes "jpg"; a path without an extension leaves the type unset.
  if (!extension.empty()) out.type_text = extension.substr(1);
  return std::optional<FetchedCover>{std::move(out)};
}

bool is_visible_ascii_or_tab(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

core::Task<Outcome<std::optional<FetchedCover>>> fetch_web_cover(core::Runtime& runtime, const std::string& url,
                                                                 const std::optional<std::string>& source) {
  auto client = net::Client::create(runtime, download_client_options());
  if (!client) co_return failure(client.error().text());
  auto request = net::Request::get(url);
  for (auto& [name, value] : soundcloud_request_headers(source)) request.header(std::move(name), std::move(value));
  auto response = co_await client->send(std::move(request));
  if (!response) co_return failure(response.error().text());
  // An answer outside 2xx counts as no cover, so a missing picture does not fail the command; a
  // request that cannot be made or breaks off does.
  if (response->status() < 200 || response->status() > 299) co_return std::optional<FetchedCover>{};

  FetchedCover out;
  // A header value with other bytes is treated as absent rather than passed on.
  if (const auto type = response->header("Content-Type"); type && is_visible_ascii_or_tab(*type)) {
    out.type_text = std::string(*type);
  }
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return failure(chunk.error().text());
    if (!*chunk) break;
    // Tested before the chunk is added, so the buffer never exceeds the limit, even when the
    // server announces no length or a wrong one.
    if (out.bytes.size() + (*chunk)->size() > kMaxCoverDownload) {
      co_return failure(fmt::format("error reading response body for url ({}): a cover may hold at most 16 MiB",
                                    net::strip_credentials(url)));
    }
    out.bytes.insert(out.bytes.end(), (*chunk)->begin(), (*chunk)->end());
  }
  co_return std::optional<FetchedCover>{std::move(out)};
}

// The cover named by `cover_url`: a file on disk (an absolute path, held to
// the pages' file scope), an image data URL or a web address; anything else
// gives none.
core::Task<Outcome<std::optional<CoverPicture>>> cover_picture(fw::AppHandle app, const std::string& cover_url,
                                                               const std::optional<std::string>& source) {
  std::optional<FetchedCover> fetched;
  if (cover_url.starts_with('/')) {
    auto job = [app, cover_url] { return read_cover_file(app, cover_url); };
    auto read = co_await on_pool(app.blocking(), std::move(job));
    if (!read) co_return std::unexpected(std::move(read.error()));
    fetched = std::move(*read);
  } else if (cover_url.starts_with("data:image/")) {
    // In "data:image/png;base64,AAAA" the data starts 7 characters after the marker, and the text
    // up to the ";" without "data:" gives the type "image/png". A data URL without the marker
    // gives no cover, but one that cannot be decoded is an error.
    const auto marker = cover_url.find("base64,");
    if (marker == std::string::npos) co_return std::optional<CoverPicture>{};
    auto bytes = core::base64_decode(std::string_view(cover_url).substr(marker + 7));
    if (!bytes) co_return failure("Invalid cover data: the base64 text cannot be decoded");
    const auto head = std::string_view(cover_url).substr(0, cover_url.find(';'));
    fetched = FetchedCover{std::move(*bytes), std::string(head.substr(std::string_view("data:").size()))};
  } else if (cover_url.starts_with("http://") || cover_url.starts_with("https://")) {
    auto web = co_await fetch_web_cover(app.runtime(), cover_url, source);
    if (!web) co_return std::unexpected(std::move(web.error()));
    fetched = std::move(*web);
  }
  // Reached empty when no branch matched the address, or when a branch found nothing there.
  if (!fetched) co_return std::optional<CoverPicture>{};
  const auto& type = fetched->type_text;
  // Only `bytes` is moved out of `fetched`; `type` still refers to its untouched `type_text`.
  CoverPicture picture{std::move(fetched->bytes),
                       cover_mime_type(type ? std::optional<std::string_view>(*type) : std::nullopt)};
  // Decoding takes its time and waits for any other cover being decoded:
  // never on a runtime worker.
  auto prepare = [picture = std::move(picture)]() mutable {
    return Outcome<std::optional<CoverPicture>>(prepare_cover_picture(std::move(picture)));
  };
  co_return co_await on_pool(app.blocking(), std::move(prepare));
}

}  // namespace

net::ClientOptions download_client_options(const DownloadLimits& limits) {
  net::ClientOptions options;
  options.roots = net::RootStore::system_roots();
  options.proxy = net::Proxy::system();
  options.connect_timeout = limits.connect_timeout;
  options.low_speed = net::ClientOptions::LowSpeed{limits.low_speed_bytes_per_second, limits.low_speed_time};
  // Files are long bodies: fewer, larger reads from the connection.
  options.receive_buffer_size = std::size_t{128} << 10;
  return options;
}

net::Headers soundcloud_request_headers(const std::optional<std::string>& source) {
  // An unset `source` compares unequal too, so it gets no extra headers. The comparison is exact:
  // "SoundCloud" does not match.
  if (source != "soundcloud") return {};
  std::string origin(kSoundCloudSite);
  origin.pop_back();
  return {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36"},
          {"Referer", std::string(kSoundCloudSite)},
          {"Origin", std::move(origin)}};
}

core::Task<Outcome<DownloadOutcome>> run_download(core::Runtime& runtime, std::string url, fs::path destination,
                                                  std::optional<std::string> source, bool resume,
                                                  DownloadLimits limits) {
  // Address and destination are checked before the first side effect, so a refused call creates no
  // folder and sends nothing.
  if (!is_web_url(url)) co_return std::unexpected(std::string("Only http and https addresses can be downloaded"));
  if (auto valid = check_destination(destination); !valid) co_return std::unexpected(std::move(valid.error()));
  auto& pool = runtime.blocking();
  // GCC 12 can destroy temporaries of a co_await expression twice: every
  // argument below is a named object.
  auto open_job = [destination] { return open_place(destination); };
  auto place = co_await on_pool(pool, std::move(open_job));
  if (!place) co_return std::unexpected(std::move(place.error()));
  std::string key = place->key;
  // Held until this coroutine ends, whichever return it takes. It must precede `prepare`: a size
  // measured while another download still appended to the partial file would be out of date. Being
  // declared after `place`, it is released before the folder is closed.
  const auto guard = co_await destination_locks().acquire(std::move(key));

  const int folder = place->folder.get();
  // The job borrows `place` and the folder's number, so both must stay alive until it has
  // finished.
  auto prepare_job = [folder, &place = *place, destination, resume] {
    return prepare(folder, place, destination, resume);
  };
  auto offset = co_await on_pool(pool, std::move(prepare_job));
  if (!offset) co_return std::unexpected(std::move(offset.error()));

  auto client = net::Client::create(runtime, download_client_options(limits));
  if (!client) co_return failure(client.error().text());
  auto request = download_request(url, source, *offset);
  auto response = co_await client->send(std::move(request));
  if (!response) co_return failure(response.error().text());
  // With 500 bytes on disk, a 206 for "bytes 0-999/1000" fails this test, as does one without a
  // Content-Range.
  if (*offset > 0 && response->status() == 206 && !range_starts_at(response->header("Content-Range"), *offset)) {
    // Appending any other range would corrupt the file: start over instead.
    response->cancel();
    *offset = 0;
    auto whole = download_request(url, source, 0);
    response = co_await client->send(std::move(whole));
    if (!response) co_return failure(response.error().text());
  }
  // Read only now, because `response` may have been replaced by the second request.
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(fmt::format("Download failed with status {}", net::status_text(status)));
  }

  // A server that ignores the Range answers 200 with the whole file. With 500 bytes on disk the
  // partial file is then truncated and `resumed` is false, since appending would repeat the first
  // 500 bytes.
  const bool resumed = *offset > 0 && status == 206;
  net::PartialFile file{.folder = folder,
                        .partial = place->partial,
                        .target = place->name,
                        .start = resumed ? net::PartialStart::append : net::PartialStart::truncate,
                        .refuse_link_target = true};
  const std::size_t buffer_size = client->options().body_buffer_limit;
  net::BodyToFileHooks hooks;
  auto written = co_await net::stream_into_place(pool, *response, std::move(file), buffer_size, std::move(hooks));
  if (!written) co_return failure(body_failure_text(written.error(), destination));
  // `*written` counts this request's bytes alone. Resuming at 500 and receiving 300 reports 800,
  // the size of the whole file.
  co_return DownloadOutcome{resumed ? *offset + *written : *written, resumed};
}

FilesDownloadEngine files_download_engine(core::Runtime& runtime) {
  // The engine keeps a reference to `runtime`, which must outlive it and every download it starts.
  return {[&runtime](std::string url, fs::path destination, std::optional<std::string> source, bool resume) {
    return download_bytes(runtime, std::move(url), std::move(destination), std::move(source), resume);
  }};
}

core::Task<fw::Result<fw::Reply>> downloads_command(fw::AppHandle app, fw::Invoke invoke) {
  auto action = core::args::required<DownloadsAction>(invoke.args_or_empty(), "action", "downloads");
  if (!action) co_return std::unexpected(std::move(action.error()));
  // The variant has a single alternative, so `std::get` cannot throw. The reference points into
  // `action`, which stays in this frame to the end.
  auto& download = std::get<DownloadsDownload>(*action);
  core::Runtime& runtime = app.runtime();

  const fs::path destination(download.destination_path);
  auto outcome =
      co_await run_download(runtime, download.url, destination, download.source, download.resume.value_or(true));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  // An empty `cover_url` counts as none, whereas an empty title, artist or album is still present
  // and leads to a tag write.
  const bool has_cover = download.cover_url && !download.cover_url->empty();
  if (download.title || download.artist || download.album || has_cover) {
    std::optional<CoverPicture> picture;
    if (has_cover) {
      auto cover = co_await cover_picture(app, *download.cover_url, download.source);
      // A cover error ends the command before any tag is written, though the downloaded file is
      // already in place and stays there.
      if (!cover) co_return std::unexpected(std::move(cover.error()));
      picture = std::move(*cover);
    }
    auto with_cover = [destination, title = download.title, artist = download.artist, album = download.album,
                       picture = std::move(picture)] {
      return write_tags_with_cover_job(destination, title, artist, album, picture);
    };
    // `first` fails only when the job could not run; the writer's own result is inside it and
    // decides on the second try.
    auto first = co_await core::run_blocking(app.blocking(), std::move(with_cover));
    if (!first) co_return failure(first.error());
    if (!*first) {
      // A cover the file cannot take must not cost it its title: try without.
      auto plain = [destination, title = download.title, artist = download.artist, album = download.album] {
        return write_tags_job(destination, title, artist, album);
      };
      // The result is dropped on purpose of the reply: it reports the download, which has
      // succeeded even if the tags could not be written.
      co_await core::run_blocking(app.blocking(), std::move(plain));
    }
  }

  fw::OrderedJson reply;
  reply["path"] = download.destination_path;
  reply["bytes_written"] = outcome->bytes_written;
  reply["resumed"] = outcome->resumed;
  co_return fw::Reply(std::move(reply));
}

}  // namespace melvra::modules
