// WAV files of any encoding for the capture tests: the header written here,
// the sample bytes given.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace melvra::test {

struct WavSpec {
  std::uint16_t tag = 1;  // 1 PCM, 3 IEEE float
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  bool extensible = false;  // the tag then goes into the sub-format
};

inline void write_wav(const std::filesystem::path& path, const WavSpec& spec, const std::vector<std::uint8_t>& data) {
  std::string out;
  auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  const std::uint16_t block = static_cast<std::uint16_t>(spec.channels * spec.bits / 8);
  const std::uint32_t fmt_size = spec.extensible ? 40 : 16;
  out += "RIFF";
  u32(static_cast<std::uint32_t>(4 + 12 + 8 + fmt_size + 8 + data.size()));
  out += "WAVE";
  out += "LIST";  // a chunk the reader skips
  u32(4);
  out += "INFO";
  out += "fmt ";
  u32(fmt_size);
  u16(spec.extensible ? 0xFFFE : spec.tag);
  u16(spec.channels);
  u32(spec.rate);
  u32(spec.rate * block);
  u16(block);
  u16(spec.bits);
  if (spec.extensible) {
    u16(22);
    u16(spec.bits);
    u32(0);
    u16(spec.tag);
    out.append("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  out += "data";
  u32(static_cast<std::uint32_t>(data.size()));
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  std::ofstream(path, std::ios::binary) << out;
}

// The bytes of samples as they lie in memory (little-endian here).
template <typename T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& samples) {
  std::vector<std::uint8_t> out(samples.size() * sizeof(T));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

}  // namespace melvra::test
