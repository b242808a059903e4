// Bytes written as hexadecimal text in the realtime tests.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace melvra::realtime::test {

// "0a 01 74" (blanks anywhere) to its bytes.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // The first digit of a pair waits here, with -1 meaning none is waiting. A blank does not reset
  // it, so "0 a" still gives the single byte 0x0a.
  int high = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      // Lower case only: "0A" throws, as does a tab or a newline.
      digit = c - 'a' + 10;
    } else {
      throw std::invalid_argument("not a hex digit in test bytes");
    }
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in test bytes");
  return out;
}

// Writes the form hex() reads back, with a blank between bytes and none at the ends: {10, 1} gives
// "0a 01".
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// The span points into the string's own storage, so the string must outlive it unchanged.
inline std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace melvra::realtime::test
