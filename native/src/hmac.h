// HMAC over OpenSSL, as lower-case hexadecimal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace melvra::native {

enum class Digest : std::uint8_t { sha256, sha512 };

// The empty text on any failure of the library.
std::string hmac_hex(Digest digest, std::span<const std::uint8_t> key, std::string_view message);

}  // namespace melvra::native
