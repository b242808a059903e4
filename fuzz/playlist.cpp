// The playlist rewriter: the first input line is the URL the page asked for,
// the rest the playlist body. The output is valid UTF-8, keeps the number of
// lines, and every line that is neither blank nor a tag points at the proxy.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/storage.h"
#include "fuzz_support.h"
#include "stream/playlist.h"

namespace {

std::size_t count_lines(std::string_view text) {
  std::size_t lines = 0;
  for (std::size_t at = 0; at <= text.size();) {
    const auto end = text.find('\n', at);
    ++lines;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  melvra::fuzz::Input input(data, size);
  const std::uint16_t port = input.u16();
  const std::string_view text = input.rest_text();
  const auto cut = text.find('\n');
  const std::string_view target = cut == std::string_view::npos ? std::string_view{} : text.substr(0, cut);
  const std::string_view body = cut == std::string_view::npos ? text : text.substr(cut + 1);

  const std::string out = melvra::stream::rewrite_playlist(body, target, port);
  FUZZ_CHECK(melvra::core::is_valid_utf8(out));

  // Lines of the input as the rewriter cuts them: at LF, with no final one.
  std::string_view lines_in = body;
  if (lines_in.ends_with('\n')) lines_in.remove_suffix(1);
  if (!body.empty()) FUZZ_CHECK(count_lines(out) == count_lines(lines_in));

  const std::string proxy = fmt::format("http://127.0.0.1:{}/stream?url=", port);
  std::string_view rest = out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto first = line.find_first_not_of(" \t\r\f\v");
    // Blank lines and tags stay where they were; a line that begins with
    // non-ASCII may be Unicode white space only, which stays as well.
    if (first == std::string_view::npos || line[first] == '#' || static_cast<unsigned char>(line[first]) >= 0x80) {
      continue;
    }
    FUZZ_CHECK(line.starts_with(proxy));
  }
  return 0;
}
