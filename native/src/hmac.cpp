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

// Fetching an algorithm searches the providers under a lock, which costs more
// than the MAC of a short message; the fetched object is shared and read-only.
EVP_MAC* hmac_algorithm() {
  static const std::unique_ptr<EVP_MAC, MacFree> algorithm(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return algorithm.get();
}

// A context set up for `digest` and `key`, or null.
EVP_MAC_CTX* keyed_context(Digest digest, std::span<const std::uint8_t> key) {
  EVP_MAC* algorithm = hmac_algorithm();
  if (algorithm == nullptr) return nullptr;
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(algorithm);
  if (context == nullptr) return nullptr;
  char digest_name[8] = {};
  std::snprintf(digest_name, sizeof digest_name, "%s", digest == Digest::sha256 ? "SHA256" : "SHA512");
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(context, key.data(), key.size(), params) != 1) {
    EVP_MAC_CTX_free(context);
    return nullptr;
  }
  return context;
}

// Feeds `message` to a keyed context and returns the MAC in hexadecimal.
std::string finish(EVP_MAC_CTX* context, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t length = 0;
  const bool ok =
      EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
      EVP_MAC_final(context, mac.data(), &length, mac.size()) == 1;
  if (!ok) return {};

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(length * 2, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[mac[i] >> 4];
    hex[2 * i + 1] = kDigits[mac[i] & 0x0F];
  }
  OPENSSL_cleanse(mac.data(), mac.size());
  return hex;
}

}  // namespace

std::string hmac_hex(Digest digest, std::span<const std::uint8_t> key, std::string_view message) {
  auto prepared = PreparedHmac::create(digest, key);
  if (!prepared) return {};
  return prepared->finish_hex(message);
}

void PreparedHmac::Free::operator()(evp_mac_ctx_st* context) const { EVP_MAC_CTX_free(context); }

std::optional<PreparedHmac> PreparedHmac::create(Digest digest, std::span<const std::uint8_t> key) {
  EVP_MAC_CTX* context = keyed_context(digest, key);
  if (context == nullptr) return std::nullopt;
  return PreparedHmac(context);
}

std::optional<PreparedHmac> PreparedHmac::copy() const {
  if (!context_) return std::nullopt;
  EVP_MAC_CTX* context = EVP_MAC_CTX_dup(context_.get());
  if (context == nullptr) return std::nullopt;
  return PreparedHmac(context);
}

std::string PreparedHmac::finish_hex(std::string_view message) {
  if (!context_) return {};
  std::string hex = finish(context_.get(), message);
  context_.reset();
  return hex;
}

std::string PreparedHmac::finish_hex_and_rewind(std::string_view message) {
  if (!context_) return {};
  std::string hex = finish(context_.get(), message);
  // Without a key, an HMAC context starts over from the key it was set up with.
  if (hex.empty() || EVP_MAC_init(context_.get(), nullptr, 0, nullptr) != 1) context_.reset();
  return hex;
}

}  // namespace melvra::native
