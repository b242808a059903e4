#include "api/sse.h"

#include <cstdint>

#include "core/storage.h"

namespace melvra::api {

namespace {

// White space as Unicode defines it (the White_Space property).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `at` of well-formed UTF-8, and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  std::size_t length = 1;
  char32_t value = lead;
  if (lead >= 0xF0) {
    length = 4;
    value = lead & 0x07U;
  } else if (lead >= 0xE0) {
    length = 3;
    value = lead & 0x0FU;
  } else if (lead >= 0xC0) {
    length = 2;
    value = lead & 0x1FU;
  }
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<std::uint8_t>(text[at + i]) & 0x3FU);
  return {value, length};
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = code_point_at(text, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t lead = end - 1;
    while (lead > begin && (static_cast<std::uint8_t>(text[lead]) & 0xC0U) == 0x80U) --lead;
    if (!is_white_space(code_point_at(text, lead).first)) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::vector<std::string> sse_event_messages(std::string_view event_text) {
  constexpr std::string_view kData = "data:";
  const std::string text = core::utf8_lossy(event_text);
  std::vector<std::string> messages;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    line = trim(line);  // also takes the CR of a CR LF line end
    if (!line.starts_with(kData)) continue;
    const std::string_view data = trim(line.substr(kData.size()));
    if (!data.empty()) messages.emplace_back(data);
  }
  return messages;
}

std::expected<std::vector<std::string>, std::string> SseParser::feed(std::string_view chunk) {
  std::vector<std::string> messages;
  if (auto fed = feed(chunk, messages); !fed) return std::unexpected(std::move(fed.error()));
  return messages;
}

std::expected<void, std::string> SseParser::feed(std::string_view chunk, std::vector<std::string>& messages) {
  if (error_) return std::unexpected(*error_);
  buffer_.append(chunk);
  const auto fail = [this] {
    error_ = std::string(kSseEventTooLarge);
    buffer_.clear();
    start_ = scan_ = 0;
    return std::unexpected(*error_);
  };
  // Where an event's text ends when its blank line begins with the line feed
  // at `line_feed`: before that line feed and before the CR of its CR LF.
  const auto text_end = [this](std::size_t line_feed) {
    return line_feed > start_ && buffer_[line_feed - 1] == '\r' ? line_feed - 1 : line_feed;
  };

  std::size_t undecided = std::string::npos;  // a line feed whose follower has not arrived
  for (std::size_t at = buffer_.find('\n', scan_); at != std::string::npos; at = buffer_.find('\n', at + 1)) {
    std::size_t after = at + 1;  // where the blank line would end
    if (after < buffer_.size() && buffer_[after] == '\r') ++after;
    if (after >= buffer_.size()) {
      undecided = at;
      break;
    }
    if (buffer_[after] != '\n') continue;
    const std::size_t end = text_end(at);
    if (end - start_ > max_event_) return fail();
    for (auto& message : sse_event_messages(std::string_view(buffer_).substr(start_, end - start_))) {
      messages.push_back(std::move(message));
    }
    start_ = after + 1;
    at = after;
  }

  // The event still open is at least this long, whatever comes next.
  const std::size_t open_end = undecided != std::string::npos ? text_end(undecided)
                               : buffer_.size() > start_ && buffer_.back() == '\r' ? buffer_.size() - 1
                                                                                   : buffer_.size();
  if (open_end > start_ && open_end - start_ > max_event_) return fail();
  scan_ = undecided != std::string::npos ? undecided : buffer_.size();

  if (start_ > 0) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  return {};
}

}  // namespace melvra::api
