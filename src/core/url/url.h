// URLs as browsers parse them: the WHATWG basic URL parser, its serializer and
// the component getters, plus application/x-www-form-urlencoded pairs.
//
// Everything that touches an address the page or a server handed us goes
// through here, so that the native side reads a URL exactly as the web view
// does: the same host, the same port, the same path after dot segments.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace melvra::core::url {

// What a URL's host is. `none` is a URL without a host at all ("mailto:x"),
// `empty` one with an empty host ("file:///etc", "sc:///x").
enum class HostKind : std::uint8_t { none, empty, domain, ipv4, ipv6, opaque };

// The eight 16-bit pieces of an IPv6 address, most significant first.
using Ipv6Address = std::array<std::uint16_t, 8>;

struct Host {
  HostKind kind = HostKind::none;
  // The ASCII domain (lower case, IDNA applied) or the percent-encoded opaque host.
  std::string name;
  // The address in host order: 127.0.0.1 is 0x7F000001.
  std::uint32_t ipv4 = 0;
  Ipv6Address ipv6{};

  // "example.com", "127.0.0.1", "[::1]", "" for none and empty.
  std::string serialize() const;
  bool operator==(const Host&) const = default;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class Url {
 public:
  // The whole URL, serialized.
  std::string href() const;
  // "https", always lower case.
  const std::string& scheme() const { return scheme_; }
  // "https:"
  std::string protocol() const { return scheme_ + ':'; }
  // Percent-encoded, as they appear in href().
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // "example.com:8080"; the port appears only when it is not the scheme's default.
  std::string host() const;
  // "example.com", "[::1]".
  std::string hostname() const { return host_.serialize(); }
  // "8080", or "" when the URL has no port or the scheme's default port.
  std::string port() const;
  std::optional<std::uint16_t> port_number() const { return port_; }
  // The explicit port, else the scheme's default one (80 for http, 443 for wss...).
  std::optional<std::uint16_t> port_or_default() const;
  // "/a/b", or the whole opaque path of "mailto:someone".
  std::string pathname() const;
  // "?q=1", "" when the query is absent or empty.
  std::string search() const;
  // "#top", "" when the fragment is absent or empty.
  std::string hash() const;
  // "https://example.com:8443"; "null" for an opaque origin (file:, data:, ...).
  std::string origin() const;

  // The raw components, without '?' and '#'; nullopt when absent.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The query read as form pairs, in order ("a=1&b=x+y" is {a,1},{b,x y}).
  QueryPairs query_pairs() const;

  const Host& host_record() const { return host_; }
  HostKind host_kind() const { return host_.kind; }
  std::optional<std::uint32_t> ipv4() const;
  std::optional<Ipv6Address> ipv6() const;

  // http, https, ws, wss, ftp and file.
  bool is_special() const;
  // A URL such as "mailto:x" or "data:..." whose path is one text, not segments.
  bool has_opaque_path() const { return opaque_path_; }
  // The path segments, percent-encoded as in href(); empty for an opaque path.
  const std::vector<std::string>& path_segments() const { return path_; }

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  Host host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_path_text_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` (UTF-8; invalid sequences read as U+FFFD), relative to `base`
// when given. nullopt when the text is not a URL.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
// Same, and a text that is no URL gives the parser's reason: "relative URL
// without a base", "relative URL with a cannot-be-a-base base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character" or "invalid international domain name".
std::expected<Url, std::string> parse_or_error(std::string_view input, const Url* base = nullptr);
// Same, with the base given as text; nullopt also when the base does not parse.
std::optional<Url> parse(std::string_view input, std::string_view base);

// The default port of a special scheme ("http" → 80); nullopt for others and file.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: split on '&', '+' as space, percent-decoded.
// Names and values come out as UTF-8, with U+FFFD for bytes that were not.
QueryPairs form_urlencoded_parse(std::string_view input);
// The reverse: every byte outside [*-._A-Za-z0-9] percent-encoded, space as '+'.
std::string form_urlencoded_serialize(const QueryPairs& pairs);

// Percent-decodes bytes; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view input);

// The form of a URL or link that a log may show: scheme, host, port and path;
// no user name or password; a query or fragment shows as "?…" or "#…".
// "<invalid URL>" for text that is no URL. Every logged URL goes through it.
std::string for_log(std::string_view text);

}  // namespace melvra::core::url
