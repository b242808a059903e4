#include "url_host.h"

#include <string>

#include "config/domains.h"

namespace melvra::native {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_scheme_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::optional<std::uint16_t> read_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<UrlAuthority> read_authority(std::string_view url) {
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;

  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlAuthority out;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(url[i], i == 0)) return std::nullopt;
    out.scheme.push_back(lower(url[i]));
  }
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;

  const std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find_first_of("\\%") != std::string_view::npos) return std::nullopt;

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.has_user_info = true;
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) return std::nullopt;

  std::string_view host = authority;
  if (const auto port_colon = authority.find(':'); port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    const std::string_view digits = authority.substr(port_colon + 1);
    // "host:" keeps the scheme's default port, as URL parsers read it.
    if (!digits.empty()) {
      out.port = read_port(digits);
      if (!out.port) return std::nullopt;
    }
  }
  // The same name with and without the root's dot.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  out.host.reserve(host.size());
  for (const char c : host) out.host.push_back(lower(c));
  return out;
}

namespace {

bool reads_as_official(std::string_view url) {
  // The domains are read once, so their API hosts are built once.
  static const std::string kPrimary = config::domains::api_host(config::domains::primary_domain());
  static const std::string kFallback = config::domains::api_host(config::domains::fallback_domain());
  const auto authority = read_authority(url);
  if (!authority || authority->has_user_info) return false;
#ifdef MELVRA_TEST_HOOKS
  // A local backend under test signs like the real one, except the local
  // media server, which by convention listens on port 8000.
  const bool web = authority->scheme == "https" || authority->scheme == "http";
  if (web && (authority->host == "localhost" || authority->host == "127.0.0.1"))
    return authority->port != std::optional<std::uint16_t>(8000);
#endif
  // Plain http would hand the signature to anyone on the way.
  if (authority->scheme != "https") return false;
  return authority->host == kPrimary || authority->host == kFallback;
}

}  // namespace

bool is_official_api_host(std::string_view url) {
  // The answer depends on the text alone, and a thread signs one endpoint's
  // URL after another: the last answer serves the next call with that URL.
  struct Last {
    std::string url;
    bool official = false;
    bool known = false;
  };
  thread_local Last last;
  if (last.known && last.url == url) return last.official;
  last.known = false;
  last.official = reads_as_official(url);
  last.url.assign(url);
  last.known = true;
  return last.official;
}

}  // namespace melvra::native
