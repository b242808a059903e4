// Shared set-up of the signing tests: fixed backend domains (in builds with
// test hooks), URLs written with placeholders for whatever domains the build
// has, and a keys file in a temporary home.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys_file.h"
#include "support/temp_home.h"

namespace melvra::test {

// Read once by the program, so set before any test runs. Builds without test
// hooks ignore them and use their own domains; the tests adapt through
// `expand`.
inline const bool kTestDomainsSet = [] {
  ::setenv("MELVRA_TEST_PRIMARY_DOMAIN", "Melvra.TEST", 1);  // the program lower-cases it
  ::setenv("MELVRA_TEST_FALLBACK_DOMAIN", "melvra-backup.test", 1);
  return true;
}();

// Replaces {p} and {f} by the primary and fallback domains, {P} by the primary
// domain in upper case.
std::string expand(std::string_view pattern);

// HMAC-SHA-512 as lower-case hex, computed independently of the library.
std::string reference_hmac(std::span<const std::uint8_t> key, std::string_view message);

struct TestKeys {
  std::array<std::uint8_t, 24> official;
  std::array<std::uint8_t, 24> other;
};
inline constexpr TestKeys kKeys = [] {
  TestKeys keys{};
  for (std::uint8_t i = 0; i < 24; ++i) {
    keys.official[i] = static_cast<std::uint8_t>(0xA0 + i);
    keys.other[i] = static_cast<std::uint8_t>(0x10 + i);
  }
  return keys;
}();

std::string hex(std::span<const std::uint8_t> bytes);

class SigningKeysTest : public ::testing::Test {
 protected:
  SigningKeysTest();
  ~SigningKeysTest() override;

  // Writes the keys file at its default location with that mode.
  std::filesystem::path write_keys(std::string_view content,
                                   std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_write);
  // A file holding both test keys.
  std::filesystem::path write_test_keys();

  TempHome home_;
};

}  // namespace melvra::test
