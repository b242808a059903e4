// A body of bytes that never repeats a short pattern, for transfer tests: a
// piece out of place, doubled or lost shows as a mismatch, as it would not in
// a body of one letter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace melvra::test {

inline std::string pattern_body(std::size_t size) {
  std::string body(size, '\0');
  std::uint32_t state = 12345;
  for (auto& c : body) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return body;
}

}  // namespace melvra::test
