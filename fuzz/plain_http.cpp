// The stream proxy's own response reader: a response head, then a chunked
// body, as an origin could send them. A complete head lies within the input
// and the head limit, its fields are tokens with values that cannot end a
// line, and its framing is one the reader knows. The chunk decoder gives
// the same payload (up to a malformed frame) however the body is cut into
// reads, and never more bytes than it was given.
//
// Input: one byte that sets where the body is cut, then the bytes of the
// response.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/request.h"
#include "stream/plain_http.h"

namespace stream = melvra::stream;

namespace {

// The payload of `body` decoded in pieces of `step` bytes (the whole at
// once for 0), up to its end or to where it broke, and whether it was well
// formed.
std::pair<std::string, bool> decode(std::string_view body, std::size_t step) {
  stream::ChunkDecoder decoder;
  std::string payload;
  if (step == 0) step = body.size() + 1;
  for (std::size_t at = 0; at < body.size(); at += step) {
    std::string piece(body.substr(at, step));
    const std::size_t decoded = decoder.decode(piece.data(), piece.size());
    FUZZ_CHECK(decoded <= piece.size());
    payload.append(piece.data(), decoded);
    if (decoder.error()) return {payload, false};
    if (decoder.done()) break;
  }
  return {payload, true};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  melvra::fuzz::Input input(data, size);
  const std::size_t step = input.byte() % 17;
  const std::string_view bytes = input.rest_text();

  const auto parsed = stream::parse_plain_head(bytes);
  if (parsed.state == stream::HeadParse::State::complete) {
    FUZZ_CHECK(parsed.size <= bytes.size() && parsed.size <= stream::kMaxPlainHead);
    FUZZ_CHECK(bytes.substr(0, parsed.size).ends_with("\r\n\r\n"));
    FUZZ_CHECK(parsed.head.status >= 200 && parsed.head.status <= 599);
    for (const auto& [name, value] : parsed.head.headers) {
      FUZZ_CHECK(melvra::net::is_token(name));
      FUZZ_CHECK(melvra::net::is_valid_header_value(value));
    }
    FUZZ_CHECK(parsed.head.framing != stream::PlainHead::Framing::close || !parsed.head.keep_alive);
  } else if (parsed.state == stream::HeadParse::State::incomplete) {
    FUZZ_CHECK(bytes.size() < stream::kMaxPlainHead);
  }

  const auto whole = decode(bytes, 0);
  const auto cut = decode(bytes, step);
  FUZZ_CHECK(whole.second == cut.second);
  FUZZ_CHECK(whole.first == cut.first);
  return 0;
}
