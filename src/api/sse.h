// Server-sent events read incrementally from a response body that arrives in
// chunks of any size. The backend's event streams carry one payload per
// `data:` line; everything else (event names, ids, comments) is of no use to
// the pages and is skipped.
//
//   api::SseParser parser;
//   while (chunk) {
//     std::vector<std::string> messages;
//     auto fed = parser.feed(*chunk, messages);
//     for (auto& text : messages) channel.send(std::move(text));
//     if (!fed) fail(fed.error());
//   }
//
// How the stream is cut:
// - An event ends at a blank line. Lines end with LF or CR LF, in any mix, so
//   "\n\n", "\r\n\r\n", "\r\n\n" and "\n\r\n" all end an event.
// - Splitting happens on bytes; only a whole event is decoded as UTF-8 (each
//   ill-formed sequence becomes U+FFFD), so a character cut by a chunk
//   boundary arrives intact.
// - Each line is trimmed of white space; a line that then begins with "data:"
//   (case-sensitive) gives the rest, trimmed again, as one message unless it
//   is empty.
// - An event longer than the limit (4 MiB) fails the parser as soon as its
//   length is certain, so that a server cannot make us buffer without bound.
//   A failed parser keeps answering its error.
// - Text after the last blank line is not an event; `feed` keeps it until
//   more arrives and it is dropped when the stream ends.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace melvra::api {

inline constexpr std::size_t kMaxSseEventBytes = std::size_t{4} << 20;

// The error text of an event over the limit.
inline constexpr std::string_view kSseEventTooLarge = "event stream error: event larger than 4 MiB";

// The messages of one event (its text without the closing blank line), in
// the order of its lines.
std::vector<std::string> sse_event_messages(std::string_view event_text);

class SseParser {
 public:
  explicit SseParser(std::size_t max_event_bytes = kMaxSseEventBytes) : max_event_(max_event_bytes) {}

  // Appends to `messages` those of every event that this chunk completes.
  // When an event of the chunk is over the limit, the messages of the events
  // before it are appended all the same, so that what is delivered does not
  // depend on how the stream was cut.
  std::expected<void, std::string> feed(std::string_view chunk, std::vector<std::string>& messages);

  // The same, for callers that stop at the first error anyway.
  std::expected<std::vector<std::string>, std::string> feed(std::string_view chunk);

  // Bytes held for an event not yet closed.
  std::size_t pending_bytes() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // where the current event begins in `buffer_`
  std::size_t scan_ = 0;   // where the search for its end goes on
  std::size_t max_event_;
  std::optional<std::string> error_;
};

}  // namespace melvra::api
