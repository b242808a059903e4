// The event-stream parser: the same stream cut at every byte boundary must
// give the same messages, whatever the line ends and wherever a multi-byte
// character is split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/sse.h"

namespace melvra::api {
namespace {

using Messages = std::vector<std::string>;

struct Stream {
  const char* name;
  std::string bytes;
  Messages expected;
};

const Stream kStreams[] = {
    {"two events", "data: one\n\ndata: two\n\n", {"one", "two"}},
    {"crlf events", "data: one\r\n\r\ndata: two\r\n\r\n", {"one", "two"}},
    {"mixed line ends", "data: a\r\n\ndata: b\n\r\ndata: c\n\n", {"a", "b", "c"}},
    {"cyrillic", "data: Привіт, світ\n\nevent: x\ndata:   ще раз  \n\n", {"Привіт, світ", "ще раз"}},
    {"four-byte character", "data: 🎵 ok\r\n\r\n", {"🎵 ok"}},
    {"fields and comments", ": keep-alive\nid: 7\nevent: update\ndata: {\"a\":1}\nretry: 100\n\n", {"{\"a\":1}"}},
    {"empty data lines", "data:\ndata:   \n\ndata:\n\n", {}},
    {"two data lines", "data: first\ndata:second\n\n", {"first", "second"}},
    {"line trimmed before the prefix test", "   data: x  \t\n\n", {"x"}},
    {"prefix is case-sensitive", "Data: x\ndata : y\ndatum: z\n\n", {}},
    {"unicode blanks trimmed", "data:\u00a0x\u3000\n\n", {"x"}},
    {"invalid utf-8 replaced", "data: \xff\xfe ok\n\n", {"\ufffd\ufffd ok"}},
    {"blank events before", "\n\n\r\n\r\ndata: z\n\n", {"z"}},
    {"lone cr is no line end", "data: a\rdata: b\n\n", {"a\rdata: b"}},
    {"event without its blank line is dropped", "data: a\n\ndata: b\n", {"a"}},
    {"blank line with a blank is no end", "data: a\n \ndata: b\n", {}},
};

Messages feed_all(SseParser& parser, const std::vector<std::string_view>& chunks) {
  Messages out;
  for (const auto chunk : chunks) {
    auto messages = parser.feed(chunk);
    EXPECT_TRUE(messages) << messages.error();
    if (!messages) break;
    out.insert(out.end(), messages->begin(), messages->end());
  }
  return out;
}

TEST(Sse, EveryChunkingOfAStreamGivesTheSameMessages) {
  for (const auto& stream : kStreams) {
    SCOPED_TRACE(stream.name);
    const std::string_view bytes = stream.bytes;
    {
      SseParser parser;
      EXPECT_EQ(feed_all(parser, {bytes}), stream.expected);
    }
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      SseParser parser;
      EXPECT_EQ(feed_all(parser, {bytes.substr(0, cut), bytes.substr(cut)}), stream.expected) << "cut at " << cut;
    }
    std::vector<std::string_view> single_bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) single_bytes.push_back(bytes.substr(i, 1));
    SseParser parser;
    EXPECT_EQ(feed_all(parser, single_bytes), stream.expected) << "byte by byte";
  }
}

TEST(Sse, AnEventIsRelayedWhenItsBlankLineArrives) {
  SseParser parser;
  EXPECT_EQ(parser.feed("data: a\n").value(), Messages{});
  EXPECT_EQ(parser.feed("\r").value(), Messages{}) << "a CR may still begin a CR LF blank line";
  EXPECT_EQ(parser.feed("\ndata: b").value(), Messages{"a"});
  EXPECT_EQ(parser.pending_bytes(), 7U);
}

TEST(Sse, EventsOverTheLimitFail) {
  // The limit counts the event's text: neither the line end of its last line
  // nor its blank line.
  constexpr std::size_t kLimit = 16;
  const std::string at_limit = "data: 0123456789";  // 16 bytes
  ASSERT_EQ(at_limit.size(), kLimit);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool fails;
  };
  const Case cases[] = {
      {"at the limit, lf", {at_limit + "\n\n"}, false},
      {"at the limit, crlf", {at_limit + "\r\n\r\n"}, false},
      {"at the limit, open, trailing cr", {at_limit + "\r"}, false},
      {"at the limit, open, undecided line feed", {at_limit + "\r\n", "\r"}, false},
      {"one over, closed", {at_limit + "x\n\n"}, true},
      {"one over, still open", {at_limit, "x"}, true},
      {"second event over", {"data: a\n\n" + at_limit + "xy\n", "\n"}, true},
      {"many small events", {"data: 1\n\ndata: 2\n\ndata: 3\n\n", "data: 4\n\ndata: 5\n\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseParser parser(kLimit);
    bool failed = false;
    for (const auto& chunk : c.chunks) {
      auto messages = parser.feed(chunk);
      if (!messages) {
        EXPECT_EQ(messages.error(), kSseEventTooLarge);
        failed = true;
        break;
      }
    }
    EXPECT_EQ(failed, c.fails);
    if (failed) {
      EXPECT_FALSE(parser.feed("data: later\n\n")) << "a failed parser stays failed";
    }
  }
}

// The events closed before an oversized one arrive whether or not they came
// in the same chunk as it.
TEST(Sse, EventsBeforeAnOversizedOneAreDeliveredInAnyCut) {
  const std::string stream = "data: a\n\ndata: b\n\ndata: " + std::string(64, 'x') + "\n\n";
  for (const std::size_t cut : {std::size_t{0}, std::size_t{9}, std::size_t{18}, stream.size()}) {
    SCOPED_TRACE(cut);
    SseParser parser(16);
    Messages delivered;
    auto first = parser.feed(std::string_view(stream).substr(0, cut), delivered);
    auto second = first ? parser.feed(std::string_view(stream).substr(cut), delivered) : first;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kSseEventTooLarge);
    EXPECT_EQ(delivered, (Messages{"a", "b"}));
  }
}

TEST(Sse, TheDefaultLimitIsFourMebibytes) {
  const std::string payload(kMaxSseEventBytes - 6, 'x');
  SseParser fits;
  auto whole = fits.feed("data: " + payload + "\n\n");
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->size(), 1U);
  EXPECT_EQ((*whole)[0].size(), payload.size());

  // One byte more fails before any blank line arrives, so nothing past the
  // limit is held.
  SseParser over;
  ASSERT_TRUE(over.feed("data: " + payload));
  EXPECT_EQ(over.feed("y").error(), kSseEventTooLarge);
  EXPECT_EQ(over.pending_bytes(), 0U);
}

}  // namespace
}  // namespace melvra::api
