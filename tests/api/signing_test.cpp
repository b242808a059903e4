#include "api/signing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "api/server_clock.h"
#include "core/clock.h"
#include "native/signing_keys_fixture.h"

namespace melvra::api {
namespace {

using test::expand;
using test::kKeys;
using test::reference_hmac;

constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

core::clock::Override fixed_clock(std::int64_t seconds) {
  return core::clock::Override(
      [seconds] { return core::clock::TimePoint(std::chrono::seconds(seconds)); });
}

std::string header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "<absent>";
}

TEST(SigningString, FieldsJoinedAsTheyAre) {
  struct Case {
    std::uint64_t timestamp;
    std::string_view nonce, method, path, query, body, expected;
  };
  const Case cases[] = {
      // No query: two ':' in a row before the digest of the empty body.
      {1700000000, "n", "GET", "/users/me", "", "",
       "1700000000:n:GET:/users/me::e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // A ':' inside the query and percent-encoding stay as they are.
      {1, "5f0c", "POST", "/search", "q=a%20b:c&t=1", "abc",
       "1:5f0c:POST:/search:q=a%20b:c&t=1:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {42, "x", "PURGE", "/a%2Fb/", "", "", "42:x:PURGE:/a%2Fb/::e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(signing_string(c.timestamp, c.nonce, c.method, c.path, c.query, bytes_of(c.body)), c.expected);
}

TEST(PathAndQuery, FromSerialisedUrls) {
  struct Case {
    std::string_view url;
    std::string_view path, query;
  };
  const Case cases[] = {
      {"https://h/a/b?x=1&y=%20z", "/a/b", "x=1&y=%20z"},
      {"https://h:8443/a?x=1#frag", "/a", "x=1"},
      {"https://h/a#frag?not-query", "/a", ""},
      {"https://h/a?", "/a", ""},
      {"https://h", "/", ""},
      {"https://h?x", "/", "x"},
      {"https://h/?u=https://k/", "/", "u=https://k/"},
  };
  for (const auto& c : cases) {
    const auto parts = path_and_query(c.url);
    ASSERT_TRUE(parts) << c.url;
    EXPECT_EQ(parts->path, c.path) << c.url;
    EXPECT_EQ(parts->query, c.query) << c.url;
  }
  EXPECT_FALSE(path_and_query("not a url"));
  EXPECT_FALSE(path_and_query("mailto:x@y"));
}

using Signing = test::SigningKeysTest;

TEST_F(Signing, HeadersInOrderOverTheCanonicalText) {
  write_test_keys();
  const std::string url = expand("https://api.{p}/users/me");
  const SigningInput input{.method = "GET", .url = url, .path = "/users/me", .query = "", .body = {}};
  const HeaderList headers = signature_headers(input, 1700000000, "0e7a6a3c-1f2d-4c9b-8a1e-2b3c4d5e6f70");
  const std::string canonical =
      "1700000000:0e7a6a3c-1f2d-4c9b-8a1e-2b3c4d5e6f70:GET:/users/me::" + std::string(kEmptyDigest);
  const HeaderList expected = {
      {"x-melvra-timestamp", "1700000000"},
      {"x-melvra-nonce", "0e7a6a3c-1f2d-4c9b-8a1e-2b3c4d5e6f70"},
      {"x-melvra-signature-v2", reference_hmac(kKeys.official, canonical)},
  };
  EXPECT_EQ(headers, expected);

  // A media URL is signed with the other key over the same kind of text.
  const std::string media = expand("https://media.{p}/t/1");
  const HeaderList media_headers = signature_headers(
      {.method = "PUT", .url = media, .path = "/t/1", .query = "a=1", .body = bytes_of("abc")}, 7, "00ff");
  EXPECT_EQ(header(media_headers, "x-melvra-signature-v2"),
            reference_hmac(kKeys.other, "7:00ff:PUT:/t/1:a=1:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST_F(Signing, TimestampIsTheCorrectedClockAndAtLeastOne) {
  write_test_keys();
  struct Case {
    std::int64_t now;
    std::int64_t offset;
    std::string_view expected;
  };
  const Case cases[] = {
      {1700000000, 0, "1700000000"},
      {1700000000, 600, "1700000600"},
      {1700000000, -30, "1699999970"},
      {0, 0, "1"},   // clock at the epoch
      {-50, 0, "1"}, // before it
      {3, -5, "1"},  // the sum below 2
      {1, 0, "1"},
      {2, 0, "2"},
  };
  const std::string url = expand("https://api.{p}/x");
  for (const auto& c : cases) {
    const auto clock = fixed_clock(c.now);
    server_clock_offset().store(c.offset);
    const HeaderList headers = sign_request("GET", url, {}, ApiTarget::backend);
    EXPECT_EQ(header(headers, "x-melvra-timestamp"), c.expected) << c.now << " + " << c.offset;
  }
  server_clock_offset().store(0);
}

TEST_F(Signing, FreshNonceFormedByTargetAndSignedWithIt) {
  write_test_keys();
  const auto clock = fixed_clock(1700000000);
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex hex32("[0-9a-f]{32}");

  // The same request to the primary and to the fallback domain.
  const std::string primary = expand("https://api.{p}/search?q=a%20b:c");
  const std::string fallback = expand("https://api.{f}/search?q=a%20b:c");
  const HeaderList first = sign_request("POST", primary, bytes_of("{}"), ApiTarget::backend);
  const HeaderList second = sign_request("POST", fallback, bytes_of("{}"), ApiTarget::backend);
  ASSERT_EQ(first.size(), 3U);
  ASSERT_EQ(second.size(), 3U);
  for (const auto* headers : {&first, &second}) {
    const std::string nonce = header(*headers, "x-melvra-nonce");
    EXPECT_TRUE(std::regex_match(nonce, uuid)) << nonce;
    const std::string canonical =
        "1700000000:" + nonce + ":POST:/search:q=a%20b:c:" +
        "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";  // sha256("{}")
    EXPECT_EQ(header(*headers, "x-melvra-signature-v2"), reference_hmac(kKeys.official, canonical));
  }
  EXPECT_NE(header(first, "x-melvra-nonce"), header(second, "x-melvra-nonce"));
  EXPECT_NE(header(first, "x-melvra-signature-v2"), header(second, "x-melvra-signature-v2"));

  const HeaderList media = sign_request("GET", expand("https://media.{p}/a"), {}, ApiTarget::media);
  EXPECT_TRUE(std::regex_match(header(media, "x-melvra-nonce"), hex32)) << header(media, "x-melvra-nonce");
  EXPECT_NE(random_nonce(), random_nonce());
}

TEST_F(Signing, UnsignedWhenNoSignatureCanBeMade) {
  // No keys file at all.
  EXPECT_TRUE(sign_request("GET", expand("https://api.{p}/x"), {}, ApiTarget::backend).empty());

  write_test_keys();
  const std::string url = expand("https://api.{p}/x");
  EXPECT_FALSE(native_signature(url, "m").empty());
  EXPECT_TRUE(native_signature(url, std::string_view("a\0b", 3)).empty());
  EXPECT_TRUE(native_signature(url + std::string(1, '\0'), "m").empty());
  // A NUL in the body is hashed, so it does not prevent signing.
  EXPECT_EQ(sign_request("POST", url, bytes_of(std::string_view("\0", 1)), ApiTarget::backend).size(), 3U);
  // A text that is not a URL in the serialised form cannot be split.
  EXPECT_TRUE(sign_request("GET", "users/me", {}, ApiTarget::backend).empty());
}

}  // namespace
}  // namespace melvra::api
