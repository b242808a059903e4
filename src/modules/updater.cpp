/*
 * Fetches an installer into the cache folder and later installs it, as two page commands tied
 * together by a map in memory. `download` hashes the body while it streams to disk and, once the
 * file is in place, stores the digest under the file's normalised path. `install_update_command`
 * looks that digest up, and `checked_copy` compares it with a private copy before the installer
 * gets to see it. So a download must finish before an install in the same process, and the page
 * has to hand back the path it was given.
 */
#include "modules/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/args.h"
#include "core/cells.h"
#include "core/codec.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/log.h"
#include "core/url/url.h"
#include "framework/api/core/paths.h"
#include "net/body_to_file.h"
#include "net/client.h"
#include "platform/installer.h"

namespace melvra::modules {

namespace {

namespace fs = std::filesystem;
using fw::Json;
using fw::OrderedJson;

constexpr std::string_view kTarget = "melvra_lib::api::updater";
constexpr std::string_view kProgressEvent = "update-download-progress";
constexpr std::string_view kInstallFailed = "Запуск установщика отменён или завершился ошибкой";
constexpr std::string_view kIncomplete = "Incomplete update download";
constexpr std::string_view kInsecureRedirect = "Insecure update redirect";

// SHA-256 over bytes fed piece by piece.
class Sha256 {
 public:
  // The context is owned by the smart pointer, which frees it with OpenSSL's own function. A
  // started digest therefore needs no clean-up on any early return.
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // Ends the digest, so it is called once, after the last `add`. SHA-256 fills 32 bytes of the
  // larger array, and `size` limits the encoding to those.
  std::string hex() {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &size);
    return core::hex_encode(std::span<const std::uint8_t>(digest.data(), size));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// What this run of the program downloaded: each finished download's path
// (as answered to the page) and the SHA-256 of its bytes. Only these are ever
// installed; nothing on disk can add to it.
core::MutexCell<std::map<std::string, std::string>>& downloads_of_this_run() {
  // Built on first use and shared by both commands. The cell's `with` is the way to the map, since
  // downloads and installs may overlap on the task pool.
  static core::MutexCell<std::map<std::string, std::string>> cell;
  return cell;
}

// Makes spellings of one path compare equal: "/cache/./a.deb" and "/cache/x/../a.deb" both give
// "/cache/a.deb". The work is purely textual, so links are not resolved and the file need not
// exist.
std::string download_key(const fs::path& path) { return path.lexically_normal().string(); }

// Accepts a header that is one decimal number and nothing else. "1024" gives 1024, while "1024 "
// or "1024, 1024" stops before the end and a number above 64 bits fails to parse. All of these
// count as no length.
std::optional<std::uint64_t> content_length(const net::Response& response) {
  const auto value = response.header("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

// The words of a failed body, as the updater has always said them.
std::string body_failure_text(const net::BodyToFileFailure& failed, std::uint64_t total) {
  using Step = net::BodyToFileFailure::Step;
  // `total` is 0 when the length is unknown, and a short body cannot be told from another read
  // failure then. With 1000 bytes announced and 400 written, a read failure other than a timeout
  // becomes the "incomplete" text.
  switch (failed.step) {
    case Step::open: return fmt::format("Не удалось создать файл: {}", failed.text);
    case Step::read:
      // The client reports a body cut short of its length as a transfer error.
      if (!failed.timeout && total > 0 && failed.written < total) return std::string(kIncomplete);
      return fmt::format("Ошибка чтения: {}", failed.text);
    case Step::write: return fmt::format("Ошибка записи: {}", failed.text);
    // These steps have no wording of their own here, so the failure's text goes out unchanged.
    case Step::pool:
    case Step::refused:
    case Step::sync:
    case Step::link_target:
    case Step::move: break;
  }
  return failed.text;
}

// Holds the settings that do not depend on one download. The redirect rule is added by `download`,
// because it reports through a flag belonging to that download.
net::ClientOptions updater_client_options() {
  net::ClientOptions options;
  options.user_agent = "Melvra-Updater";
  options.timeout = std::chrono::seconds(600);
  options.proxy = net::Proxy::system();
  options.roots = net::RootStore::system_roots();
  return options;
}

struct UpdaterArgs {
  std::string url;
  std::optional<std::string> filename;
  std::optional<std::string> version;
  std::optional<std::string> platform;
};

std::expected<UpdaterArgs, std::string> read_updater_args(const Json& args) {
  constexpr std::string_view kCommand = "updater";
  UpdaterArgs out;
  auto url = core::args::required<std::string>(args, "url", kCommand);
  if (!url) return std::unexpected(url.error());
  out.url = std::move(*url);
  // Each pair ties an argument's name to its field in `out`, so the three are read by the same
  // code. An absent argument leaves its field empty, and the first one that cannot be read ends
  // the command with its error.
  for (auto [key, slot] : {std::pair{"filename", &out.filename}, std::pair{"version", &out.version},
                           std::pair{"platform", &out.platform}}) {
    auto value = core::args::optional<std::string>(args, key, kCommand);
    if (!value) return std::unexpected(value.error());
    *slot = std::move(*value);
  }
  return out;
}

core::Task<std::expected<fs::path, std::string>> download(fw::AppHandle app, UpdaterArgs args) {
  auto parsed = core::url::parse_or_error(args.url);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  // Checked before the folder is made or a request is sent, so a refused address leaves nothing
  // behind.
  if (parsed->scheme() != "https") co_return std::unexpected(std::string("Update URL must use HTTPS"));

  const auto cache = fw::base_directory(app, static_cast<int>(fw::BaseDirectory::app_cache));
  if (!cache) co_return std::unexpected(fmt::format("Не удалось получить директорию кеша: {}", cache.error()));
  std::error_code ec;
  fs::create_directories(*cache, ec);
  if (ec) co_return std::unexpected(fmt::format("Не удалось создать директорию: {}", ec.message()));

  // A given filename wins over platform and version. With none of the three, the name becomes
  // "melvra-latest.AppImage".
  const std::string name = args.filename.value_or(
      default_update_filename(args.platform.value_or("linux"), args.version.value_or("latest")));
  // Runs on the default name too, since the version inside it comes from the page: version "1/2"
  // would otherwise put a separator into the path joined below.
  if (!is_valid_update_filename(name)) co_return std::unexpected(std::string("Invalid update filename"));
  const fs::path target = *cache / name;
  // An empty name leaves the folder itself, which cannot be created as a file.
  const fs::path partial = name.empty() ? target : partial_download_path(target);
  MELVRA_INFO(kTarget, log::tag::io, "downloading update: {} -> {}", core::url::for_log(args.url), target.string());

  auto options = updater_client_options();
  // A redirect is checked before it is followed, so nothing goes out in the
  // clear on its way to the installer.
  auto insecure = std::make_shared<std::atomic<bool>>(false);
  options.redirect_policy = [insecure](const std::vector<std::string>&,
                                       const std::string& next) -> std::expected<bool, std::string> {
    const auto url = core::url::parse(next);
    if (url && url->scheme() == "https") return true;
    // The policy can only refuse the redirect, and the refusal comes back as a failed request. The
    // flag lets the code after `send` tell it from a network error; it is shared because the
    // policy is stored inside the client.
    insecure->store(true);
    return std::unexpected(std::string(kInsecureRedirect));
  };
  auto client = net::Client::create(app.runtime(), std::move(options));
  if (!client) client = net::Client::create(app.runtime(), net::ClientOptions{});
  if (!client) co_return std::unexpected(fmt::format("Ошибка скачивания: {}", client.error().text()));

  // Asks for the body without compression, so that Content-Length counts the same bytes that are
  // written, hashed and reported as progress.
  auto response = co_await client->send(net::Request::get(parsed->href()).header("Accept-Encoding", "identity"));
  if (!response) {
    if (insecure->load()) co_return std::unexpected(std::string(kInsecureRedirect));
    co_return std::unexpected(fmt::format("Ошибка скачивания: {}", response.error().text()));
  }
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(fmt::format("Сервер вернул: {}", net::status_text(response->status())));
  }
  const auto final_url = core::url::parse(response->url());
  // Looks at the address that finally answered, before any of its body is read.
  if (!final_url || final_url->scheme() != "https") co_return std::unexpected(std::string(kInsecureRedirect));
  // From here on 0 stands for an unknown length: progress is not reported and the size comparison
  // at the end is skipped.
  const std::uint64_t total = content_length(*response).value_or(0);

  Sha256 digest;
  std::uint64_t downloaded = 0;
  net::BodyToFileHooks hooks;
  // Called for the body's pieces in order, so the digest covers the bytes as they arrive and the
  // file need not be read again. It refers to locals of this coroutine, which stay alive while the
  // transfer below is awaited.
  hooks.on_piece = [&](std::string_view piece) {
    digest.add(piece);
    downloaded += piece.size();
    // Also keeps `download_percent` from dividing by zero. After 512 of 2048 bytes the page is
    // told 25.
    if (total > 0) {
      OrderedJson progress = OrderedJson::object();
      progress["downloaded"] = downloaded;
      progress["total"] = total;
      progress["percent"] = download_percent(downloaded, total);
      (void)app.emit_record(std::string(kProgressEvent), std::move(progress));
    }
  };
  // Decides whether the body counts as whole. An empty body is refused even when no length was
  // announced; otherwise 2048 announced and 2047 written fails, while an unknown length accepts
  // any other size.
  hooks.on_end = [total](std::uint64_t written) -> std::expected<void, std::string> {
    if (written == 0 || (total > 0 && total != written)) return std::unexpected(std::string(kIncomplete));
    return {};
  };
  // Whatever lay at the partial name goes first: never written through a
  // link left there.
  net::PartialFile file{.partial = partial.native(), .target = target.native(), .start = net::PartialStart::replace};
  const std::size_t buffer_size = client->options().body_buffer_limit;
  auto written = co_await net::stream_into_place(app.blocking(), *response, std::move(file), buffer_size,
                                                 std::move(hooks));
  if (!written) co_return std::unexpected(body_failure_text(written.error(), total));
  // Recorded only after the file has reached its final name, so a failed transfer adds no entry.
  // Downloading to the same name again replaces the earlier digest.
  downloads_of_this_run().with([&](auto& files) { files[download_key(target)] = digest.hex(); });
  MELVRA_INFO(kTarget, log::tag::io, "download completed: {}", target.string());
  co_return target;
}

// Reads `fd` to its end, handing each piece to `take` (which may fail); the
// first failure's text.
template <typename Take>
std::expected<void, std::string> read_all(int fd, Take take) {
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const auto got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any data came; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return std::unexpected(core::os_text(errno));
    }
    // Zero bytes is the end of the file, and for an empty file the first read already gives it.
    if (got == 0) return {};
    if (auto taken = take(std::string_view(buffer.data(), static_cast<std::size_t>(got))); !taken) return taken;
  }
}

// An installer copied into a new private folder, the copy's bytes checked:
// what runs is what was checked, whatever happens to the download meanwhile.
struct CheckedCopy {
  // `file` lies inside `folder`, so the two are handed on together.
  core::PrivateTempDir folder;
  fs::path file;
};

std::expected<CheckedCopy, std::string> checked_copy(const fs::path& cache, const fs::path& installer,
                                                     std::string_view expected_digest, bool executable) {
  // Never through a link, and never stuck on a pipe left at the name.
  const core::UniqueFd source(::open(installer.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!source) return std::unexpected(fmt::format("{}: {}", installer.string(), core::os_text(errno)));
  struct stat info {};
  // Asks the open descriptor rather than the path, so the answer is about the very file that is
  // copied below, even if the name is given to another file meanwhile.
  if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(fmt::format("{} is not a regular file", installer.string()));
  }
  auto folder = core::PrivateTempDir::create("melvra-install-", cache);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Keeps the installer's own name, extension included, inside the new folder.
  fs::path file = folder->path() / installer.filename();
  // O_EXCL demands that the name is new. Reading is requested as well as writing because the same
  // descriptor is read back for the digest, so the name is not looked up a second time.
  core::UniqueFd copy(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) return std::unexpected(fmt::format("{}: {}", file.string(), core::os_text(errno)));
  auto copied = read_all(source.get(), [&](std::string_view piece) { return core::write_all(copy.get(), piece); });
  if (!copied) return std::unexpected(std::move(copied.error()));
  // The copy is checked as it lies in its folder, read back from its start.
  if (::lseek(copy.get(), 0, SEEK_SET) != 0) return std::unexpected(core::os_text(errno));
  Sha256 digest;
  auto read_back = read_all(copy.get(), [&](std::string_view piece) -> std::expected<void, std::string> {
    digest.add(piece);
    return {};
  });
  if (!read_back) return std::unexpected(std::move(read_back.error()));
  // Both texts come from `Sha256::hex`, so they can be compared as strings. A file changed or
  // replaced since its download ends here, before anything is run.
  if (digest.hex() != expected_digest) {
    return std::unexpected(fmt::format("{} is not what this run downloaded", installer.string()));
  }
  // Only a program needs the execute bit; a package keeps mode 0600. It is set after the digest
  // matched, and through the descriptor rather than the name.
  if (executable && ::fchmod(copy.get(), S_IRWXU) != 0) return std::unexpected(core::os_text(errno));
  // Closed before it runs: a file open for writing cannot be executed.
  if (auto closed = copy.close(); !closed) return std::unexpected(std::move(closed.error()));
  return CheckedCopy{std::move(*folder), std::move(file)};
}

}  // namespace

// Picks a pattern by case-sensitive prefix, then fills in the version. "linux-deb" with "1.4.0"
// gives "melvra-1.4.0.deb"; "deb" is looked for before "rpm", so a platform holding both gets the
// former.
std::string default_update_filename(std::string_view platform, std::string_view version) {
  const auto name = [&]() -> std::string_view {
    if (platform.starts_with("windows")) return "melvra-setup-{}.exe";
    if (platform.starts_with("linux")) {
      if (platform.find("deb") != std::string_view::npos) return "melvra-{}.deb";
      if (platform.find("rpm") != std::string_view::npos) return "melvra-{}.rpm";
      return "melvra-{}.AppImage";
    }
    if (platform.starts_with("mac") || platform.starts_with("darwin")) return "Melvra-{}.dmg";
    return "melvra-setup-{}.exe";
  }();
  // The pattern is known only at run time, which `fmt::runtime` allows. The version goes in as an
  // argument, so braces inside it are plain text.
  return fmt::format(fmt::runtime(name), version);
}

bool is_valid_update_filename(std::string_view name) {
  if (name == "." || name == "..") return false;
  for (const char c : name) {
    // `char` may be signed, and a UTF-8 byte such as 0xC3 would then be negative and fall below
    // 0x20. The unsigned value lets names outside ASCII pass.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// Only the last extension changes: "melvra-1.4.0.AppImage" becomes "melvra-1.4.0.part".
fs::path partial_download_path(const fs::path& target) { return fs::path(target).replace_extension("part"); }

// 1 of 200 bytes is 0.5 and rounds to 1, while 1 of 3 gives 33. More bytes than announced give a
// value above 100, which is not cut back.
std::uint64_t download_percent(std::uint64_t downloaded, std::uint64_t total) {
  const double percent = std::round(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
  if (!(percent > 0)) return 0;
  // The constant is 2 to the power 64, the first double that no longer fits. Converting it or
  // anything larger would be undefined behaviour, so the limit is tested first.
  if (percent >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(percent);
}

core::Task<fw::Result<fw::Reply>> updater_command(fw::AppHandle app, fw::Invoke invoke) {
  auto args = read_updater_args(invoke.args_or_empty());
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto path = co_await download(app, std::move(*args));
  if (!path) co_return std::unexpected(std::move(path.error()));
  OrderedJson reply = OrderedJson::object();
  reply["success"] = true;
  // This is the string the page passes to `install_update`, where it leads back to the recorded
  // digest.
  reply["path"] = path->string();
  co_return fw::Reply(std::move(reply));
}

core::Task<fw::Result<fw::Reply>> install_update_command(fw::AppHandle app, fw::Invoke invoke) {
  namespace installer = platform::installer;
  constexpr std::string_view kCommand = "install_update";
  const Json& args = invoke.args_or_empty();
  auto path = core::args::required<std::string>(args, "path", kCommand);
  if (!path) co_return std::unexpected(path.error());
  // Unattended or not, the Linux installers are started the same way.
  if (auto silent = core::args::optional<bool>(args, "auto", kCommand); !silent) co_return std::unexpected(silent.error());
  MELVRA_INFO(kTarget, log::tag::io, "installing update from: {}", *path);

  const fs::path file(*path);
  // Copies the digest out under the cell's lock, so the lock is not held during the copying and
  // installing that follow.
  std::optional<std::string> digest = downloads_of_this_run().with([&](auto& files) -> std::optional<std::string> {
    const auto found = files.find(download_key(file));
    if (found == files.end()) return std::nullopt;
    return found->second;
  });
  const auto cache = fw::base_directory(app, static_cast<int>(fw::BaseDirectory::app_cache));
  // A package is installed here and now; a program gets a helper that starts
  // it once this process has ended (the gate it waits on comes back).
  auto job = [cache, file, digest]() -> std::expected<std::optional<installer::ExitGate>, std::string> {
    // Checked first, so a path without a recorded digest is neither opened nor copied.
    if (!digest) return std::unexpected(fmt::format("{} was not downloaded by this run of the program", file.string()));
    if (!cache) return std::unexpected(cache.error());
    const auto kind = installer::kind_of(file);
    if (!kind) return std::unexpected(kind.error());
    auto copy = checked_copy(*cache, file, *digest, *kind == installer::Kind::program);
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (*kind == installer::Kind::program) {
      // Only arranges the start: the program cannot take over until this process is gone, so
      // success here means that the helper is waiting.
      auto gate = installer::start_after_exit(copy->file);
      if (!gate) return std::unexpected(std::move(gate.error()));
      (void)copy->folder.keep();  // the new version runs from there
      return std::optional(std::move(*gate));
    }
    if (auto installed = installer::install_package(*kind, copy->file); !installed) {
      return std::unexpected(std::move(installed.error()));
    }
    // An empty gate tells the code below that a package was installed and a restart is due.
    return std::optional<installer::ExitGate>();
  };
  auto done = co_await core::run_blocking(app.blocking(), std::move(job));
  // The result has two layers: this one is the pool failing to run the job, the next one the job's
  // own failure.
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) {
    // The cause goes to the log, while the page gets one fixed text for every failed installation.
    MELVRA_ERROR(kTarget, log::tag::io, "update not installed: {}", done->error());
    co_return std::unexpected(std::string(kInstallFailed));
  }
  // Answered before the loop is asked to end, and the end asked through the
  // loop's queue, behind the answer, so that the page hears of it.
  invoke.resolver.resolve(nullptr);
  if (auto& gate = **done) {
    // The helper takes the gate as the sign that this process still runs, so it has to outlast
    // this coroutine.
    gate->keep_until_exit();
    if (!app.post([app] { app.exit(0); })) app.exit(0);
  } else {
    // The package replaced the program's files: the new version starts.
    if (!app.post([app] { app.restart(); })) app.restart();
  }
  co_return Json(nullptr);
}

}  // namespace melvra::modules
