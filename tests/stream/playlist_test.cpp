// HLS playlists pointed back at the stream proxy: the URL component encoding,
// the playlist kinds of HLS (media, encrypted, multivariant with renditions,
// I-frame streams) and the line and reference rules.
#include "stream/playlist.h"

#include <gtest/gtest.h>

#include <string>

#include "core/url/url.h"

namespace melvra::stream {
namespace {

// The proxy URL prefix for port 4000.
const std::string P = "http://127.0.0.1:4000/stream?url=";

// The end goes after the last line too, which is why the tests cut one character off a joined text
// to get the expected output.
std::string join(std::initializer_list<std::string> lines, std::string_view end = "\n") {
  std::string out;
  for (const auto& line : lines) out.append(line).append(end);
  return out;
}

TEST(EncodeUrlComponent, KeepsOnlyUnreservedBytes) {
  // The row with control bytes gives its length of 3, because a string built from the bare literal
  // would stop at the leading NUL and be empty.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {" ", "%20"},
      {":/?#[]@!$&'()*+,;=%", "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\0\x1F\x7F", 3), "%00%1F%7F"},
      {"\xC3\xBC\xE2\x82\xAC\xFF", "%C3%BC%E2%82%AC%FF"},  // UTF-8 bytes, upper-case hex
      {"https://h.example/a b.ts?x=1&y=2", "https%3A%2F%2Fh.example%2Fa%20b.ts%3Fx%3D1%26y%3D2"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(encode_url_component(text), encoded) << text;
}

// Covers each form a reference can take against a base in /live/audio/. A bare name stays in that
// directory, "../shared/" climbs to /live/shared/, a leading slash starts at the host's root, and
// a leading "//" takes only the https scheme from the base.
TEST(RewritePlaylist, MediaPlaylistWithRelativeAndAbsoluteSegments) {
  // Kept as a list rather than a joined text, so that the same lines can be joined with LF and
  // with CRLF below.
  const std::initializer_list<std::string> input = {
      "#EXTM3U",
      "#EXT-X-VERSION:7",
      "#EXT-X-TARGETDURATION:10",
      "#EXT-X-MEDIA-SEQUENCE:0",
      "#EXT-X-PLAYLIST-TYPE:VOD",
      R"(#EXT-X-MAP:URI="init.mp4",BYTERANGE="720@0")",
      "#EXTINF:9.009,",
      "part-0001.m4s",
      "#EXTINF:9.009,",
      "../shared/part-0002.m4s?range=2&sig=a=b",
      "#EXTINF:3.003,",
      "/root/part-0003.m4s",
      "#EXTINF:3.003,",
      "//mirror.example.org/part-0004.m4s",
      "#EXTINF:3.003,",
      "https://mirror.example.org/part-0005.m4s",
      "#EXT-X-ENDLIST",
  };
  const std::string expected = join({
      "#EXTM3U",
      "#EXT-X-VERSION:7",
      "#EXT-X-TARGETDURATION:10",
      "#EXT-X-MEDIA-SEQUENCE:0",
      "#EXT-X-PLAYLIST-TYPE:VOD",
      "#EXT-X-MAP:URI=\"" + P + "https%3A%2F%2Fcdn.example.net%2Flive%2Faudio%2Finit.mp4\",BYTERANGE=\"720@0\"",
      "#EXTINF:9.009,",
      P + "https%3A%2F%2Fcdn.example.net%2Flive%2Faudio%2Fpart-0001.m4s",
      "#EXTINF:9.009,",
      // The target's own query does not carry over; the segment's is encoded.
      P + "https%3A%2F%2Fcdn.example.net%2Flive%2Fshared%2Fpart-0002.m4s%3Frange%3D2%26sig%3Da%3Db",
      "#EXTINF:3.003,",
      P + "https%3A%2F%2Fcdn.example.net%2Froot%2Fpart-0003.m4s",
      "#EXTINF:3.003,",
      P + "https%3A%2F%2Fmirror.example.org%2Fpart-0004.m4s",
      "#EXTINF:3.003,",
      P + "https%3A%2F%2Fmirror.example.org%2Fpart-0005.m4s",
      "#EXT-X-ENDLIST",
  });
  // The query must play no part in resolving: no expected URL contains token=abc.
  const std::string target = "https://cdn.example.net/live/audio/index.m3u8?token=abc";
  // No newline after the last line, whatever the upstream line ends were.
  const std::string want = expected.substr(0, expected.size() - 1);
  EXPECT_EQ(rewrite_playlist(join(input), target, 4000), want);
  EXPECT_EQ(rewrite_playlist(join(input, "\r\n"), target, 4000), want);
  // The third form of the input lacks the newline after its last line, and the result must be the
  // same as with it.
  const std::string unterminated = join(input);
  EXPECT_EQ(rewrite_playlist(unterminated.substr(0, unterminated.size() - 1), target, 4000), want);
}

// Key tags carry their URI as an attribute and segments as a line of their own, and both are
// resolved against the same base. The IV, KEYFORMAT and the rest of the tag come out byte for
// byte, and METHOD=NONE, having no URI, passes unchanged.
TEST(RewritePlaylist, EncryptedPlaylistRewritesOnlyTheKeyUri) {
  const std::string input = join({
      "#EXTM3U",
      "#EXT-X-VERSION:3",
      "#EXT-X-MEDIA-SEQUENCE:7794",
      "#EXT-X-TARGETDURATION:15",
      "",
      R"(#EXT-X-KEY:METHOD=AES-128,URI="https://keys.example.net/key?r=52",IV=0x9c7db8778570d05c3177c349fd9236aa)",
      "",
      "#EXTINF:2.833,",
      "http://media.example.net/radio/chunk52a.ts",
      "#EXTINF:15.0,",
      "chunk52b.ts",
      "",
      R"(#EXT-X-KEY:METHOD=AES-128,URI="key.php?r=53",KEYFORMAT="identity",KEYFORMATVERSIONS="1")",
      "",
      "#EXTINF:15.0,",
      "chunk53a.ts",
      "#EXT-X-KEY:METHOD=NONE",
      "#EXTINF:15.0,",
      "chunk54a.ts",
  });
  // The absolute segment 52a keeps its http scheme, while its relative neighbour 52b gets https
  // from the playlist's address. Blank lines stay where they were.
  const std::string expected = join({
      "#EXTM3U",
      "#EXT-X-VERSION:3",
      "#EXT-X-MEDIA-SEQUENCE:7794",
      "#EXT-X-TARGETDURATION:15",
      "",
      "#EXT-X-KEY:METHOD=AES-128,URI=\"" + P +
          "https%3A%2F%2Fkeys.example.net%2Fkey%3Fr%3D52\",IV=0x9c7db8778570d05c3177c349fd9236aa",
      "",
      "#EXTINF:2.833,",
      P + "http%3A%2F%2Fmedia.example.net%2Fradio%2Fchunk52a.ts",
      "#EXTINF:15.0,",
      P + "https%3A%2F%2Fmedia.example.net%2Fradio%2Fchunk52b.ts",
      "",
      "#EXT-X-KEY:METHOD=AES-128,URI=\"" + P +
          "https%3A%2F%2Fmedia.example.net%2Fradio%2Fkey.php%3Fr%3D53\",KEYFORMAT=\"identity\",KEYFORMATVERSIONS=\"1\"",
      "",
      "#EXTINF:15.0,",
      P + "https%3A%2F%2Fmedia.example.net%2Fradio%2Fchunk53a.ts",
      "#EXT-X-KEY:METHOD=NONE",
      "#EXTINF:15.0,",
      P + "https%3A%2F%2Fmedia.example.net%2Fradio%2Fchunk54a.ts",
  });
  EXPECT_EQ(rewrite_playlist(input, "https://media.example.net/radio/prog_index.m3u8", 4000),
            expected.substr(0, expected.size() - 1));
}

// Here the rewritten references are playlists themselves. They must lead through the proxy as
// well, or a player would fetch the variant, and then its segments, past it.
TEST(RewritePlaylist, MultivariantPlaylistWithAudioRenditions) {
  const std::string input = join({
      "#EXTM3U",
      "#EXT-X-INDEPENDENT-SEGMENTS",
      R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aac",LANGUAGE="en",NAME="English",DEFAULT=YES,AUTOSELECT=YES,URI="audio/en/index.m3u8")",
      R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aac",LANGUAGE="de",NAME="Deutsch",DEFAULT=NO,AUTOSELECT=YES,URI="audio/de/index.m3u8")",
      R"(#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID="cc",NAME="English",INSTREAM-ID="CC1")",
      R"(#EXT-X-STREAM-INF:BANDWIDTH=1280000,AVERAGE-BANDWIDTH=1000000,CODECS="mp4a.40.2,avc1.4d401e",AUDIO="aac")",
      "low/index.m3u8",
      R"(#EXT-X-STREAM-INF:BANDWIDTH=65000,CODECS="mp4a.40.5",AUDIO="aac")",
      "https://cdn.example.net/shows/42/audio-only.m3u8",
  });
  // The quoted CODECS value contains a comma, and the group and name attributes are quoted too;
  // none of that may disturb the search for the URI. The closed-captions tag has no URI and stays
  // as it is.
  const std::string expected = join({
      "#EXTM3U",
      "#EXT-X-INDEPENDENT-SEGMENTS",
      R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aac",LANGUAGE="en",NAME="English",DEFAULT=YES,AUTOSELECT=YES,URI=")" + P +
          "https%3A%2F%2Fcdn.example.net%2Fshows%2F42%2Faudio%2Fen%2Findex.m3u8\"",
      R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aac",LANGUAGE="de",NAME="Deutsch",DEFAULT=NO,AUTOSELECT=YES,URI=")" + P +
          "https%3A%2F%2Fcdn.example.net%2Fshows%2F42%2Faudio%2Fde%2Findex.m3u8\"",
      R"(#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID="cc",NAME="English",INSTREAM-ID="CC1")",
      R"(#EXT-X-STREAM-INF:BANDWIDTH=1280000,AVERAGE-BANDWIDTH=1000000,CODECS="mp4a.40.2,avc1.4d401e",AUDIO="aac")",
      P + "https%3A%2F%2Fcdn.example.net%2Fshows%2F42%2Flow%2Findex.m3u8",
      R"(#EXT-X-STREAM-INF:BANDWIDTH=65000,CODECS="mp4a.40.5",AUDIO="aac")",
      P + "https%3A%2F%2Fcdn.example.net%2Fshows%2F42%2Faudio-only.m3u8",
  });
  // The last path segment of the base is replaced, so "low/index.m3u8" becomes
  // /shows/42/low/index.m3u8.
  EXPECT_EQ(rewrite_playlist(input, "https://cdn.example.net/shows/42/master.m3u8", 4000),
            expected.substr(0, expected.size() - 1));
}

// An ordinary stream tag has its URI on the next line, an I-frame stream tag has it in an
// attribute and no line after it. The two kinds alternate here, so that neither way of finding the
// URI throws off the other.
TEST(RewritePlaylist, IFrameStreamsOfAMultivariantPlaylist) {
  const std::string input = join({
      "#EXTM3U",
      "#EXT-X-STREAM-INF:BANDWIDTH=1280000",
      "low/av.m3u8",
      R"(#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=86000,URI="low/iframe.m3u8")",
      "#EXT-X-STREAM-INF:BANDWIDTH=2560000",
      "mid/av.m3u8",
      R"(#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=150000,URI="mid/iframe.m3u8")",
      R"(#EXT-X-STREAM-INF:BANDWIDTH=65000,CODECS="mp4a.40.5")",
      "audio-only.m3u8",
  });
  const std::string expected = join({
      "#EXTM3U",
      "#EXT-X-STREAM-INF:BANDWIDTH=1280000",
      P + "http%3A%2F%2Fvod.example.com%2Fmovie%2Flow%2Fav.m3u8",
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=86000,URI=\"" + P + "http%3A%2F%2Fvod.example.com%2Fmovie%2Flow%2Fiframe.m3u8\"",
      "#EXT-X-STREAM-INF:BANDWIDTH=2560000",
      P + "http%3A%2F%2Fvod.example.com%2Fmovie%2Fmid%2Fav.m3u8",
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=150000,URI=\"" + P + "http%3A%2F%2Fvod.example.com%2Fmovie%2Fmid%2Fiframe.m3u8\"",
      R"(#EXT-X-STREAM-INF:BANDWIDTH=65000,CODECS="mp4a.40.5")",
      P + "http%3A%2F%2Fvod.example.com%2Fmovie%2Faudio-only.m3u8",
  });
  // With an http base the resolved addresses stay http; nothing is raised to https.
  EXPECT_EQ(rewrite_playlist(input, "http://vod.example.com/movie/master.m3u8", 4000),
            expected.substr(0, expected.size() - 1));
}

// One rule to a row, all against the same base. The proxied URL is the component-encoded form of
// the reference, and what differs between rows is whether the reference is first resolved, passed
// as written or left alone.
TEST(RewritePlaylist, LineAndReferenceRules) {
  const std::string base = "https://h.example/dir/list.m3u8";
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
  };
  // Encoding can happen twice. The URL parser turns the two bytes of a relative "ü" into %C3%BC,
  // and the component encoding then turns each percent sign into %25, giving %25C3%25BC. An
  // absolute http or https URI skips the parser, so there the same letter is encoded once. A
  // broken byte becomes U+FFFD before either step, hence %25EF%25BF%25BD for a lone FF.
  const Case cases[] = {
      {"only the first URI attribute", R"(#EXT-X-FOO:URI="a.ts",OTHER-URI="b.ts")",
       "#EXT-X-FOO:URI=\"" + P + "https%3A%2F%2Fh.example%2Fdir%2Fa.ts\",OTHER-URI=\"b.ts\""},
      {"white space around a URI line is dropped", " \tseg.ts \t", P + "https%3A%2F%2Fh.example%2Fdir%2Fseg.ts"},
      {"Unicode white space too", "\xC2\xA0seg.ts\xE3\x80\x80", P + "https%3A%2F%2Fh.example%2Fdir%2Fseg.ts"},
      {"a white-space line stays", "  \t ", "  \t "},
      {"an indented tag keeps its indent", R"(  #EXT-X-KEY:METHOD=AES-128,URI="k.bin")",
       "  #EXT-X-KEY:METHOD=AES-128,URI=\"" + P + "https%3A%2F%2Fh.example%2Fdir%2Fk.bin\""},
      {"no closing quote", R"(#EXT-X-KEY:METHOD=AES-128,URI="k.bin)", R"(#EXT-X-KEY:METHOD=AES-128,URI="k.bin)"},
      {"the attribute name is case-sensitive", R"(#EXT-X-KEY:uri="k.bin")", R"(#EXT-X-KEY:uri="k.bin")"},
      {"an unquoted attribute stays", "#EXT-X-KEY:URI=k.bin", "#EXT-X-KEY:URI=k.bin"},
      {"a comment stays", "# seg.ts", "# seg.ts"},
      {"an absolute http URI is passed as written", "http://Example.COM/a b.ts",
       P + "http%3A%2F%2FExample.COM%2Fa%20b.ts"},
      {"an upper-case scheme is resolved, so normalised", "HTTP://Example.COM/a.ts",
       P + "http%3A%2F%2Fexample.com%2Fa.ts"},
      {"an unresolvable reference is passed as written", "//bad host/x", P + "%2F%2Fbad%20host%2Fx"},
      {"non-ASCII as UTF-8 bytes", "https://h.example/\xC3\xBC.ts", P + "https%3A%2F%2Fh.example%2F%C3%BC.ts"},
      {"a resolved path is percent-encoded once more", "\xC3\xBC.ts",
       P + "https%3A%2F%2Fh.example%2Fdir%2F%25C3%25BC.ts"},
      {"one U+FFFD for a broken sequence", "#EXTINF:5,\xE2\x82 live", "#EXTINF:5,\xEF\xBF\xBD live"},
      {"invalid bytes in a URI", "seg\xFF.ts", P + "https%3A%2F%2Fh.example%2Fdir%2Fseg%25EF%25BF%25BD.ts"},
      {"an error page is rewritten like a playlist", "<h1>Not Found</h1>\n#x",
       P + "https%3A%2F%2Fh.example%2Fdir%2F%253Ch1%253ENot%2520Found%253C%2Fh1%253E\n#x"},
      // Line ends.
      {"empty", "", ""},
      {"one empty line", "\n", ""},
      {"blank lines are kept", "#EXTM3U\n\n\n#EXT-X-ENDLIST\n", "#EXTM3U\n\n\n#EXT-X-ENDLIST"},
      {"CRLF becomes LF", "#EXTM3U\r\n#EXT-X-ENDLIST\r\n", "#EXTM3U\n#EXT-X-ENDLIST"},
      {"only one CR before LF goes", "#EXTM3U\r\r\n", "#EXTM3U\r"},
      {"a CR without LF ends no line", "#A\r#B\n", "#A\r#B"},
      {"a last CR without LF stays", "#EXTM3U\r", "#EXTM3U\r"},
  };
  // The expected texts carry no final newline, even where the input ends in one; the label names
  // the row that failed.
  for (const auto& c : cases) EXPECT_EQ(rewrite_playlist(c.input, base, 4000), c.expected) << c.what;
}

// Plain file names take a shorter way than other references; wherever they
// land, the result is the URL parser's.
TEST(RewritePlaylist, NamesResolveAsTheUrlParserResolvesThem) {
  // Bases that would trip a simple cut at the last slash: one in the query, one in the fragment,
  // no path at all, and dot segments still to be collapsed. User info, a port, upper-case letters
  // in the host and an IPv6 address must come out as the parser writes them.
  const char* bases[] = {"https://h.example/dir/list.m3u8?token=a/b#frag", "http://user:pw@H.example:8080/a%20b/c/",
                         "https://h.example", "http://h.example/list.m3u8#x/y", "http://[::1]:81/x/y",
                         "https://h.example/dir/..//list"};
  // Some of these look like file names but are not: "." and ".." are directory steps, "x?y" and
  // "x#y" carry a query and a fragment, and "C:x" starts with what reads as a scheme. "..." and
  // "a.b." are names despite their dots.
  const char* references[] = {"seg-01_a~b.ts", "seg.ts", ".", "..", "...", "a.b.", "x?y", "x#y", "%41.ts",
                              "a/b.ts", "C:x", "A~"};
  for (const char* base : bases) {
    // Parsed once for each base and held here, since the parser is handed a pointer to it for
    // every reference. A base that does not parse ends the test, as there would be nothing to
    // compare with.
    const auto parsed_base = core::url::parse(base);
    ASSERT_TRUE(parsed_base) << base;
    for (const char* reference : references) {
      const auto resolved = core::url::parse(reference, &*parsed_base);
      ASSERT_TRUE(resolved) << base << " " << reference;
      // The expected value is computed with the parser instead of written out, so a new base or
      // reference needs no further entry. It must go through the component encoding, as the
      // rewritten line does.
      EXPECT_EQ(rewrite_playlist(reference, base, 4000), P + encode_url_component(resolved->href()))
          << base << " " << reference;
    }
  }
}

// With no base to resolve against, the references are only encoded: "../x.ts?a=1" keeps its dots
// and becomes "..%2Fx.ts%3Fa%3D1". The URI in the tag is treated like the lines.
TEST(RewritePlaylist, WithoutABaseReferencesAreUsedAsWritten) {
  EXPECT_EQ(rewrite_playlist("seg.ts\n../x.ts?a=1\n#EXT-X-MAP:URI=\"init.mp4\"", "not a url", 4000),
            P + "seg.ts\n" + P + "..%2Fx.ts%3Fa%3D1\n#EXT-X-MAP:URI=\"" + P + "init.mp4\"");
}

// The prefix is spelled out because the shared one is fixed to port 4000. 65535 is the highest
// port there is, and it has to appear both in the line and in the attribute.
TEST(RewritePlaylist, ThePortGoesIntoEveryProxyUrl) {
  EXPECT_EQ(rewrite_playlist("a.ts\n#EXT-X-MAP:URI=\"i.mp4\"", "https://h.example/", 65535),
            "http://127.0.0.1:65535/stream?url=https%3A%2F%2Fh.example%2Fa.ts\n"
            "#EXT-X-MAP:URI=\"http://127.0.0.1:65535/stream?url=https%3A%2F%2Fh.example%2Fi.mp4\"");
}

}  // namespace
}  // namespace melvra::stream
