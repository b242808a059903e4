#include "melvra/native_signing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "keys_file.h"
#include "native/signing_keys_fixture.h"
#include "support/log_capture.h"

namespace melvra::test {
namespace {

namespace fs = std::filesystem;

using NativeText = std::unique_ptr<char, void (*)(char*)>;

// The signature as text, or none for a null result.
std::optional<std::string> sign(const std::string& url, const std::string& message) {
  const NativeText text(native_sign_payload(url.c_str(), message.c_str()), native_free);
  if (!text) return std::nullopt;
  return std::string(text.get());
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The log filter that shows every line of the signing library.
constexpr std::string_view kLibraryLog = "melvra_lib::native=trace";

using SigningLibrary = SigningKeysTest;

TEST_F(SigningLibrary, Rfc4231VectorsThroughTheCInterface) {
  // RFC 4231 HMAC-SHA-512 test cases 1-4, 6 and 7 (case 5 truncates).
  struct Vector {
    std::vector<std::uint8_t> key;
    std::string message;
    std::string_view mac;
  };
  const std::vector<Vector> vectors = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f"
       "1702e696c203a126854"},
      {bytes("Jefe"), "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b"
       "4b636e070a38bce737"},
      {std::vector<std::uint8_t>(20, 0xaa), std::string(50, '\xdd'),
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee894"
       "2674278859e13292fb"},
      {[] {
         std::vector<std::uint8_t> key;
         for (std::uint8_t i = 1; i <= 25; ++i) key.push_back(i);
         return key;
       }(),
       std::string(50, '\xcd'),
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f"
       "2de2adebeb10a298dd"},
      {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0a"
       "ec8b915a985d786598"},
      {std::vector<std::uint8_t>(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de044"
       "6065c97440fa8c6a58"},
  };
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const auto& v = vectors[i];
    // The vector's key in the slot each URL selects; the other slot holds a decoy.
    write_keys("official=" + hex(v.key) + "\nother=00ff\n");
    EXPECT_EQ(sign(expand("https://api.{p}/v1/x?y=1"), v.message), v.mac) << "vector " << i << " as official key";
    write_keys("official=00ff\nother=" + hex(v.key) + "\n");
    EXPECT_EQ(sign(expand("https://media.{p}/v1/x"), v.message), v.mac) << "vector " << i << " as other key";
  }
}

TEST_F(SigningLibrary, EmptyMessageNullArgumentsAndFree) {
  write_test_keys();
  const std::string url = expand("https://api.{p}/");
  EXPECT_EQ(sign(url, ""), reference_hmac(kKeys.official, ""));
  EXPECT_EQ(sign(url, "")->size(), 128U);

  EXPECT_EQ(native_sign_payload(nullptr, "m"), nullptr);
  EXPECT_EQ(native_sign_payload(url.c_str(), nullptr), nullptr);
  native_free(nullptr);  // must be a no-op
}

TEST_F(SigningLibrary, KeyChosenByParsedHost) {
  write_test_keys();
  struct Case {
    std::string_view url;
    bool official;
  };
  const Case cases[] = {
      {"https://api.{p}/users/me?x=1&y=2", true},
      {"https://api.{f}/users/me", true},
      {"https://API.{P}/users/me", true},  // hosts compare in lower case
      {"https://api.{p}:8443/x", true},
      {"https://api.{p}./x", true},  // the same DNS name
      {"https://api.{p}", true},
      {"https://api.{p}?q", true},
      {"https://api.{p}../x", false},
      {"https://media.{p}/track/1", false},
      {"https://media.{f}/track/1", false},
      {"https://grpc.{p}/", false},
      {"https://{p}/x", false},
      {"https://x.api.{p}/x", false},
      {"https://apix.{p}/x", false},
      {"https://api.{p}.evil.example/x", false},
      {"https://api.{p}evil.example/x", false},
      {"https://evil{p}/x", false},
      {"https://api.evil{p}/x", false},
      {"https://api.{p}@evil.example/x", false},
      {"https://user@api.{p}/x", false},
      {"https://user:secret@api.{p}/x", false},
      {"https://api.{p}\\@evil.example/x", false},
      {"https://api.{p}%2eevil.example/x", false},
      {"https://api%2E{p}/x", false},  // fails closed where a parser would decode
      {"https://evil.example/?next=https://api.{p}/", false},
      {"https://evil.example/https://api.{p}/x", false},
      {"https://evil.example#https://api.{p}/", false},
      {"http://api.{p}/x", false},  // signatures do not travel in clear text
      {"wss://api.{p}/x", false},
      {"api.{p}/x", false},
      {"https:api.{p}/x", false},
      {"https://api.{p}:99999/x", false},
      {"https://api.{p}:8x/x", false},
      {"https:// api.{p}/x", false},
      {"https://[::1]/x", false},
      {"", false},
#ifdef MELVRA_TEST_HOOKS
      // Local backends under test; port 8000 is the local media server.
      {"http://localhost:5173/x", true},
      {"http://localhost/x", true},
      {"https://127.0.0.1:9443/x", true},
      {"http://LOCALHOST:5173/x", true},
      {"http://localhost:8000/x", false},
      {"http://127.0.0.1:8000/x", false},
      {"http://user@localhost:5173/x", false},
      {"http://localhost.evil.example/x", false},
#else
      {"http://localhost:5173/x", false},
      {"http://127.0.0.1/x", false},
#endif
  };
  for (const auto& c : cases) {
    const std::string url = expand(c.url);
    EXPECT_EQ(sign(url, "payload"), reference_hmac(c.official ? std::span<const std::uint8_t>(kKeys.official)
                                                               : std::span<const std::uint8_t>(kKeys.other),
                                                   "payload"))
        << url << (c.official ? " should use the official key" : " should use the other key");
  }
}

TEST_F(SigningLibrary, RefusedKeysFilesLeaveRequestsUnsignedWithOneLogLine) {
  const std::string official = hex(kKeys.official);
  const std::string other = hex(kKeys.other);
  const std::string good = "official=" + official + "\nother=" + other + "\n";
  using P = fs::perms;
  struct Case {
    std::string_view name;
    std::string content;
    fs::perms mode;
    log::Level level;
    std::string_view fragment;
  };
  const Case cases[] = {
      {"readable by others", good, P::owner_read | P::owner_write | P::group_read | P::others_read, log::Level::error,
       "mode 0644"},
      {"readable by group", good, P::owner_read | P::group_read, log::Level::error, "mode 0440"},
      {"writable by others", good, P::owner_read | P::owner_write | P::others_write, log::Level::error, "mode 0602"},
      {"no equals sign", "official " + official + "\n", P::owner_read, log::Level::error, "line 1: expected name=value"},
      {"unknown name", "# keys\n\nprimary=" + official + "\n", P::owner_read, log::Level::error,
       "line 3: unknown key name"},
      {"not hexadecimal", "official=" + official + "\nother=xyz\n", P::owner_read, log::Level::error,
       "line 2: the value is not hexadecimal"},
      {"odd length", "other=abc\n", P::owner_read, log::Level::error, "line 1: the value is not hexadecimal"},
      {"empty value", "other=\n", P::owner_read, log::Level::error, "line 1: empty value"},
      {"repeated key", good + "other=" + other + "\n", P::owner_read, log::Level::error, "line 3: second `other` key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    native::forget_reported_problems();
    write_keys(c.content, c.mode);
    test::LogCapture capture(kLibraryLog);
    EXPECT_EQ(sign(expand("https://api.{p}/x"), "m"), std::nullopt);
    EXPECT_EQ(sign(expand("https://media.{p}/x"), "m"), std::nullopt);
    ASSERT_EQ(capture.lines().size(), 1U) << "one line however many requests";
    EXPECT_EQ(capture.lines()[0].level, c.level);
    EXPECT_THAT(capture.lines()[0].text, ::testing::HasSubstr(c.fragment));
    EXPECT_THAT(capture.lines()[0].text, ::testing::Not(::testing::HasSubstr(official)));
    EXPECT_THAT(capture.lines()[0].text, ::testing::Not(::testing::HasSubstr(other)));
  }
}

TEST_F(SigningLibrary, MissingFileOrKeyLeavesThoseRequestsUnsigned) {
  {
    test::LogCapture capture(kLibraryLog);
    EXPECT_EQ(sign(expand("https://api.{p}/x"), "m"), std::nullopt);
    EXPECT_EQ(sign(expand("https://media.{p}/x"), "m"), std::nullopt);
    ASSERT_EQ(capture.lines().size(), 1U);
    EXPECT_EQ(capture.lines()[0].level, log::Level::warn);
    EXPECT_THAT(capture.lines()[0].text, ::testing::HasSubstr("not found"));
  }
  // Only the other key: media requests are signed, API requests are not.
  write_keys("other=" + hex(kKeys.other) + "\n");
  test::LogCapture capture(kLibraryLog);
  EXPECT_EQ(sign(expand("https://media.{p}/x"), "m"), reference_hmac(kKeys.other, "m"));
  EXPECT_EQ(sign(expand("https://api.{p}/x"), "m"), std::nullopt);
  EXPECT_EQ(sign(expand("https://api.{p}/y"), "m"), std::nullopt);
  ASSERT_EQ(capture.lines().size(), 1U);
  EXPECT_THAT(capture.lines()[0].text, ::testing::HasSubstr("no `official` key"));
}

// The keys are kept between signatures, yet a replaced file or a loosened
// mode takes effect at the next one.
TEST_F(SigningLibrary, KeptKeysFollowTheFile) {
  const fs::path path = write_test_keys();
  const std::string url = expand("https://media.{p}/x");
  EXPECT_EQ(sign(url, "m"), reference_hmac(kKeys.other, "m"));

  // Replaced the way editors save: a new file renamed over the old one.
  const fs::path staged = path.parent_path() / "staged";
  write_file(staged, "other=" + hex(kKeys.official) + "\n");
  fs::permissions(staged, fs::perms::owner_read, fs::perm_options::replace);
  fs::rename(staged, path);
  EXPECT_EQ(sign(url, "m"), reference_hmac(kKeys.official, "m"));

  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
  {
    test::LogCapture capture(kLibraryLog);
    EXPECT_EQ(sign(url, "m"), std::nullopt);
    ASSERT_EQ(capture.lines().size(), 1U);
    EXPECT_THAT(capture.lines()[0].text, ::testing::HasSubstr("mode 0440"));
  }
  fs::permissions(path, fs::perms::owner_read, fs::perm_options::replace);
  EXPECT_EQ(sign(url, "m"), reference_hmac(kKeys.official, "m"));
}

TEST_F(SigningLibrary, MessagesInARowAndAtOnceEachGetTheirOwnMac) {
  // The contexts are used again for later messages: each message must start
  // from the key alone, whatever came before it on that context.
  write_test_keys();
  const std::string official = expand("https://api.{p}/x");
  const std::string other = expand("https://media.{p}/x");
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < 60; ++i) {
        // Short and longer than a block of the digest, on both keys.
        const std::string message = std::to_string(t) + ":" + std::string(i * 5, static_cast<char>('a' + i % 26));
        const bool use_official = (i + t) % 3 != 0;
        const auto mac = sign(use_official ? official : other, message);
        const auto expected = reference_hmac(use_official ? kKeys.official : kKeys.other, message);
        if (mac != expected && failures[t].empty()) failures[t] = "thread " + std::to_string(t) + " message " + std::to_string(i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

TEST_F(SigningLibrary, LenientLayoutOfAGoodFile) {
  write_keys("# signing keys of this machine\r\n\r\n  official =  " + hex(kKeys.official) + "  \r\n\tother=" +
             [] {
               std::string upper = hex(kKeys.other);
               for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
               return upper;
             }() +
             "\r\n# end");
  test::LogCapture capture(kLibraryLog);
  EXPECT_EQ(sign(expand("https://api.{p}/x"), "m"), reference_hmac(kKeys.official, "m"));
  EXPECT_EQ(sign(expand("https://media.{p}/x"), "m"), reference_hmac(kKeys.other, "m"));
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(SigningLibrary, KeysFileLocation) {
  const fs::path home = home_.path();
  EXPECT_EQ(native::keys_file_path(), home / ".config/melvra/signing-keys");

  ::setenv("XDG_CONFIG_HOME", (home / "elsewhere").c_str(), 1);
  EXPECT_EQ(native::keys_file_path(), home / "elsewhere/melvra/signing-keys");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // invalid, so ignored
  EXPECT_EQ(native::keys_file_path(), home / ".config/melvra/signing-keys");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(native::keys_file_path(), home / ".config/melvra/signing-keys");

  // The explicit file wins, and is the one actually read.
  const fs::path chosen = home / "keys/mine";
  write_file(chosen, "other=" + hex(kKeys.other) + "\n");
  fs::permissions(chosen, fs::perms::owner_read, fs::perm_options::replace);
  ::setenv(native::kKeysFileVariable, chosen.c_str(), 1);
  EXPECT_EQ(native::keys_file_path(), chosen);
  EXPECT_EQ(sign(expand("https://media.{p}/x"), "m"), reference_hmac(kKeys.other, "m"));
}

TEST_F(SigningLibrary, SignaturesFollowTheLocationWhenTheEnvironmentMovesIt) {
  const fs::path home = home_.path();
  const std::string url = expand("https://media.{p}/x");
  // A keys file at `path` whose `other` key is `key`.
  const auto place = [](const fs::path& path, std::span<const std::uint8_t> key) {
    fs::create_directories(path.parent_path());
    write_file(path, "other=" + hex(key) + "\n");
    fs::permissions(path, fs::perms::owner_read, fs::perm_options::replace);
  };
  const std::vector<std::uint8_t> third(24, 0x33);
  const std::vector<std::uint8_t> fourth(24, 0x44);
  write_test_keys();
  place(home / "elsewhere/melvra/signing-keys", kKeys.official);
  place(home / "second/.config/melvra/signing-keys", third);
  place(home / "keys/mine", fourth);

  EXPECT_EQ(sign(url, "m"), reference_hmac(kKeys.other, "m"));
  ::setenv("XDG_CONFIG_HOME", (home / "elsewhere").c_str(), 1);
  EXPECT_EQ(sign(url, "m"), reference_hmac(kKeys.official, "m"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(sign(url, "m"), reference_hmac(kKeys.other, "m"));
  ::setenv("HOME", (home / "second").c_str(), 1);
  EXPECT_EQ(sign(url, "m"), reference_hmac(third, "m"));
  ::setenv(native::kKeysFileVariable, (home / "keys/mine").c_str(), 1);
  EXPECT_EQ(sign(url, "m"), reference_hmac(fourth, "m"));
  ::unsetenv(native::kKeysFileVariable);
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(sign(url, "m"), reference_hmac(kKeys.other, "m"));
}

TEST(DiscordAppId, IsTheBuildValue) {
  const NativeText id(native_discord_app_id(), native_free);
  constexpr std::string_view expected = MELVRA_EXPECTED_DISCORD_APP_ID;
  if (expected.empty()) {
    EXPECT_EQ(id, nullptr);
  } else {
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::string_view(id.get()), expected);
  }
}

#ifdef MELVRA_TEST_HOOKS
TEST(BackendDomains, TestHooksReplaceTheBuildValues) {
  EXPECT_EQ(expand("{p} {f}"), "melvra.test melvra-backup.test");
}
#endif

}  // namespace
}  // namespace melvra::test
