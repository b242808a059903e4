#include "hmac.h"

#include <array>
#include <cstdio>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace melvra::native {

namespace {

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// Fetching an algorithm searches the providers under a lock, which costs more
// than the MAC of a short message; the fetched object is shared and read-only.
EVP_MAC* hmac_algorithm() {
  static const std::unique_ptr<EVP_MAC, MacFree> algorithm(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return algorithm.get();
}

}  // namespace

std::string hmac_hex(Digest digest, std::span<const std::uint8_t> key, std::string_view message) {
  EVP_MAC* algorithm = hmac_algorithm();
  if (algorithm == nullptr) return {};
  const std::unique_ptr<EVP_MAC_CTX, MacContextFree> context(EVP_MAC_CTX_new(algorithm));
  if (!context) return {};

  char digest_name[8] = {};
  std::snprintf(digest_name, sizeof digest_name, "%s", digest == Digest::sha256 ? "SHA256" : "SHA512");
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t length = 0;
  const bool ok = EVP_MAC_init(context.get(), key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1 &&
                  EVP_MAC_final(context.get(), mac.data(), &length, mac.size()) == 1;
  if (!ok) return {};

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
