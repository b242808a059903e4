/*
 * Turns a VLESS, Trojan or Shadowsocks share link into the JSON document the tunnel tool reads.
 * Each build function runs the same chain: parse the text into a link record, make the server's
 * outbound from it, then wrap that in tunnel_config; a parse fault ends the chain and its text is
 * the result. The parsers share parse_common for scheme, host and port, and differ in how they
 * read the user part and the query.
 */
#include "integrations/share_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "core/try.h"
#include "core/url/encoding.h"
#include "core/url/url.h"

namespace melvra::integrations {
namespace {

namespace url = core::url;
using json = nlohmann::json;

// Percent-escapes decoded; bytes that are not UTF-8 become U+FFFD so that the
// document stays valid JSON text.
std::string decode_component(std::string_view text) {
  // Sanitizing has to come second: an escape such as %FF is plain ASCII until it is decoded, and
  // only then a byte that is not UTF-8.
  return url::detail::utf8_sanitize(url::percent_decode(text));
}

struct Common {
  url::Url parsed;
  std::string host;
  std::uint16_t port = 0;
};

// Steps shared by the three schemes: parse, check the scheme, require a
// host, settle the port.
std::expected<Common, std::string> parse_common(std::string_view text, std::string_view scheme,
                                                std::string_view label, std::string_view not_this,
                                                std::uint16_t default_port) {
  auto parsed = url::parse_or_error(text);
  if (!parsed) return std::unexpected(fmt::format("Invalid {} URL: {}", label, parsed.error()));
  if (parsed->scheme() != scheme) return std::unexpected(std::string(not_this));
  const auto kind = parsed->host_kind();
  // An empty host ("vless://id@") names no server either.
  if (kind == url::HostKind::none || kind == url::HostKind::empty) return std::unexpected(std::string("Missing host"));
  Common out{*parsed, parsed->hostname(), parsed->port_number().value_or(default_port)};
  return out;
}

// Reads the listed parameters, the last occurrence winning.
template <std::size_t N>
void read_query(const url::Url& parsed, const std::array<std::pair<std::string_view, std::string*>, N>& wanted) {
  if (!parsed.query()) return;
  for (auto& [name, value] : parsed.query_pairs()) {
    for (const auto& [key, target] : wanted) {
      // A parameter missing from the query leaves its target alone, which is how fp keeps the
      // "chrome" of the record's initializer.
      if (name == key) *target = value;
    }
  }
}

// Values run from 0 to 63; 64 means the character is not in the chosen alphabet. The padding sign
// gives 64 too, and the caller tells it apart.
std::uint32_t base64_value(char c, bool url_safe) {
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 52);
  if (c == (url_safe ? '-' : '+')) return 62;
  if (c == (url_safe ? '_' : '/')) return 63;
  return 64;
}

}  // namespace

std::expected<std::string, std::string> decode_base64_strict(std::string_view text, bool url_safe) {
  // Together with the limit of two pads this leaves 0, 2 or 3 symbols after the full groups of
  // four, never a lone one, whose 6 bits could not fill a byte. Empty text passes and decodes to
  // empty output.
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("invalid length {} (not a multiple of four)", text.size()));
  }
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::unexpected(fmt::format("invalid padding at offset {}", text.size() - pad));
  const std::size_t data = text.size() - pad;
  std::string out;
  out.reserve(data / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const char c = text[i];
    const std::uint32_t v = base64_value(c, url_safe);
    if (v == 64) {
      if (c == '=') return std::unexpected(fmt::format("invalid padding at offset {}", i));
      return std::unexpected(
          fmt::format("invalid byte 0x{:02X} at offset {}", static_cast<unsigned char>(c), i));
    }
    last = v;
    // Old bits may drop off the top of acc, since at most its lowest 12 are still unread. For
    // "YWI=" the symbols are 24, 22 and 8: after the second, acc is 1558 with 12 bits, and 1558 >>
    // 4 is 97 (a); after the third, acc is 99720 with 10 bits, and the low byte of 99720 >> 2 is
    // 98 (b).
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One pad leaves 2 unused bits in the last symbol, two pads leave 4.
  const std::uint32_t unused_mask = pad == 1 ? 0x3 : pad == 2 ? 0xF : 0;
  // Refusing leftover bits gives each byte string one accepted spelling per alphabet: "YWI=" ends
  // in symbol 8, and 8 & 3 is 0, while "YWJ=" ends in 9 and fails. One or two pads imply at least
  // two symbols, so data - 1 cannot wrap.
  if ((last & unused_mask) != 0) {
    return std::unexpected(fmt::format("invalid last symbol at offset {} (non-zero trailing bits)", data - 1));
  }
  return out;
}

std::expected<VlessLink, std::string> parse_vless_url(std::string_view text) {
  MELVRA_TRY(common, parse_common(text, "vless", "VLESS", "Not a VLESS URL", 443));
  VlessLink link;
  link.uuid = decode_component(common.parsed.username());
  link.host = std::move(common.host);
  link.port = common.port;
  read_query<5>(
      common.parsed,
      {{{"sni", &link.sni}, {"pbk", &link.pbk}, {"sid", &link.sid}, {"fp", &link.fp}, {"security", &link.security}}});
  return link;
}

std::expected<TrojanLink, std::string> parse_trojan_url(std::string_view text) {
  MELVRA_TRY(common, parse_common(text, "trojan", "Trojan", "Not a Trojan URL", 443));
  TrojanLink link;
  link.password = decode_component(common.parsed.username());
  link.host = std::move(common.host);
  link.port = common.port;
  read_query<5>(common.parsed, {{{"sni", &link.sni},
                                 {"fp", &link.fp},
                                 {"type", &link.type},
                                 {"path", &link.path},
                                 {"host", &link.host_header}}});
  return link;
}

std::expected<ShadowsocksLink, std::string> parse_shadowsocks_url(std::string_view text) {
  MELVRA_TRY(common, parse_common(text, "ss", "SS", "Not a Shadowsocks URL", 8388));
  ShadowsocksLink link;
  link.host = std::move(common.host);
  link.port = common.port;
  const std::string& raw_password = common.parsed.password();
  // A password in the URL marks the plain form, method:password@host, and then no base64 is tried.
  // The other form packs the pair into the user name.
  if (!raw_password.empty()) {
    link.method = decode_component(common.parsed.username());
    link.password = decode_component(raw_password);
    return link;
  }
  // The user part is base64 of "method:password"; some links use the
  // URL-safe alphabet, so try that when the standard one fails.
  const std::string userinfo = url::percent_decode(common.parsed.username());
  auto decoded = decode_base64_strict(userinfo, false);
  // The alphabets differ in two symbols, so the retry helps just text with "-" or "_". When both
  // attempts fail, the error reported is the second one's.
  if (!decoded) decoded = decode_base64_strict(userinfo, true);
  if (!decoded) return std::unexpected(fmt::format("Failed to base64 decode userinfo: {}", decoded.error()));
  const std::string plain = url::detail::utf8_sanitize(*decoded);
  const auto colon = plain.find(':');
  if (colon == std::string::npos) {
    return std::unexpected(std::string("Invalid Shadowsocks userinfo format (missing colon)"));
  }
  // The first colon splits, so a password may hold colons itself: "aes-256-gcm:a:b" gives the
  // method "aes-256-gcm" and the password "a:b".
  link.method = plain.substr(0, colon);
  link.password = plain.substr(colon + 1);
  return link;
}

json vless_outbound(const VlessLink& link) {
  json out = {
      {"packet_encoding", "xudp"}, {"server", link.host}, {"server_port", link.port},
      {"tag", "vless-out"},        {"type", "vless"},     {"uuid", link.uuid},
  };
  // A pbk is enough to select reality, even when security is absent. With pbk, security and sni
  // all empty the outbound gets no tls member.
  const bool reality = link.security == "reality" || !link.pbk.empty();
  if (reality || !link.security.empty() || !link.sni.empty()) {
    json tls = {
        {"enabled", true},
        {"server_name", link.sni},
        {"utls", {{"enabled", true}, {"fingerprint", link.fp}}},
    };
    if (reality) tls["reality"] = {{"enabled", true}, {"public_key", link.pbk}, {"short_id", link.sid}};
    out["tls"] = std::move(tls);
  }
  return out;
}

json trojan_outbound(const TrojanLink& link) {
  json out = {
      {"password", link.password},
      {"server", link.host},
      {"server_port", link.port},
      {"tag", "trojan-out"},
      {"tls",
       {{"enabled", true},
        {"server_name", link.sni.empty() ? link.host : link.sni},
        {"utls", {{"enabled", true}, {"fingerprint", link.fp}}}}},
      {"type", "trojan"},
  };
  if (link.type == "ws") {
    json transport = {{"type", "ws"}};
    if (!link.host_header.empty()) transport["headers"] = {{"Host", link.host_header}};
    if (!link.path.empty()) transport["path"] = link.path;
    out["transport"] = std::move(transport);
  }
  return out;
}

json shadowsocks_outbound(const ShadowsocksLink& link) {
  return {
      {"method", link.method}, {"password", link.password}, {"server", link.host},
      {"server_port", link.port}, {"tag", "ss-out"},         {"type", "shadowsocks"},
  };
}

json tunnel_config(json server_outbound) {
  // This endpoint is also spelled out as text in kTunnelMarkerUrl (proxy_tunnel.h); the two must
  // change together.
  json inbound = {
      {"listen", kTunnelSocksHost}, {"listen_port", kTunnelSocksPort}, {"sniff", true},
      {"tag", "socks-in"},          {"type", "socks"},
  };
  json direct = {{"tag", "direct-out"}, {"type", "direct"}};
  json doc = json::object();
  doc["inbounds"] = json::array({std::move(inbound)});
  doc["log"] = {{"level", "info"}, {"timestamp", true}};
  // The server's outbound has to stand first: the document has no route section, so the tool uses
  // the first outbound as its default, and swapping the two would send traffic out directly.
  doc["outbounds"] = json::array({std::move(server_outbound), std::move(direct)});
  return doc;
}

// g++ 12's std::expected has no monadic members yet.
std::expected<json, std::string> build_vless_config(std::string_view url) {
  MELVRA_TRY(link, parse_vless_url(url));
  return tunnel_config(vless_outbound(link));
}

std::expected<json, std::string> build_trojan_config(std::string_view url) {
  MELVRA_TRY(link, parse_trojan_url(url));
  return tunnel_config(trojan_outbound(link));
}

std::expected<json, std::string> build_shadowsocks_config(std::string_view url) {
  MELVRA_TRY(link, parse_shadowsocks_url(url));
  return tunnel_config(shadowsocks_outbound(link));
}

std::string serialize_tunnel_config(const json& document) {
  // Every string we put in is valid UTF-8; replacing keeps a stray byte
  // from ever turning into an exception.
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string share_url_for_log(std::string_view text) {
  const auto parsed = url::parse(text);
  // A fixed text, because input that does not parse may still contain a password.
  if (!parsed) return "<invalid url>";
  std::string out = parsed->scheme() + "://" + parsed->hostname();
  std::optional<std::uint16_t> port = parsed->port_or_default();
  if (!port && (parsed->scheme() == "vless" || parsed->scheme() == "trojan")) port = 443;
  if (!port && parsed->scheme() == "ss") port = 8388;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

}  // namespace melvra::integrations
