/*
 * Checks the byte and number helpers: Base64 and hex in both directions, SHA-256, version 4 UUIDs,
 * random bytes and the clamping number cast. Fixed inputs with known results pin down the
 * encoders, the digests and the cast. Random output has no known result, so it is judged by its
 * form and by draws differing from each other. The fork test depends on its order: the parent must
 * draw once before it forks, or there is no shared state to inherit.
 */
#include "core/codec.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <set>

#include "core/numeric.h"

namespace melvra::core {
namespace {

TEST(Base64, KnownVectorsRoundTrip) {
  // RFC 4648 test vectors.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    // An empty input decodes to an empty value, which is a success and distinct from a refusal.
    const auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  // Chosen to reach the last two characters of the alphabet: 00 FF FE becomes "AP/+", and the
  // remaining 80 7F becomes "gH8=" with one pad.
  const std::uint8_t binary[] = {0x00, 0xFF, 0xFE, 0x80, 0x7F};
  EXPECT_EQ(base64_encode(binary), "AP/+gH8=");
}

TEST(Base64, RefusesMalformedText) {
  // In turn: a length that is no multiple of four, a character outside the alphabet, three pads,
  // data after the padding, a leading pad, and a pad followed by a letter.
  for (const char* bad : {"Zg=", "Zm9v!A==", "Z===", "Zg==Zg==", "=Zg=", "Zm9vYg=a"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Hex, RoundTripAndRefusal) {
  const std::uint8_t bytes[] = {0xDE, 0xAD, 0x00, 0x0F};
  EXPECT_EQ(hex_encode(bytes), "dead000f");
  // Decoding takes either case, while encoding gives lower case only.
  EXPECT_EQ(hex_decode("DEAD000f"), (std::vector<std::uint8_t>{0xDE, 0xAD, 0x00, 0x0F}));
  // An odd digit count leaves half a byte.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_encode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Uuid, VersionFourForm) {
  // The 4 opening the third group is the version; 8, 9, a or b opening the fourth is the variant,
  // whose top two bits are 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64U);
}

// Random bytes are drawn from a per-thread pool; a forked child must not hand
// out the bytes its parent hands out next. Also crosses a pool refill.
TEST(RandomBytes, ForkedChildDrawsOtherBytesThanItsParent) {
  std::array<std::uint8_t, 16> first{};
  random_bytes(first);  // the pool now holds bytes the child would inherit
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint8_t, 16> drawn{};
    random_bytes(drawn);
    // The child reports through the pipe and its exit code and leaves by _exit, so it runs no exit
    // handlers and does not flush output buffers copied from the parent.
    const bool written = ::write(fds[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<std::uint8_t, 16> parent{};
  random_bytes(parent);
  std::array<std::uint8_t, 16> from_child{};
  // Waits for the child's bytes. The parent has closed its own writing end, so a child that dies
  // early gives end of file here and not an endless wait.
  ASSERT_EQ(::read(fds[0], from_child.data(), from_child.size()), static_cast<ssize_t>(from_child.size()));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(from_child, parent);

  std::vector<std::uint8_t> large(4096);
  random_bytes(large);
  EXPECT_NE(std::vector<std::uint8_t>(large.begin(), large.begin() + 2048),
            std::vector<std::uint8_t>(large.begin() + 2048, large.end()));
}

TEST(SaturatingCast, ClampsTruncatesAndMapsNan) {
  EXPECT_EQ(saturating_cast<std::uint32_t>(-1.0), 0U);
  EXPECT_EQ(saturating_cast<std::uint32_t>(1e12), 4294967295U);
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967295.9), 4294967295U);
  EXPECT_EQ(saturating_cast<std::uint32_t>(42.99), 42U);
  EXPECT_EQ(saturating_cast<std::int32_t>(-42.99), -42);
  EXPECT_EQ(saturating_cast<std::int64_t>(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-1e300), std::numeric_limits<std::int64_t>::min());
  // This is 2^64, one above the largest value. That largest value has no exact double and rounds
  // up to 2^64, so a plain "greater than max" test would let this input through.
  EXPECT_EQ(saturating_cast<std::uint64_t>(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max());
  // NaN compares false with both limits, so it needs a rule of its own: zero.
  EXPECT_EQ(saturating_cast<std::int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturating_cast<std::uint8_t>(std::numeric_limits<double>::infinity()), 255);
  EXPECT_EQ(saturating_cast<std::uint16_t>(-std::numeric_limits<float>::infinity()), 0);
}

}  // namespace
}  // namespace melvra::core
