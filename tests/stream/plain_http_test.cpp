// The plain reader's head and chunk parsing, on texts as origins send them.
#include "stream/plain_http.h"

#include <gtest/gtest.h>

namespace melvra::stream {
namespace {

using State = HeadParse::State;
using Framing = PlainHead::Framing;

// HTTP/1.1 keeps the connection unless Connection lists close, in whatever case; HTTP/1.0 needs
// keep-alive said outright. A body that ends with the connection rules out reuse, and a 304 has no
// body even with Content-Length: 9.
TEST(PlainHead, FramingAndKeepAliveOrHandedOver) {
  struct Case {
    std::string_view text;
    State state;
    // Defaults for the rows that give only a state; the loop compares these two fields just for
    // complete heads.
    Framing framing = Framing::close;
    bool keep_alive = false;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", State::complete, Framing::length, true},
      {"HTTP/1.1 206 Partial Content\r\ntransfer-encoding: Chunked\r\n\r\n", State::complete, Framing::chunked, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive, Close\r\n\r\n", State::complete, Framing::length, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", State::complete, Framing::length, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n", State::complete, Framing::length, true},
      {"HTTP/1.1 200 OK\r\n\r\n", State::complete, Framing::close, false},
      {"HTTP/1.1 200\r\nServer:\r\n\r\n", State::complete, Framing::close, false},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", State::complete, Framing::none, true},
      {"HTTP/1.1 200 OK\r\nContent-Len", State::incomplete},
      // Left to the usual client.
      {"HTTP/2 200 OK\r\n\r\n", State::unusual},
      {"HTTP/1.1 100 Continue\r\n\r\n", State::unusual},
      {"HTTP/1.1 2x0 OK\r\n\r\n", State::unusual},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", State::unusual},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", State::unusual},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", State::unusual},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", State::unusual},
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\n folded\r\n\r\n", State::unusual},
      {"HTTP/1.1 200 OK\r\nBad Name: 1\r\n\r\n", State::unusual},
      {"HTTP/1.1 200 OK\nContent-Length: 5\n\n", State::unusual},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\n", State::unusual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_plain_head(c.text);
    EXPECT_EQ(parsed.state, c.state);
    if (parsed.state != State::complete) continue;
    EXPECT_EQ(parsed.head.framing, c.framing);
    EXPECT_EQ(parsed.head.keep_alive, c.keep_alive);
    // The size counts the head with its blank line, so what follows it is the start of the body:
    // "hello" in the first row, nothing in the others.
    EXPECT_EQ(c.text.substr(parsed.size), c.text.ends_with("hello") ? "hello" : "");
  }
  // The fields as they came, and a head past the limit handed over.
  const auto parsed = parse_plain_head("HTTP/1.1 200 OK\r\nContent-Type:  audio/mpeg \r\nX-Empty:\r\n\r\n");
  // Names keep their case, blanks around a value go, and a field without a value stays as an empty
  // string.
  EXPECT_EQ(parsed.head.headers, (net::Headers{{"Content-Type", "audio/mpeg"}, {"X-Empty", ""}}));
  // The filler alone is as long as the limit, so this head is over it although it is well formed
  // and ends properly. Cut to one byte below the limit it has no end yet, and the parser still
  // asks for more.
  const std::string huge = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kMaxPlainHead, 'a') + "\r\n\r\n";
  EXPECT_EQ(parse_plain_head(huge).state, State::unusual);
  EXPECT_EQ(parse_plain_head(std::string_view(huge).substr(0, kMaxPlainHead - 1)).state, State::incomplete);
}

// The same payload however the reads cut the body; a malformed frame fails.
TEST(PlainChunks, DecodedAcrossAnyCutAndRefusedWhenMalformed) {
  // Chunks of 5 and of hexadecimal A, that is 10, bytes make 15 bytes of payload. The extension
  // after the semicolon and the trailer field must not show up in it.
  const std::string body = "5\r\nhello\r\nA;ext=1\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n";
  // Both ends are included, so one piece is empty at the first and last cut. Those between fall
  // inside size lines, CRLF pairs, data and the trailer, which the decoder has to remember from
  // one call to the next.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    ChunkDecoder decoder;
    std::string payload;
    for (const auto& piece : {body.substr(0, cut), body.substr(cut)}) {
      // The decoder works in place: it moves the payload to the front of the buffer and returns
      // its length, so it needs a copy it may write to.
      std::string bytes = piece;
      payload.append(bytes.data(), decoder.decode(bytes.data(), bytes.size()));
      ASSERT_FALSE(decoder.error()) << cut;
    }
    EXPECT_EQ(payload, "hello0123456789") << cut;
    EXPECT_TRUE(decoder.done()) << cut;
    EXPECT_FALSE(decoder.surplus());
  }
  // What came before the break is kept.
  for (const std::string_view bad : {"zz\r\n", "2\r\nhelloXX", "\r\n", "1234567890123456\r\n", "5\nhello"}) {
    ChunkDecoder decoder;
    std::string bytes(bad);
    const std::size_t decoded = decoder.decode(bytes.data(), bytes.size());
    EXPECT_TRUE(decoder.error()) << bad;
    // In "2\r\nhelloXX" the two bytes "he" are decoded before "ll" turns up where the CRLF
    // belongs. The other inputs break in the size line and yield nothing.
    EXPECT_EQ(bytes.substr(0, decoded), bad.starts_with("2") ? "he" : "") << bad;
  }
  // Bytes behind the end of the body are no error and no payload: the count is 0, and surplus()
  // reports that something followed.
  ChunkDecoder decoder;
  std::string after_end = "0\r\n\r\nHTTP/1.1";
  EXPECT_EQ(decoder.decode(after_end.data(), after_end.size()), 0U);
  EXPECT_TRUE(decoder.done() && decoder.surplus());
}

}  // namespace
}  // namespace melvra::stream
