// Proxy texts and the proxy environment, decided in our code so that libcurl
// never reads the environment by itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace melvra::net {

// A proxy URL split into its parts. `url` is the normalised text handed to
// libcurl: "scheme://[user:password@]host:port" with the port always written.
struct ProxyUrl {
  std::string url;
  std::string scheme;  // http, https, socks4, socks4a, socks5 or socks5h
  std::string host;    // without brackets for IPv6
  std::uint16_t port = 0;

  // Whether the target host's name is resolved on this side (socks4, socks5)
  // rather than by the proxy.
  bool resolves_locally() const { return scheme == "socks4" || scheme == "socks5"; }
  // "scheme://host:port": the only form of a proxy URL that may be logged.
  std::string for_log() const;

  bool operator==(const ProxyUrl&) const = default;
};

// Parses a proxy text. A text without "://" is read as "http://" + text, so
// "host:port" is an http proxy. A missing port becomes 80 (http), 443 (https)
// or 1080 (socks*); libcurl's own default would be 1080 for every scheme. Any
// path is dropped. The error text says what is wrong.
std::expected<ProxyUrl, std::string> parse_proxy_url(std::string_view text);

// Reads a proxy the user typed, as the URL parser reads it: a text that gives
// no URL with a host is read as "http://" + text (so "host:port" is an http
// proxy at that host and port). The port defaults as above; user name and
// password stay as the parser escapes them, which is how libcurl takes them.
// None when the text names no proxy the client can use (another scheme, no
// host, port 0). Its `url` reads back as the same value with
// `parse_proxy_url`.
std::optional<ProxyUrl> parse_user_proxy_url(std::string_view text);

// The proxy variables of a process environment, read once: http_proxy,
// https_proxy, all_proxy and no_proxy, each also in upper case (the
// lower-case form wins). HTTP_PROXY is ignored when REQUEST_METHOD is set,
// since a CGI caller controls it through the "Proxy:" request header.
class ProxyEnvironment {
 public:
  using Getter = std::string (*)(const char* name);  // empty when unset

  static ProxyEnvironment from_process();
  static ProxyEnvironment from(Getter get);

  // The proxy for a request, or none for a direct connection. `scheme` is the
  // target URL's scheme, `host` its host (IPv6 with or without brackets).
  const ProxyUrl* proxy_for(std::string_view scheme, std::string_view host) const;
  bool bypassed(std::string_view host) const;

 private:
  std::optional<ProxyUrl> http_;
  std::optional<ProxyUrl> https_;
  std::optional<ProxyUrl> all_;
  std::vector<std::string> no_proxy_;
  bool no_proxy_all_ = false;
};

}  // namespace melvra::net
