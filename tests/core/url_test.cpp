#include "core/url/url.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace melvra::core::url {
namespace {

// Web-platform-tests cases that fail only because libidn2 applies IDNA2008 on
// top of the UTS #46 mapping, where browsers apply UTS #46 alone.
struct SkippedCase {
  std::string_view input;
  std::string_view base;
  std::string_view reason;
};
constexpr SkippedCase kIdnaSkips[] = {
    {"ftp://%e2%98%83", "about:blank", "U+2603 is valid in UTS #46 but a disallowed symbol in IDNA2008"},
    {"https://%e2%98%83", "about:blank", "U+2603 is valid in UTS #46 but a disallowed symbol in IDNA2008"},
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UrlWpt, EveryCaseOfTheSharedTestData) {
  const std::filesystem::path data_path = MELVRA_URL_TEST_DATA;
  ASSERT_TRUE(std::filesystem::exists(data_path))
      << "The URL test data " << data_path << " is missing: it comes with Debian's librust-url-dev, which "
      << "scripts/install-deps.sh installs.";
  const auto cases = nlohmann::json::parse(read_file(data_path));

  int run = 0;
  int skipped = 0;
  for (const auto& test : cases) {
    if (!test.is_object()) continue;  // comments between the cases
    const std::string input = test.at("input");
    // A null base means the input must be absolute.
    const auto& base_field = test.at("base");
    const std::string base_text = base_field.is_string() ? base_field.get<std::string>() : "";
    const std::string name = "input \"" + input + "\" base \"" + base_text + "\"";

    std::optional<Url> base;
    if (!base_text.empty()) {
      base = parse(base_text);
      ASSERT_TRUE(base) << "base does not parse: " << name;
    }
    const auto url = parse(input, base ? &*base : nullptr);

    const auto skip = std::ranges::find_if(kIdnaSkips, [&](const SkippedCase& s) {
      return s.input == input && s.base == base_text;
    });
    const bool expect_failure = test.value("failure", false);
    if (skip != std::end(kIdnaSkips)) {
      ++skipped;
      // A skipped case that passes by now belongs back in the run.
      EXPECT_TRUE(expect_failure ? url.has_value() : (!url || url->href() != test.value("href", "")))
          << "skipped case passes, take it off the list: " << name;
      continue;
    }
    ++run;
    if (expect_failure) {
      EXPECT_FALSE(url) << name << " parsed as " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << name << " failed to parse";
      continue;
    }
    const std::pair<const char*, std::string> got[] = {
        {"href", url->href()},         {"origin", url->origin()},     {"protocol", url->protocol()},
        {"username", url->username()}, {"password", url->password()}, {"host", url->host()},
        {"hostname", url->hostname()}, {"port", url->port()},         {"pathname", url->pathname()},
        {"search", url->search()},     {"hash", url->hash()},
        {"searchParams", form_urlencoded_serialize(url->query_pairs())},
    };
    for (const auto& [key, value] : got) {
      if (test.contains(key)) {
        EXPECT_EQ(value, test[key].get<std::string>()) << key << " of " << name;
      }
    }
  }
  // A truncated or foreign file must not pass quietly.
  EXPECT_GT(run, 600);
  std::printf("WPT URL cases: %d run, %d skipped\n", run, skipped);
}

TEST(UrlIpv4, NumberFormsAllMeanTheSameAddress) {
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"http://127.0.0.1/", 0x7F000001},
      {"http://2130706433/", 0x7F000001},
      {"http://0x7f.1/", 0x7F000001},
      {"http://0x7F000001/", 0x7F000001},
      {"http://0177.0.0.1/", 0x7F000001},
      {"http://127.1/", 0x7F000001},
      {"http://127.0.1/", 0x7F000001},
      {"http://%30x7f.1/", 0x7F000001},        // percent-decoded first
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.1/", 0x7F000001},  // full-width "127.1"
      {"http://127.0.0.1./", 0x7F000001},      // one trailing dot
      {"http://0x/", 0},
      {"http://192.168.257/", 0xC0A80101},
      {"http://10.0xff.0377.255/", 0x0AFFFFFF},
      {"http://4294967295/", 0xFFFFFFFF},
  };
  for (const auto& [input, address] : cases) {
    const auto url = parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->host_kind(), HostKind::ipv4) << input;
    EXPECT_EQ(url->ipv4(), address) << input;
  }
  EXPECT_EQ(parse("http://0x7f.1/")->hostname(), "127.0.0.1");
}

TEST(UrlIpv4, AHostEndingInANumberMustBeAValidAddress) {
  for (const char* bad : {"http://4294967296/", "http://256.0.0.1/", "http://1.2.3.4.5/", "http://1.2.3.09/",
                          "http://0x100000000/", "http://1..2/", "http://example.1/", "http://example.0x/",
                          "http://99999999999999999999999/"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  // Not ending in a number: a domain. Non-special schemes never read IPv4.
  EXPECT_EQ(parse("http://1.2.3.example/")->host_kind(), HostKind::domain);
  EXPECT_EQ(parse("http://0xg/")->host_kind(), HostKind::domain);
  EXPECT_EQ(parse("sc://127.1/")->host_kind(), HostKind::opaque);
}

TEST(UrlIpv6, ParsesAndSerializesCanonically) {
  const struct {
    std::string_view input;
    std::string_view hostname;
    Ipv6Address pieces;
  } cases[] = {
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]", {0, 0, 0, 0, 0, 0, 0, 1}},
      {"http://[::]/", "[::]", {}},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", {1, 0, 0, 2, 0, 0, 0, 3}},  // longest run
      {"http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]", {1, 0, 0, 2, 0, 0, 3, 4}},  // first of equals
      {"http://[1:0:2:3:4:5:6:7]/", "[1:0:2:3:4:5:6:7]", {1, 0, 2, 3, 4, 5, 6, 7}},  // one zero stays
      {"http://[ABCD:0db8::]/", "[abcd:db8::]", {0xABCD, 0xDB8, 0, 0, 0, 0, 0, 0}},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]", {0, 0, 0, 0, 0, 0xFFFF, 0x7F00, 1}},
      {"http://[fe80::1:2]:8080/", "[fe80::1:2]", {0xFE80, 0, 0, 0, 0, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->host_kind(), HostKind::ipv6) << c.input;
    EXPECT_EQ(url->hostname(), c.hostname) << c.input;
    EXPECT_EQ(url->ipv6(), c.pieces) << c.input;
  }
  for (const char* bad : {"http://[1:::2]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[::1.2.3]/",
                          "http://[::1.2.3.04]/", "http://[12345::]/", "http://[::1/", "http://[1:2]/",
                          "http://[::ffff:1.2.3.256]/", "http://[:1]/", "http://[1:]/"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

TEST(UrlForm, ParsesPairsInOrder) {
  const std::pair<std::string_view, QueryPairs> cases[] = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"q=hello+world%21", {{"q", "hello world!"}}},
      {"&&x&=y&", {{"x", ""}, {"", "y"}}},
      {"a%3Db=c%26d", {{"a=b", "c&d"}}},
      {"k==v", {{"k", "=v"}}},
      {"%2B+=+", {{"+ ", " "}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"utf=%C3%A9%FF", {{"utf", "\xC3\xA9\xEF\xBF\xBD"}}},
      {"", {}},
  };
  for (const auto& [input, pairs] : cases) EXPECT_EQ(form_urlencoded_parse(input), pairs) << input;

  const QueryPairs pairs = {{"a b", "c&d=\xC3\xA9"}, {"~*-._", ""}};
  EXPECT_EQ(form_urlencoded_serialize(pairs), "a+b=c%26d%3D%C3%A9&%7E*-._=");
  EXPECT_EQ(form_urlencoded_parse(form_urlencoded_serialize(pairs)), pairs);
  EXPECT_EQ(parse("https://h/p?x=1&y=a+b#z")->query_pairs(), (QueryPairs{{"x", "1"}, {"y", "a b"}}));
}

TEST(UrlResolve, PlaylistReferencesAgainstTheirPlaylist) {
  const Url base = *parse("https://host/a/b/playlist.m3u8?token=abc");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"segment.ts?x=1", "https://host/a/b/segment.ts?x=1"},
      {"segment.ts", "https://host/a/b/segment.ts"},  // the base's query is not kept
      {"/abs.ts", "https://host/abs.ts"},
      {"//cdn.example/a.ts", "https://cdn.example/a.ts"},
      {"\\\\cdn.example\\a.ts", "https://cdn.example/a.ts"},
      {"../c/seg.ts", "https://host/a/c/seg.ts"},
      {"../../../../x.ts", "https://host/x.ts"},
      {"./%2e/seg.ts", "https://host/a/b/seg.ts"},
      {"%2e%2E/seg.ts", "https://host/a/seg.ts"},
      {"?only=query", "https://host/a/b/playlist.m3u8?only=query"},
      {"#frag", "https://host/a/b/playlist.m3u8?token=abc#frag"},
      {"", "https://host/a/b/playlist.m3u8?token=abc"},
      {"https:seg.ts", "https://host/a/b/seg.ts"},
      {"http:seg.ts", "http://seg.ts/"},
      {"HTTPS://CDN.Example:443/A.ts", "https://cdn.example/A.ts"},
      {"seg 1.ts", "https://host/a/b/seg%201.ts"},
      {"data:text/plain,x", "data:text/plain,x"},
  };
  for (const auto& [input, href] : cases) {
    const auto url = parse(input, &base);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->href(), href) << input;
  }
  EXPECT_EQ(parse("seg.ts", "https://host/p.m3u8")->href(), "https://host/seg.ts");
  EXPECT_FALSE(parse("seg.ts", "not a url"));
  EXPECT_FALSE(parse("seg.ts"));
  EXPECT_FALSE(parse("x", "mailto:someone"));  // an opaque path has nothing to resolve against
}

TEST(UrlComponents, GettersAndWhatTheyAreBuiltFrom) {
  const auto url = parse("HTTPS://us%65r:p@ss@Example.COM:8443/a/./b/../c?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://us%65r:p%40ss@example.com:8443/a/c?x=1#frag");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "us%65r");
  EXPECT_EQ(url->password(), "p%40ss");
  EXPECT_EQ(url->host(), "example.com:8443");
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->host_kind(), HostKind::domain);
  EXPECT_EQ(url->port_number(), 8443);
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(url->origin(), "https://example.com:8443");

  const struct {
    std::string_view input;
    std::optional<std::uint16_t> port_or_default;
    HostKind kind;
    std::string_view origin;
  } cases[] = {
      {"http://h:80/", 80, HostKind::domain, "http://h"},
      {"wss://h/", 443, HostKind::domain, "wss://h"},
      {"ftp://h:2121/", 2121, HostKind::domain, "ftp://h:2121"},
      {"file:///C:/x", std::nullopt, HostKind::empty, "null"},
      {"file://localhost/x", std::nullopt, HostKind::empty, "null"},
      {"sc:///x", std::nullopt, HostKind::empty, "null"},
      {"sc://h:99/", 99, HostKind::opaque, "null"},
      {"mailto:someone", std::nullopt, HostKind::none, "null"},
      {"blob:https://h:8443/uuid", std::nullopt, HostKind::none, "https://h:8443"},
  };
  for (const auto& c : cases) {
    const auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->port_or_default(), c.port_or_default) << c.input;
    EXPECT_EQ(u->host_kind(), c.kind) << c.input;
    EXPECT_EQ(u->origin(), c.origin) << c.input;
  }
  EXPECT_EQ(parse("http://h:80/")->port(), "");
  EXPECT_TRUE(parse("mailto:someone")->has_opaque_path());
}

TEST(UrlInput, InvalidUtf8ReadsAsReplacementCharacters) {
  constexpr std::string_view kFffd = "%EF%BF%BD";
  const std::pair<std::string_view, int> cases[] = {
      {"\xFF", 1},             // never valid
      {"\xC3", 1},             // truncated at the end
      {"\xE0\x80", 2},         // overlong start, then a stray continuation byte
      {"\xED\xA0\x80", 3},     // a surrogate
      {"\xF0\x9F\x98", 1},     // a four-byte sequence cut short
      {"\xF4\x90\x80\x80", 4},  // beyond U+10FFFF
      {"\xC3x", 1},            // the breaking byte is kept
  };
  for (const auto& [bytes, replacements] : cases) {
    const auto url = parse("https://h/" + std::string(bytes));
    ASSERT_TRUE(url);
    std::string expected = "/";
    for (int i = 0; i < replacements; ++i) expected += kFffd;
    if (bytes.ends_with('x')) expected += 'x';
    EXPECT_EQ(url->pathname(), expected);
  }
  EXPECT_FALSE(parse("https://\xFF/"));  // U+FFFD is not allowed in a domain
}

// Every way a text fails to be a URL comes with the parser's own reason.
TEST(UrlParseOrError, SaysWhyATextIsNoUrl) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "relative URL without a base"},
      {"no scheme here", "relative URL without a base"},
      {"//host/path", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://user:pw@/x", "empty host"},
      {"https://:443/x", "empty host"},
      {"https://host:99999/", "invalid port number"},
      {"https://host:12a/", "invalid port number"},
      {"vless://id@h:65536", "invalid port number"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[::g]/", "invalid IPv6 address"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://0x100000000/", "invalid IPv4 address"},
      {"https://exa mple.com/", "invalid domain character"},
      {"https://exa%20mple.com/", "invalid domain character"},
      {"vless://id@a b:80", "invalid domain character"},
      {"https://xn--a.example/", "invalid international domain name"},
      {"file://exa<mple/", "invalid domain character"},
  };
  for (const auto& [input, reason] : cases) {
    const auto parsed = parse_or_error(input);
    ASSERT_FALSE(parsed) << input << " parsed as " << parsed->href();
    EXPECT_EQ(parsed.error(), reason) << input;
    EXPECT_FALSE(parse(input)) << input;
  }
  const Url base = *parse("mailto:someone");
  const auto relative = parse_or_error("x", &base);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "relative URL with a cannot-be-a-base base");
  EXPECT_EQ(parse_or_error("https://example.com:443/a")->href(), "https://example.com/a");
}

TEST(UrlForLog, ShowsSchemeHostPortAndPathOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:password@example.com:8443/a/b?token=secret#frag", "https://example.com:8443/a/b?\u2026#\u2026"},
      {"https://example.com/", "https://example.com/"},
      {"melvra://OAuth/vk#access_token=abc", "melvra://OAuth/vk#\u2026"},
      {"melvra://oauth?code=abc", "melvra://oauth?\u2026"},
      {"melvra://s/melvra://oauth/x#access_token=abc", "melvra://s/melvra://oauth/x#\u2026"},
      {"socks5://name:pass@127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"https://example.com/?", "https://example.com/?\u2026"},
      {"web+x:/.//p?q", "web+x:/.//p?\u2026"},
      {"https://CDN.example:443", "https://cdn.example/"},
      {"http://[::1]:8080/x?y#z", "http://[::1]:8080/x?\u2026#\u2026"},
      {"file:///etc/passwd#x", "file:///etc/passwd#\u2026"},
      {"mailto:someone@example.com?subject=x", "mailto:someone@example.com?\u2026"},
      {"not a url", "<invalid URL>"},
      {"http://", "<invalid URL>"},
      {"", "<invalid URL>"},
  };
  for (const auto& [input, shown] : cases) EXPECT_EQ(for_log(input), shown) << input;
}
}  // namespace
}  // namespace melvra::core::url
