#include "keys_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <openssl/crypto.h>

#include "core/codec.h"
#include "core/log.h"
#include "platform/file_change.h"
#include "platform/folders.h"

namespace melvra::native {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "melvra_lib::native::signing";
// A keys file holds two short lines; anything larger is not one.
constexpr std::size_t kMaxFileSize = 64 * 1024;

// Problems already logged: the four file problems, then an absent official
// and an absent other key.
std::array<std::atomic<bool>, 6> g_reported{};

// What tells one version of the keys file from another without reading it.
struct FileIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    const auto same = [](const timespec& x, const timespec& y) {
      return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.path == b.path && a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.size == b.size &&
           same(a.modified, b.modified) && same(a.changed, b.changed);
  }
};

std::optional<FileIdentity> identify(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{path.string(), info.st_dev, info.st_ino, info.st_mode, info.st_size, info.st_mtim, info.st_ctim};
}

// The keys file's location as `keys_file_path` gives it, worked out again only
// when one of the variables it follows (the explicit file and those of the
// configuration folder) reads differently from the last time: building the
// path costs more than the rest of a signature's look at its keys.
class KeysLocation {
 public:
  const std::optional<fs::path>& current() {
    static const std::array<const char*, 3> kNames = [] {
      const auto folder = platform::folders::base_folder_variables(platform::folders::Base::config);
      return std::array<const char*, 3>{kKeysFileVariable, folder[0], folder[1]};
    }();
    bool same = known_;
    std::array<const char*, 3> now{};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      now[i] = std::getenv(kNames[i]);
      same = same && (now[i] == nullptr ? !seen_[i] : seen_[i] && *seen_[i] == now[i]);
    }
    if (!same) {
      for (std::size_t i = 0; i < kNames.size(); ++i) seen_[i] = now[i] == nullptr ? std::nullopt : std::optional<std::string>(now[i]);
      path_ = keys_file_path();
      known_ = true;
    }
    return path_;
  }

 private:
  bool known_ = false;
  std::array<std::optional<std::string>, 3> seen_;
  std::optional<fs::path> path_;
};

// At most this many used contexts per key wait for the next message: one per
// thread that signs at the same time, more than the program has.
constexpr std::size_t kMaxSpareMacs = 8;

// The last keys read successfully, the identity of the file they came from,
// a watch armed before reading it and, per key, a MAC context set up with it
// and the contexts that earlier messages used and set back to its start.
// Reading is skipped while the watch sees no change (or, where the file
// cannot be watched, while the file keeps that identity). `generation` counts
// the clearings, so that a context taken before one is not given back after.
struct KeyCache {
  std::mutex mutex;
  KeysLocation location;
  std::optional<FileIdentity> identity;
  platform::FileChangeWatch watch;
  SigningKeys keys;
  std::optional<PreparedHmac> official_mac;
  std::optional<PreparedHmac> other_mac;
  std::vector<PreparedHmac> official_spares;
  std::vector<PreparedHmac> other_spares;
  std::uint64_t generation = 0;

  std::vector<PreparedHmac>& spares(KeyKind kind) { return kind == KeyKind::official ? official_spares : other_spares; }
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

void clear(KeyCache& cache) {
  cache.identity.reset();
  cache.watch = {};
  cache.keys = {};
  cache.official_mac.reset();
  cache.other_mac.reset();
  cache.official_spares.clear();
  cache.other_spares.clear();
  ++cache.generation;
}

std::optional<PreparedHmac> prepare(const std::optional<SecretBytes>& key) {
  if (!key) return std::nullopt;
  return PreparedHmac::create(Digest::sha512, key->bytes());
}

std::optional<SecretBytes> copy_of(const std::optional<SecretBytes>& key) {
  if (!key) return std::nullopt;
  return key->copy();
}

bool first_report(std::size_t index) { return !g_reported[index].exchange(true, std::memory_order_relaxed); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

KeysFileError malformed(std::size_t line, std::string_view what) {
  return {KeysFileProblem::malformed, fmt::format("line {}: {}", line, what)};
}

// Closes the descriptor and wipes the buffer however reading ends.
struct FileBuffer {
  int fd = -1;
  std::string text;
  ~FileBuffer() {
    if (fd >= 0) ::close(fd);
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

SecretBytes::~SecretBytes() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

std::optional<fs::path> keys_file_path() {
  if (const char* explicit_path = std::getenv(kKeysFileVariable); explicit_path != nullptr && *explicit_path != '\0')
    return fs::path(explicit_path);
  // The user's configuration folder; none when neither it nor the home folder is known.
  auto config = platform::folders::base_folder(platform::folders::Base::config);
  if (!config) return std::nullopt;
  return *config / "melvra" / "signing-keys";
}

std::expected<SigningKeys, KeysFileError> parse_keys(std::string_view text) {
  SigningKeys keys;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;

    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::unexpected(malformed(number, "expected name=value"));
    const std::string_view name = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));

    std::optional<SecretBytes>* slot = nullptr;
    if (name == "official") slot = &keys.official;
    else if (name == "other") slot = &keys.other;
    else return std::unexpected(malformed(number, "unknown key name (expected `official` or `other`)"));
    if (slot->has_value()) return std::unexpected(malformed(number, fmt::format("second `{}` key", name)));
    if (value.empty()) return std::unexpected(malformed(number, "empty value"));

    auto bytes = core::hex_decode(value);
    if (!bytes) return std::unexpected(malformed(number, "the value is not hexadecimal"));
    slot->emplace(std::move(*bytes));
  }
  return keys;
}

std::expected<SigningKeys, KeysFileError> read_keys_file(const fs::path& path) {
  FileBuffer file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0) {
    const int error = errno;
    if (error == ENOENT) return std::unexpected(KeysFileError{KeysFileProblem::missing, "not found"});
    return std::unexpected(KeysFileError{KeysFileProblem::unreadable, std::strerror(error)});
  }
  // Checked on the open descriptor, so the file judged is the file read.
  struct stat info {};
  if (::fstat(file.fd, &info) != 0)
    return std::unexpected(KeysFileError{KeysFileProblem::unreadable, std::strerror(errno)});
  if (!S_ISREG(info.st_mode))
    return std::unexpected(KeysFileError{KeysFileProblem::unreadable, "not a regular file"});
  if ((info.st_mode & 077) != 0)
    return std::unexpected(KeysFileError{
        KeysFileProblem::unsafe_mode,
        fmt::format("is accessible by group or others (mode {:04o}; it must be 0600 or stricter)",
                    static_cast<unsigned>(info.st_mode & 07777))});
  if (static_cast<std::uint64_t>(info.st_size) > kMaxFileSize)
    return std::unexpected(KeysFileError{KeysFileProblem::malformed, "too large to be a keys file"});

  // One allocation of the final size, so no stray copy of the keys is left
  // behind in memory that a growing buffer released.
  file.text.resize(kMaxFileSize + 1);
  std::size_t filled = 0;
  while (filled < file.text.size()) {
    const auto count = ::read(file.fd, file.text.data() + filled, file.text.size() - filled);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(KeysFileError{KeysFileProblem::unreadable, std::strerror(errno)});
    }
    filled += static_cast<std::size_t>(count);
  }
  if (filled > kMaxFileSize)
    return std::unexpected(KeysFileError{KeysFileProblem::malformed, "too large to be a keys file"});
  return parse_keys(std::string_view(file.text).substr(0, filled));
}

namespace {

// Runs `take` on the cached keys, read again first when the file may have
// changed; reports a missing file, a refused file or a missing key once.
template <typename Take>
auto with_keys(KeyKind kind, Take take) -> decltype(take(std::declval<KeyCache&>())) {
  auto& cache = key_cache();
  std::unique_lock lock(cache.mutex);
  const std::optional<fs::path>& location = cache.location.current();
  if (!location) {
    lock.unlock();
    if (first_report(static_cast<std::size_t>(KeysFileProblem::missing)))
      MELVRA_WARN(kLogTarget, log::tag::io, "no signing keys file location (HOME is not set); requests go unsigned");
    return std::nullopt;
  }
  const fs::path* path = &*location;
  bool fresh = false;
  if (cache.identity && cache.identity->path == path->native()) {
    if (cache.watch.watching()) {
      fresh = !cache.watch.changed();
    } else {
      const auto identity = identify(*path);
      fresh = identity && *identity == *cache.identity;
    }
  }
  if (!fresh) {
    clear(cache);
    // Armed and identified before reading: a change between this and the
    // read only makes the next call read the file again.
    platform::FileChangeWatch watch(*path);
    auto identity = identify(*path);
    auto keys = read_keys_file(*path);
    if (!keys) {
      const std::string shown = path->string();
      lock.unlock();
      const auto problem = keys.error().problem;
      if (first_report(static_cast<std::size_t>(problem))) {
        if (problem == KeysFileProblem::missing)
          MELVRA_WARN(kLogTarget, log::tag::io, "signing keys file {} not found; requests go unsigned", shown);
        else
          MELVRA_ERROR(kLogTarget, log::tag::io, "signing keys file {} refused: {}; requests go unsigned", shown,
                       keys.error().detail);
      }
      return std::nullopt;
    }
    cache.keys = std::move(*keys);
    cache.official_mac = prepare(cache.keys.official);
    cache.other_mac = prepare(cache.keys.other);
    cache.identity = std::move(identity);
    cache.watch = std::move(watch);
  }

  auto taken = take(cache);
  const bool has_key = (kind == KeyKind::official ? cache.keys.official : cache.keys.other).has_value();
  const std::string shown = has_key ? std::string() : path->string();
  lock.unlock();
  if (!has_key) {
    if (first_report(kind == KeyKind::official ? 4 : 5))
      MELVRA_WARN(kLogTarget, log::tag::io, "signing keys file {} has no `{}` key; those requests go unsigned",
                  shown, kind == KeyKind::official ? "official" : "other");
  }
  return taken;
}

}  // namespace

std::optional<SecretBytes> load_key(KeyKind kind) {
  return with_keys(kind, [kind](KeyCache& cache) {
    return copy_of(kind == KeyKind::official ? cache.keys.official : cache.keys.other);
  });
}

std::optional<std::string> mac_hex(KeyKind kind, std::string_view message) {
  struct Taken {
    PreparedHmac mac;
    std::uint64_t generation;
  };
  // A context that an earlier message set back to the key's start, else a
  // copy of the key's own; the message is worked outside the lock.
  auto taken = with_keys(kind, [kind](KeyCache& cache) -> std::optional<Taken> {
    auto& spares = cache.spares(kind);
    if (!spares.empty()) {
      Taken out{std::move(spares.back()), cache.generation};
      spares.pop_back();
      return out;
    }
    const auto& mac = kind == KeyKind::official ? cache.official_mac : cache.other_mac;
    if (!mac) return std::nullopt;
    auto copy = mac->copy();
    if (!copy) return std::nullopt;
    return Taken{std::move(*copy), cache.generation};
  });
  if (!taken) return std::nullopt;
  std::string hex = taken->mac.finish_hex_and_rewind(message);
  if (taken->mac.usable()) {
    auto& cache = key_cache();
    const std::lock_guard lock(cache.mutex);
    auto& spares = cache.spares(kind);
    if (cache.generation == taken->generation && spares.size() < kMaxSpareMacs) spares.push_back(std::move(taken->mac));
  }
  return hex;
}

void forget_reported_problems() {
  for (auto& flag : g_reported) flag.store(false, std::memory_order_relaxed);
}

void forget_cached_keys() {
  auto& cache = key_cache();
  const std::lock_guard lock(cache.mutex);
  clear(cache);
}

}  // namespace melvra::native
