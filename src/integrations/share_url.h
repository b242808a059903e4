// Share URLs of proxy servers and the tunnel configuration made from them.
//
// A VLESS, Trojan or Shadowsocks share URL names one server and its
// credentials. The tunnel tool wants a JSON document instead: a SOCKS5
// inbound on 127.0.0.1:10808, an outbound to that server and a direct
// outbound. Everything here is pure: no file, no shared state, so the tunnel
// may also call the builders just to check a URL the user typed.
//
// The three schemes are not special URL schemes: the host is kept as written
// (an IPv6 address keeps its brackets) and a port counts only when written.
//
// Credentials (UUID, passwords) are secrets. Nothing here logs; callers that
// want to mention a share URL use `share_url_for_log`, which keeps only the
// scheme, host and port.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace melvra::integrations {

// The local SOCKS5 endpoint that the tunnel tool opens.
inline constexpr std::string_view kTunnelSocksHost = "127.0.0.1";
inline constexpr std::uint16_t kTunnelSocksPort = 10808;

struct VlessLink {
  std::string uuid;
  std::string host;
  std::uint16_t port = 443;
  std::string sni;
  std::string pbk;
  std::string sid;
  std::string fp = "chrome";
  std::string security;
  bool operator==(const VlessLink&) const = default;
};

struct TrojanLink {
  std::string password;
  std::string host;
  std::uint16_t port = 443;
  std::string sni;
  std::string fp = "chrome";
  std::string type;
  std::string path;
  // The `host` query parameter: the Host header of a WebSocket transport.
  std::string host_header;
  bool operator==(const TrojanLink&) const = default;
};

struct ShadowsocksLink {
  std::string method;
  std::string password;
  std::string host;
  std::uint16_t port = 8388;
  bool operator==(const ShadowsocksLink&) const = default;
};

// Parse a share URL into its record. The error text is the one the page gets.
// Percent-escapes in the user part and the password are decoded (so a
// padded base64 user part, whose "=" the URL rules write as %3D, decodes).
std::expected<VlessLink, std::string> parse_vless_url(std::string_view url);
std::expected<TrojanLink, std::string> parse_trojan_url(std::string_view url);
std::expected<ShadowsocksLink, std::string> parse_shadowsocks_url(std::string_view url);

// The server outbounds alone.
nlohmann::json vless_outbound(const VlessLink& link);
nlohmann::json trojan_outbound(const TrojanLink& link);
nlohmann::json shadowsocks_outbound(const ShadowsocksLink& link);

// The whole document around one server outbound: log, the SOCKS inbound,
// the outbound and the direct outbound. Keys come out in ascending byte
// order (nlohmann::json keeps objects sorted), which the file format wants.
nlohmann::json tunnel_config(nlohmann::json server_outbound);

// URL in, whole document out.
std::expected<nlohmann::json, std::string> build_vless_config(std::string_view url);
std::expected<nlohmann::json, std::string> build_trojan_config(std::string_view url);
std::expected<nlohmann::json, std::string> build_shadowsocks_config(std::string_view url);

// The file text: two-space indent, UTF-8 unescaped, no final line break.
std::string serialize_tunnel_config(const nlohmann::json& document);

// "vless://example.com:443" for a log line: no user part, password, query or
// fragment. "<invalid url>" when the text does not parse.
std::string share_url_for_log(std::string_view url);

// Base64 with canonical "=" padding and zero trailing bits. `url_safe` picks
// the "-" "_" alphabet. The error describes the first fault found.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text, bool url_safe);

}  // namespace melvra::integrations
