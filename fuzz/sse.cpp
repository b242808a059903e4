// The server-sent-events splitter: the messages of a stream must not depend
// on how it is cut into chunks. The input's first bytes give the cut points
// and a small event limit; the rest is the stream, fed whole and in pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/sse.h"
#include "core/storage.h"
#include "fuzz_support.h"

namespace api = melvra::api;

namespace {

struct Outcome {
  std::vector<std::string> messages;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// Feeds `chunks` in order; an error ends the stream.
Outcome run(std::size_t limit, const std::vector<std::string_view>& chunks) {
  api::SseParser parser(limit);
  Outcome out;
  for (const auto chunk : chunks) {
    const auto fed = parser.feed(chunk, out.messages);
    if (!fed) {
      out.error = fed.error();
      // A failed parser keeps answering its error.
      const auto later = parser.feed("data: x\n\n");
      FUZZ_CHECK(!later && later.error() == out.error);
      break;
    }
  }
  for (const auto& message : out.messages) {
    FUZZ_CHECK(!message.empty());
    FUZZ_CHECK(melvra::core::is_valid_utf8(message));
  }
  FUZZ_CHECK(!out.error.empty() || parser.pending_bytes() <= limit + 4);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  melvra::fuzz::Input input(data, size);
  // Either the real limit or a small one the fuzzer can reach.
  const std::uint8_t small = input.byte();
  const std::size_t limit = small == 0 ? api::kMaxSseEventBytes : small;
  std::vector<std::size_t> cuts;
  for (std::uint8_t count = input.byte() % 8; count > 0; --count) cuts.push_back(input.u16());
  const std::string_view stream = input.rest_text();

  const Outcome whole = run(limit, {stream});

  std::vector<std::string_view> pieces;
  std::string_view rest = stream;
  for (const auto cut : cuts) {
    const std::size_t at = rest.empty() ? 0 : cut % (rest.size() + 1);
    pieces.push_back(rest.substr(0, at));
    rest.remove_prefix(at);
  }
  pieces.push_back(rest);
  FUZZ_CHECK(run(limit, pieces) == whole);

  // One byte at a time, the hardest cut of all.
  std::vector<std::string_view> bytes;
  for (std::size_t at = 0; at < stream.size(); ++at) bytes.push_back(stream.substr(at, 1));
  FUZZ_CHECK(run(limit, bytes) == whole);
  return 0;
}
