// The two signing keys come from a settings file, never from the source.
//
//   # comment
//   official=<hex>     key for the backend API hosts
//   other=<hex>        key for every other URL
//
// Location: $MELVRA_SIGNING_KEYS_FILE, else $XDG_CONFIG_HOME/melvra/signing-keys,
// else $HOME/.config/melvra/signing-keys. A file that group or others may
// access is refused, as is a file with any malformed line. The keys read are
// kept in memory (wiped when replaced), each with a MAC context set up for
// it, and the file is read again whenever it may have changed: a watch on
// the file and its folders tells, or, where the file cannot be watched, its
// identity (inode, mode, size, modification or change time). An edit, a
// replacement or a chmod takes effect at the next signature.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hmac.h"

namespace melvra::native {

inline constexpr const char* kKeysFileVariable = "MELVRA_SIGNING_KEYS_FILE";

enum class KeyKind : std::uint8_t { official, other };

// Key bytes that are wiped when released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  SecretBytes copy() const { return SecretBytes(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct SigningKeys {
  std::optional<SecretBytes> official;
  std::optional<SecretBytes> other;
};

enum class KeysFileProblem : std::uint8_t { missing, unsafe_mode, unreadable, malformed };

// `detail` describes the problem without any of the file's content.
struct KeysFileError {
  KeysFileProblem problem;
  std::string detail;
};

std::optional<std::filesystem::path> keys_file_path();

std::expected<SigningKeys, KeysFileError> parse_keys(std::string_view text);
std::expected<SigningKeys, KeysFileError> read_keys_file(const std::filesystem::path& path);

// The key of that kind from the settings file, or none. Each kind of problem
// is logged once per process, so a broken file does not flood the log with a
// line per request.
std::optional<SecretBytes> load_key(KeyKind kind);

// The HMAC-SHA-512 of `message` under the key of that kind, as lower-case
// hexadecimal: the empty text when the computation fails, none, with the same
// reports as `load_key`, when there is no such key.
std::optional<std::string> mac_hex(KeyKind kind, std::string_view message);

// Lets the next problem of every kind be logged again.
void forget_reported_problems();

// Drops the keys kept in memory, so the next signature reads the file.
void forget_cached_keys();

}  // namespace melvra::native
