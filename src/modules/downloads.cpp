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
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "api/error_filter.h"
#include "core/args.h"
#include "core/codec.h"
#include "core/url/url.h"
#include "modules/files/cover.h"
#include "modules/files/tag_writer.h"

namespace melvra::modules {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

template <typename T>
using Outcome = std::expected<T, std::string>;

constexpr std::string_view kSoundCloudSite = "https://soundcloud.com/";

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(api::sanitize_error_text(text)); }

std::string system_error_text(std::string_view what, const fs::path& path, int error) {
  return fmt::format("{} {}: {}", what, path.native(), std::strerror(error));
}

// Runs a file-system job on the pool; a job that could not run fails with
// the pool's text, filtered like the job's own.
template <typename F>
auto on_pool(core::BlockingPool& pool, F job) -> core::Task<std::invoke_result_t<F>> {
  auto done = co_await core::run_blocking(pool, std::move(job));
  if (!done) co_return failure(done.error());
  co_return std::move(*done);
}

// One lock per destination, so that a second download of the same file
// waits for the first instead of writing into its partial file.
class DestinationLocks {
 public:
  class Guard {
   public:
    Guard(DestinationLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->release(key_);
    }

   private:
    DestinationLocks* owner_;
    std::string key_;
  };

  core::Task<Guard> acquire(std::string key) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &key](auto handler) {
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
  struct Slot {
    bool held = false;
    std::deque<std::move_only_function<void()>> waiting;
  };

  // Hands the lock to the next waiter, or frees the slot.
  void release(const std::string& key) {
    std::unique_lock lock(mutex_);
    const auto slot = slots_.find(key);
    if (slot == slots_.end()) return;
    if (slot->second.waiting.empty()) {
      slots_.erase(slot);
      return;
    }
    auto next = std::move(slot->second.waiting.front());
    slot->second.waiting.pop_front();
    lock.unlock();
    next();
  }

  std::mutex mutex_;
  std::map<std::string, Slot> slots_;
};

DestinationLocks& destination_locks() {
  static DestinationLocks locks;
  return locks;
}

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// Folders made, the destination checked, and where the body starts: the
// size of a partial file when resuming, else 0 after removing it.
Outcome<std::uint64_t> prepare(const fs::path& destination, const fs::path& partial, bool resume) {
  std::error_code ec;
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return failure(fmt::format("failed to create {}: {}", destination.parent_path().native(), ec.message()));
  }
  if (is_link(destination)) return failure(fmt::format("Refusing to write through a link: {}", destination.native()));
  if (resume) {
    struct stat info {};
    if (::lstat(partial.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
    return 0;
  }
  const auto status = fs::symlink_status(partial, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return failure(fmt::format("failed to inspect {}: {}", partial.native(), ec.message()));
  }
  if (fs::exists(status) && !fs::remove(partial, ec)) {
    return failure(fmt::format("failed to remove {}: {}", partial.native(), ec.message()));
  }
  return 0;
}

// Never through a link, so the body stays in the folder it names.
Outcome<FileHandle> open_partial(const fs::path& partial, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(partial.c_str(), flags, 0644);
  if (fd < 0) return failure(system_error_text("failed to open", partial, errno));
  return FileHandle(fd);
}

Outcome<void> write_all(int fd, const fs::path& partial, const std::string& chunk) {
  std::size_t written = 0;
  while (written < chunk.size()) {
    const auto n = ::write(fd, chunk.data() + written, chunk.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(system_error_text("failed to write", partial, errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// The partial file closed and moved onto the destination in one step, so
// the destination is never missing or half written.
Outcome<void> finish(int fd, const fs::path& partial, const fs::path& destination) {
  if (::close(fd) != 0) return failure(system_error_text("failed to write", partial, errno));
  if (is_link(destination)) return failure(fmt::format("Refusing to write through a link: {}", destination.native()));
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    return failure(system_error_text("failed to move the download to", destination, errno));
  }
  return {};
}

bool is_web_url(std::string_view url) {
  const auto parsed = core::url::parse(url);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

// "bytes <first>-<last>/<length>" whose first byte is `offset`.
bool range_starts_at(std::optional<std::string_view> content_range, std::uint64_t offset) {
  if (!content_range) return false;
  std::string_view text = *content_range;
  constexpr std::string_view kUnit = "bytes ";
  if (text.size() < kUnit.size() || !net::header_name_equals(text.substr(0, kUnit.size()), kUnit)) return false;
  text.remove_prefix(kUnit.size());
  std::uint64_t first = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), first);
  return error == std::errc() && end != text.data() && end < text.data() + text.size() && *end == '-' &&
         first == offset;
}

std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  const auto known = http::int_to_status(status);
  if (known == http::status::unknown) return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(known)));
}

net::Request download_request(const std::string& url, const std::optional<std::string>& source, std::uint64_t offset) {
  auto request = net::Request::get(url);
  for (auto& [name, value] : soundcloud_request_headers(source)) request.header(std::move(name), std::move(value));
  // Counts and offsets are file bytes only when nothing is compressed on the way.
  request.header("Accept-Encoding", "identity");
  if (offset > 0) request.header("Range", fmt::format("bytes={}-", offset));
  return request;
}

core::Task<Outcome<std::uint64_t>> download_bytes(core::Runtime& runtime, std::string url, fs::path destination,
                                                  std::optional<std::string> source, bool resume) {
  auto done = co_await run_download(runtime, std::move(url), std::move(destination), std::move(source), resume);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return done->bytes_written;
}

// ---- covers -------------------------------------------------------------------

struct FetchedCover {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> type_text;
};

Outcome<FetchedCover> read_cover_file(const fs::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return failure(system_error_text("failed to open", path, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failure(system_error_text("failed to read", path, errno));
  if (!S_ISREG(info.st_mode)) return failure(fmt::format("failed to read {}: not a regular file", path.native()));
  if (static_cast<std::uint64_t>(info.st_size) > kMaxCoverDownload) {
    return failure(fmt::format("failed to read {}: a cover may hold at most 16 MiB", path.native()));
  }
  FetchedCover out;
  out.bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (filled < out.bytes.size()) {
    const auto n = ::read(file.get(), out.bytes.data() + filled, out.bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(system_error_text("failed to read", path, errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.bytes.resize(filled);
  auto extension = path.extension().string();
  if (!extension.empty()) out.type_text = extension.substr(1);
  return out;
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
  if (response->status() < 200 || response->status() > 299) co_return std::optional<FetchedCover>{};

  FetchedCover out;
  if (const auto type = response->header("Content-Type"); type && is_visible_ascii_or_tab(*type)) {
    out.type_text = std::string(*type);
  }
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return failure(chunk.error().text());
    if (!*chunk) break;
    if (out.bytes.size() + (*chunk)->size() > kMaxCoverDownload) {
      co_return failure(fmt::format("error reading response body for url ({}): a cover may hold at most 16 MiB",
                                    net::strip_credentials(url)));
    }
    out.bytes.insert(out.bytes.end(), (*chunk)->begin(), (*chunk)->end());
  }
  co_return std::optional<FetchedCover>{std::move(out)};
}

// The cover named by `cover_url`, in the order: a file or folder on disk, an
// image data URL, a web address; anything else gives none.
core::Task<Outcome<std::optional<CoverPicture>>> cover_picture(core::Runtime& runtime, const std::string& cover_url,
                                                               const std::optional<std::string>& source) {
  std::optional<FetchedCover> fetched;
  const fs::path path(cover_url);
  auto exists = [path] {
    std::error_code ec;
    return Outcome<bool>(fs::exists(path, ec));
  };
  auto on_disk = co_await on_pool(runtime.blocking(), std::move(exists));
  if (on_disk && *on_disk) {
    auto job = [path] { return read_cover_file(path); };
    auto read = co_await on_pool(runtime.blocking(), std::move(job));
    if (!read) co_return std::unexpected(std::move(read.error()));
    fetched = std::move(*read);
  } else if (cover_url.starts_with("data:image/")) {
    const auto marker = cover_url.find("base64,");
    if (marker == std::string::npos) co_return std::optional<CoverPicture>{};
    auto bytes = core::base64_decode(std::string_view(cover_url).substr(marker + 7));
    if (!bytes) co_return failure("Invalid cover data: the base64 text cannot be decoded");
    const auto head = std::string_view(cover_url).substr(0, cover_url.find(';'));
    fetched = FetchedCover{std::move(*bytes), std::string(head.substr(std::string_view("data:").size()))};
  } else if (cover_url.starts_with("http://") || cover_url.starts_with("https://")) {
    auto web = co_await fetch_web_cover(runtime, cover_url, source);
    if (!web) co_return std::unexpected(std::move(web.error()));
    fetched = std::move(*web);
  }
  if (!fetched) co_return std::optional<CoverPicture>{};
  const auto& type = fetched->type_text;
  CoverPicture picture{std::move(fetched->bytes),
                       cover_mime_type(type ? std::optional<std::string_view>(*type) : std::nullopt)};
  // Decoding takes its time and waits for any other cover being decoded:
  // never on a runtime worker.
  auto prepare = [picture = std::move(picture)]() mutable {
    return Outcome<std::optional<CoverPicture>>(prepare_cover_picture(std::move(picture)));
  };
  co_return co_await on_pool(runtime.blocking(), std::move(prepare));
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
  if (!is_web_url(url)) co_return std::unexpected(std::string("Only http and https addresses can be downloaded"));
  auto& pool = runtime.blocking();
  // GCC 12 can destroy temporaries of a co_await expression twice: every
  // argument below is a named object.
  std::string key = fs::absolute(destination).lexically_normal().native();
  const auto guard = co_await destination_locks().acquire(std::move(key));

  const fs::path partial = destination.native() + ".part";
  auto prepare_job = [destination, partial, resume] { return prepare(destination, partial, resume); };
  auto offset = co_await on_pool(pool, std::move(prepare_job));
  if (!offset) co_return std::unexpected(std::move(offset.error()));

  auto client = net::Client::create(runtime, download_client_options(limits));
  if (!client) co_return failure(client.error().text());
  auto request = download_request(url, source, *offset);
  auto response = co_await client->send(std::move(request));
  if (!response) co_return failure(response.error().text());
  if (*offset > 0 && response->status() == 206 && !range_starts_at(response->header("Content-Range"), *offset)) {
    // Appending any other range would corrupt the file: start over instead.
    response->cancel();
    *offset = 0;
    auto whole = download_request(url, source, 0);
    response = co_await client->send(std::move(whole));
    if (!response) co_return failure(response.error().text());
  }
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(fmt::format("Download failed with status {}", status_text(status)));
  }

  const bool resumed = *offset > 0 && status == 206;
  auto open_job = [partial, resumed] { return open_partial(partial, resumed); };
  auto file = co_await on_pool(pool, std::move(open_job));
  if (!file) co_return std::unexpected(std::move(file.error()));
  // Two buffers go back and forth: the client fills one while the pool
  // writes the other, so the body flows without a new allocation per piece.
  std::string piece;
  piece.reserve(client->options().body_buffer_limit);
  std::uint64_t written = 0;
  while (true) {
    auto more = co_await response->next_chunk_into(piece);
    if (!more) co_return failure(more.error().text());
    if (!*more) break;
    written += piece.size();
    auto job = [fd = file->get(), partial, data = std::move(piece)]() mutable -> Outcome<std::string> {
      if (auto wrote = write_all(fd, partial, data); !wrote) return std::unexpected(std::move(wrote.error()));
      return std::move(data);
    };
    auto wrote = co_await on_pool(pool, std::move(job));
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    piece = std::move(*wrote);
  }
  auto finish_job = [fd = file->release(), partial, destination] { return finish(fd, partial, destination); };
  auto done = co_await on_pool(pool, std::move(finish_job));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return DownloadOutcome{resumed ? *offset + written : written, resumed};
}

FilesDownloadEngine files_download_engine(core::Runtime& runtime) {
  return {[&runtime](std::string url, fs::path destination, std::optional<std::string> source, bool resume) {
    return download_bytes(runtime, std::move(url), std::move(destination), std::move(source), resume);
  }};
}

core::Task<fw::Result<fw::Reply>> downloads_command(fw::AppHandle app, fw::Invoke invoke) {
  auto action = core::args::required<DownloadsAction>(invoke.args_or_empty(), "action", "downloads");
  if (!action) co_return std::unexpected(std::move(action.error()));
  auto& download = std::get<DownloadsDownload>(*action);
  core::Runtime& runtime = app.runtime();

  const fs::path destination(download.destination_path);
  auto outcome =
      co_await run_download(runtime, download.url, destination, download.source, download.resume.value_or(true));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  const bool has_cover = download.cover_url && !download.cover_url->empty();
  if (download.title || download.artist || download.album || has_cover) {
    std::optional<CoverPicture> picture;
    if (has_cover) {
      auto cover = co_await cover_picture(runtime, *download.cover_url, download.source);
      if (!cover) co_return std::unexpected(std::move(cover.error()));
      picture = std::move(*cover);
    }
    auto with_cover = [destination, title = download.title, artist = download.artist, album = download.album,
                       picture = std::move(picture)] {
      return write_tags_with_cover_job(destination, title, artist, album, picture);
    };
    auto first = co_await core::run_blocking(app.blocking(), std::move(with_cover));
    if (!first) co_return failure(first.error());
    if (!*first) {
      // A cover the file cannot take must not cost it its title: try without.
      auto plain = [destination, title = download.title, artist = download.artist, album = download.album] {
        return write_tags_job(destination, title, artist, album);
      };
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
