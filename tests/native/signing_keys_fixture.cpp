/*
 * Gives the signing tests a keys file in a temporary home and values to compare with. The fixture
 * unsets the keys file variable and drops cached keys and reported problems both before and after
 * each test, so none sees another's. Expected texts get their domains from expand(), expected
 * signatures come from OpenSSL's HMAC-SHA-512.
 */
#include "native/signing_keys_fixture.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "config/domains.h"
#include "support/temp_home.h"

namespace melvra::test {

namespace fs = std::filesystem;

std::string expand(std::string_view pattern) {
  std::string upper(config::domains::primary_domain());
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 3) == "{p}") {
      out += config::domains::primary_domain();
    } else if (pattern.substr(i, 3) == "{f}") {
      out += config::domains::fallback_domain();
    } else if (pattern.substr(i, 3) == "{P}") {
      out += upper;
    } else {
      out.push_back(pattern[i]);
      continue;
    }
    // A placeholder is three characters: two are skipped here, the third by the loop. An
    // unfinished "{p" at the end matches nothing and is copied.
    i += 2;
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string reference_hmac(std::span<const std::uint8_t> key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &length);
  // Only the bytes written count: 64 for SHA-512, so 128 digits.
  return hex(std::span<const std::uint8_t>(mac, length));
}

SigningKeysTest::SigningKeysTest() {
  ::unsetenv(native::kKeysFileVariable);
  native::forget_reported_problems();
  native::forget_cached_keys();
}

SigningKeysTest::~SigningKeysTest() {
  ::unsetenv(native::kKeysFileVariable);
  native::forget_reported_problems();
  native::forget_cached_keys();
}

fs::path SigningKeysTest::write_keys(std::string_view content, fs::perms mode) {
  const fs::path path = home_.path() / ".config" / "melvra" / "signing-keys";
  write_file(path, content);
  // Set after writing, so a mode without write permission does not stop the write; replacing makes
  // it exact whatever the umask.
  fs::permissions(path, mode, fs::perm_options::replace);
  return path;
}

fs::path SigningKeysTest::write_test_keys() {
  return write_keys("official=" + hex(kKeys.official) + "\nother=" + hex(kKeys.other) + "\n");
}

}  // namespace melvra::test
