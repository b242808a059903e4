// A reader of recognition signatures written from the public layout alone:
// magic, CRC-32 from byte 8, sizes, constants, band chunks with their
// padding, frame steps with the 0xFF escape. Any departure fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "modules/shazam/signature.h"

namespace melvra::test {

// The common reflected CRC-32, one bit at a time without a table; the text "123456789" gives
// 0xCBF43926.
inline std::uint32_t bitwise_crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const auto byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320 : 0);
  }
  return ~crc;
}

// Little-endian: 80 25 FE CA reads as 0xCAFE2580. The top byte is widened to unsigned first, as it
// could overflow a signed `int`. The caller makes sure that four bytes are there.
inline std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

struct Decoded {
  std::uint32_t working_samples = 0;
  modules::SignaturePeaks bands;
};

// Fails the test on any departure from the layout.
inline Decoded decode(const std::vector<std::uint8_t>& sig) {
  Decoded out;
  // The fixed fields end at byte 56, so a shorter signature must return before they are read.
  if (sig.size() < 56) {
    ADD_FAILURE() << "signature of " << sig.size() << " bytes";
    return out;
  }
  EXPECT_EQ(u32_at(sig, 0), 0xCAFE2580u);
  EXPECT_EQ(u32_at(sig, 4), bitwise_crc32(std::span(sig).subspan(8)));
  // Both size fields count what follows the first 48 bytes: a signature of 56 bytes holds 8.
  EXPECT_EQ(u32_at(sig, 8), sig.size() - 48);
  EXPECT_EQ(u32_at(sig, 52), sig.size() - 48);
  EXPECT_EQ(u32_at(sig, 12), 0x94119C00u);
  EXPECT_EQ(u32_at(sig, 28), 0x18000000u);
  EXPECT_EQ(u32_at(sig, 44), 0x007C0000u);
  EXPECT_EQ(u32_at(sig, 48), 0x40000000u);
  for (std::size_t at : {16, 20, 24, 32, 36}) EXPECT_EQ(u32_at(sig, at), 0u) << "offset " << at;
  out.working_samples = u32_at(sig, 40) - 3840;

  std::size_t at = 56;
  int previous_band = -1;
  while (at < sig.size()) {
    if (at + 8 > sig.size()) {
      ADD_FAILURE() << "chunk header cut at " << at;
      break;
    }
    const std::uint32_t tag = u32_at(sig, at);
    // Tag 0x60030042 is band 2. A tag just below the base wraps and turns negative, so the range
    // test catches it.
    const int band = static_cast<int>(tag - 0x60030040);
    EXPECT_TRUE(band >= 0 && band < 4 && band > previous_band) << "chunk tag " << std::hex << tag;
    // Stops here because `band` indexes `out.bands` below.
    if (band < 0 || band >= 4) break;
    previous_band = band;
    const std::size_t length = u32_at(sig, at + 4);
    const std::size_t begin = at + 8, end = begin + length;
    EXPECT_GT(length, 0u);
    if (end > sig.size()) {
      ADD_FAILURE() << "chunk of " << length << " bytes overruns the signature";
      break;
    }
    // Frames count from 0 again in each band.
    std::uint32_t frame = 0;
    std::size_t p = begin;
    while (p < end) {
      // From frame 10, a step byte of 5 gives 15. FF 2C 01 00 00 then sets the frame to 300
      // outright, a step of 285; steps below 255 must use the single byte.
      if (sig[p] == 0xFF) {
        const std::uint32_t next = u32_at(sig, p + 1);
        EXPECT_GE(next - frame, 255u) << "escape used for a short step";
        frame = next;
        p += 5;
      } else {
        frame += sig[p];
        p += 1;
      }
      out.bands[band].push_back({frame, u16_at(sig, p), u16_at(sig, p + 2)});
      p += 4;
    }
    EXPECT_EQ(p, end) << "peak data does not end at the chunk's length";
    // Rounds up to a multiple of four: 61 becomes 64, and 64 stays.
    at = (end + 3) / 4 * 4;
    for (std::size_t pad = end; pad < at && pad < sig.size(); ++pad) EXPECT_EQ(sig[pad], 0) << "padding";
  }
  // Also fails when the last chunk's padding is missing, since `at` then lies past the end.
  EXPECT_EQ(at, sig.size());
  return out;
}

}  // namespace melvra::test
