// A command's answer as tests compare it: a JSON value or an error text,
// printed readably when an expectation fails.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "framework/api/types.h"

namespace melvra::test {

struct Answer {
  Answer(fw::Result<fw::Json> given) : result(std::move(given)) {}  // NOLINT: implicit on purpose
  Answer(fw::Json value) : result(std::move(value)) {}              // NOLINT: implicit on purpose
  explicit operator bool() const { return result.has_value(); }
  const fw::Json& operator*() const { return *result; }
  const fw::Json* operator->() const { return &*result; }
  const std::string& error() const { return result.error(); }
  friend bool operator==(const Answer&, const Answer&) = default;

  fw::Result<fw::Json> result;
};

inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer ? "answer " + answer->dump() : "error \"" + answer.error() + "\"");
}

inline Answer fails(std::string text) { return fw::Result<fw::Json>(std::unexpected(std::move(text))); }

// The text's lines, without their line feeds; a last line without one counts.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace melvra::test
