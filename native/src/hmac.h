// HMAC over OpenSSL, as lower-case hexadecimal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;

namespace melvra::native {

enum class Digest : std::uint8_t { sha256, sha512 };

// The empty text on any failure of the library.
std::string hmac_hex(Digest digest, std::span<const std::uint8_t> key, std::string_view message);

// A MAC context with its digest and key already set up, so that each message
// costs only a copy of it: no algorithm lookup and no key schedule. The key
// is wiped with the context.
class PreparedHmac {
 public:
  // None on any failure of the library.
  static std::optional<PreparedHmac> create(Digest digest, std::span<const std::uint8_t> key);

  // A fresh copy, ready for one message; none on failure. Copies may be made
  // from several threads while nobody changes this one.
  std::optional<PreparedHmac> copy() const;
  // The MAC of `message`; uses the context up. The empty text on failure.
  std::string finish_hex(std::string_view message);
  // The same, and then sets the context back to its key's start, ready for
  // the next message without a copy; a context that cannot be set back is
  // dropped (see `usable`).
  std::string finish_hex_and_rewind(std::string_view message);
  bool usable() const { return context_ != nullptr; }

 private:
  struct Free {
    void operator()(evp_mac_ctx_st* context) const;
  };
  explicit PreparedHmac(evp_mac_ctx_st* context) : context_(context) {}
  std::unique_ptr<evp_mac_ctx_st, Free> context_;
};

}  // namespace melvra::native
