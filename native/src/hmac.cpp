#include "hmac.h"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace melvra::native {

std::string hmac_hex(Digest digest, std::span<const std::uint8_t> key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t length = 0;
  const char* name = digest == Digest::sha256 ? "SHA256" : "SHA512";
  const unsigned char* result =
      EVP_Q_mac(nullptr, "HMAC", nullptr, name, nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), mac.size(),
                &length);
  if (result == nullptr) return {};

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    hex.push_back(kDigits[mac[i] >> 4]);
    hex.push_back(kDigits[mac[i] & 0x0F]);
  }
  OPENSSL_cleanse(mac.data(), mac.size());
  return hex;
}

}  // namespace melvra::native
