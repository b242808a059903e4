// Proxy texts, the proxy environment, request checks and error texts.
#include <gtest/gtest.h>

#include <map>

#include "net/error.h"
#include "net/proxy.h"
#include "net/request.h"

namespace melvra::net {
namespace {

TEST(ProxyUrl, NormalisesSchemeAndDefaultPort) {
  struct Case {
    const char* text;
    const char* url;
    const char* scheme;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080", "http", 8080},  // host:port without a scheme
      {"proxy.example", "http://proxy.example:80", "http", 80},
      {"http://proxy.example", "http://proxy.example:80", "http", 80},  // libcurl alone would use 1080
      {"https://proxy.example", "https://proxy.example:443", "https", 443},
      {"socks5h://proxy.example", "socks5h://proxy.example:1080", "socks5h", 1080},
      {"socks4://p", "socks4://p:1080", "socks4", 1080},
      {"socks4a://p", "socks4a://p:1080", "socks4a", 1080},
      {"SOCKS5://Proxy.Example:9050/ignored/path", "socks5://proxy.example:9050", "socks5", 9050},
      {"http://user:pa%40ss@p:3128", "http://user:pa%40ss@p:3128", "http", 3128},
      {"[::1]:3128", "http://[::1]:3128", "http", 3128},
      {"  http://p:1  ", "http://p:1", "http", 1},
  };
  for (const auto& c : cases) {
    auto parsed = parse_proxy_url(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->url, c.url) << c.text;
    EXPECT_EQ(parsed->scheme, c.scheme) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

TEST(ProxyUrl, RefusesUnusableTexts) {
  for (const char* text : {"", "ftp://p", "http://", "http://:80", "http://p:0", "http://p:65536", "http://p:8o",
                           "http://[::1", "http://a b:80",
                           // Brackets and colons belong to an IPv6 address in brackets only.
                           "s[::1]:1080", "a:b:80", "http://x]:80", "http://[a]b]:1", "http://[[::1]]:1"}) {
    EXPECT_FALSE(parse_proxy_url(text)) << text;
  }
}

TEST(ProxyUrl, LogFormHidesCredentials) {
  auto parsed = parse_proxy_url("socks5://alice:secret@10.0.0.1");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->for_log(), "socks5://10.0.0.1:1080");
  EXPECT_TRUE(parsed->resolves_locally());
  EXPECT_FALSE(parse_proxy_url("socks5h://p")->resolves_locally());
  EXPECT_EQ(parse_proxy_url("[::1]:1")->for_log(), "http://[::1]:1");
}

// What the user types, read as the URL parser reads it; the result reads
// back the same through the client's own reader.
TEST(UserProxyUrl, UserTextsBecomeUsableProxies) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"proxy.example", "http://proxy.example:80"},
      {"user:pw@proxy.example:3128", "http://user:pw@proxy.example:3128"},
      {"http://proxy.example", "http://proxy.example:80"},
      {"https://proxy.example", "https://proxy.example:443"},
      {"socks5h://proxy.example", "socks5h://proxy.example:1080"},
      {"socks4://10.0.0.1", "socks4://10.0.0.1:1080"},
      {"socks5://[::1]:9050", "socks5://[::1]:9050"},
      {"SOCKS5://Proxy.Example:1081/path?q", "socks5://proxy.example:1081"},
      {"socks5://user:pa:ss@10.0.0.1:1080/x?y", "socks5://user:pa%3Ass@10.0.0.1:1080"},
      {"http://us@er:p@ss@proxy.example:8080#frag", "http://us%40er:p%40ss@proxy.example:8080"},
      {" http://0x7f.1:8080", "http://127.0.0.1:8080"},
      {"ftp://proxy.example:21", std::nullopt},
      // No URL with a host: read after "http://", "socks5:" is a host with an empty port.
      {"socks5://", "http://socks5:80"},
      {"http://proxy.example:0", std::nullopt},
      {"a b:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, url] : cases) {
    const auto parsed = parse_user_proxy_url(text);
    EXPECT_EQ(parsed ? std::optional(parsed->url) : std::nullopt, url) << text;
    if (parsed) {
      EXPECT_EQ(parse_proxy_url(parsed->url), *parsed) << text;
    }
  }
}

std::map<std::string, std::string> g_env;
std::string fake_getenv(const char* name) {
  auto found = g_env.find(name);
  return found == g_env.end() ? std::string() : found->second;
}

TEST(ProxyEnvironment, PicksByTargetSchemeAndHonoursNoProxy) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    const char* proxy;  // nullptr: direct
  };
  const Case cases[] = {
      {{{"http_proxy", "h:1"}}, "http", "example.com", "http://h:1"},
      {{{"http_proxy", "h:1"}}, "https", "example.com", nullptr},
      {{{"HTTPS_PROXY", "socks5h://s"}}, "https", "example.com", "socks5h://s:1080"},
      {{{"all_proxy", "a:2"}, {"http_proxy", "h:1"}}, "https", "example.com", "http://a:2"},
      {{{"all_proxy", "a:2"}, {"http_proxy", "h:1"}}, "http", "example.com", "http://h:1"},
      {{{"http_proxy", "low:1"}, {"HTTP_PROXY", "up:2"}}, "http", "x", "http://low:1"},
      {{{"HTTP_PROXY", "up:2"}}, "http", "x", "http://up:2"},
      // A CGI caller controls HTTP_PROXY through the "Proxy:" header.
      {{{"HTTP_PROXY", "up:2"}, {"REQUEST_METHOD", "GET"}}, "http", "x", nullptr},
      {{{"http_proxy", "h:1"}, {"no_proxy", "example.com, .test"}}, "http", "example.com", nullptr},
      {{{"http_proxy", "h:1"}, {"no_proxy", "example.com"}}, "http", "API.Example.com", nullptr},
      {{{"http_proxy", "h:1"}, {"no_proxy", "example.com"}}, "http", "notexample.com", "http://h:1"},
      {{{"http_proxy", "h:1"}, {"no_proxy", ".test"}}, "http", "api.melvra.test", nullptr},
      {{{"http_proxy", "h:1"}, {"NO_PROXY", "*"}}, "http", "anything", nullptr},
      {{{"http_proxy", "h:1"}, {"no_proxy", "::1,127.0.0.1"}}, "http", "[::1]", nullptr},
      {{{"http_proxy", "ftp://bad"}}, "http", "x", nullptr},  // unusable counts as unset
  };
  for (const auto& c : cases) {
    g_env = c.env;
    const auto env = ProxyEnvironment::from(&fake_getenv);
    const ProxyUrl* proxy = env.proxy_for(c.scheme, c.host);
    if (c.proxy == nullptr) {
      EXPECT_EQ(proxy, nullptr) << c.scheme << " " << c.host << " got " << proxy->url;
    } else {
      ASSERT_NE(proxy, nullptr) << c.scheme << " " << c.host;
      EXPECT_EQ(proxy->url, c.proxy) << c.scheme << " " << c.host;
    }
  }
  g_env.clear();
}

TEST(Request, BuilderChecksRefuseBadMethodsAndHeaders) {
  struct Case {
    std::string method;
    Headers headers;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"GET", {{"X-A", "1"}, {"X-Empty", ""}, {"X-Tab", "a\tb"}, {"X-Utf8", "\xc3\xa9"}}, nullptr},
      {"PROPFIND", {}, nullptr},
      {"patch", {}, nullptr},  // methods are case-sensitive tokens
      {"GE T", {}, "builder error: invalid HTTP method"},
      {"", {}, "builder error: invalid HTTP method"},
      {"GET\r\n", {}, "builder error: invalid HTTP method"},
      {"(GET)", {}, "builder error: invalid HTTP method"},
      {"GET", {{"X-A", "1\r\nX-Injected: 1"}}, "builder error: invalid HTTP header value"},
      {"GET", {{"X-A", "1\nX"}}, "builder error: invalid HTTP header value"},
      {"GET", {{"X-A", std::string("a\0b", 3)}}, "builder error: invalid HTTP header value"},
      {"GET", {{"X-A", "a\x7f"}}, "builder error: invalid HTTP header value"},
      {"GET", {{"X-A\r\nX-B", "1"}}, "builder error: invalid HTTP header name"},
      {"GET", {{std::string("X\0A", 3), "1"}}, "builder error: invalid HTTP header name"},
      {"GET", {{"", "1"}}, "builder error: invalid HTTP header name"},
      {"GET", {{"X A", "1"}}, "builder error: invalid HTTP header name"},
  };
  for (const auto& c : cases) {
    Request request{.method = c.method, .url = "http://h/", .headers = c.headers};
    const auto error = validate_request(request);
    if (c.error == nullptr) {
      EXPECT_FALSE(error) << c.method << ": " << error->text();
    } else {
      ASSERT_TRUE(error) << c.method;
      EXPECT_TRUE(error->is_builder());
      EXPECT_EQ(error->text(), c.error);
    }
  }
}

// Every byte on its own, in a name and in a value: a token takes letters,
// digits and !#$%&'*+-.^_`|~ only; a value takes all but NUL..US (tab aside)
// and DEL, bytes of 0x80 and above included.
TEST(Request, EachByteIsAcceptedInNamesAndValuesExactlyAsAllowed) {
  const std::string_view token_marks = "!#$%&'*+-.^_`|~";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
    const bool token = alnum || token_marks.find(c) != std::string_view::npos;
    const bool value = !((byte < 0x20 && byte != '\t') || byte == 0x7f);
    EXPECT_EQ(is_token(std::string(1, c)), token) << byte;
    EXPECT_EQ(is_token("X-" + std::string(1, c) + "-Y"), token) << byte;
    EXPECT_EQ(is_valid_header_value(std::string(1, c)), value) << byte;
    EXPECT_EQ(is_valid_header_value("a " + std::string(1, c) + " b"), value) << byte;
  }
}

TEST(Error, TextsNameWhatFailedAndNeverCredentials) {
  const Error timeout(ErrorKind::timeout, ErrorPhase::connecting, "https://bob:hunter2@host/path?q=1",
                      {"operation timed out", "Connection timed out after 5000 milliseconds"});
  EXPECT_EQ(timeout.text(),
            "error sending request for url (https://host/path?q=1): operation timed out: Connection timed out after "
            "5000 milliseconds");
  EXPECT_EQ(timeout.text_without_url(),
            "error sending request: operation timed out: Connection timed out after 5000 milliseconds");
  EXPECT_TRUE(timeout.is_timeout());
  EXPECT_TRUE(timeout.is_connect());
  EXPECT_FALSE(timeout.is_body());

  const Error body(ErrorKind::timeout, ErrorPhase::body, "http://h/a.mp3", {"operation timed out"});
  EXPECT_EQ(body.text(), "error reading response body for url (http://h/a.mp3): operation timed out");
  EXPECT_TRUE(body.is_body());
  EXPECT_FALSE(body.is_connect());

  const Error redirect(ErrorKind::redirect, ErrorPhase::redirect, "http://h/r", {"too many redirects"});
  EXPECT_EQ(redirect.text(), "error following redirect for url (http://h/r): too many redirects");
  EXPECT_EQ(kind_name(redirect.kind()), "redirect");
  EXPECT_EQ(redirect.cause_text(), "too many redirects");
}

TEST(Error, StripCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@host:8443/p?x=@y", "https://host:8443/p?x=@y"},
      {"http://user@host/", "http://host/"},
      {"http://a:b@c@host/#f", "http://host/#f"},
      {"http://host/path@x", "http://host/path@x"},  // an @ after the authority is no user info
      {"https://host", "https://host"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_credentials(in), out) << in;
}

}  // namespace
}  // namespace melvra::net
