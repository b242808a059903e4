// What every fuzz target uses: a check that stops the run with a message
// (libFuzzer keeps the input that triggered it), and a reader that takes
// parameters off the front of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <span>
#include <string>
#include <string_view>

namespace melvra::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

// Cuts parameters off the front of the input; what remains is the payload.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  // 0 once the input is used up.
  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const std::uint8_t value = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return value;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16() | std::uint32_t{u16()} << 16); }
  // A text of at most `limit` bytes whose length comes first.
  std::string text(std::size_t limit) {
    const std::size_t length = std::min<std::size_t>(byte(), std::min(limit, bytes_.size()));
    std::string out(reinterpret_cast<const char*>(bytes_.data()), length);
    bytes_ = bytes_.subspan(length);
    return out;
  }
  std::span<const std::uint8_t> rest() const { return bytes_; }
  std::string_view rest_text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace melvra::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::melvra::fuzz::fail(#condition, __FILE__, __LINE__))
