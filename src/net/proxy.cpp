/*
 * Turns proxy texts into ProxyUrl values and picks the proxy for a request from environment
 * variables. Two parsers feed one builder: parse_proxy_url() splits the text by hand,
 * parse_user_proxy_url() goes through the URL parser, and both end in assemble(), which checks
 * host and port and writes the normalised URL. ProxyEnvironment::from() reads the variables
 * through a getter and stores the parsed results; proxy_for() answers from those alone and
 * consults bypassed() before it hands out a proxy.
 */
#include "net/proxy.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/url/url.h"

namespace melvra::net {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The size test keeps a lone "[" from being cut. The result is a view into the argument, so the
// text behind it must outlive it.
std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The port a proxy of `scheme` listens on unless told otherwise, or none for
// a scheme that is no proxy's. libcurl's own default would be 1080 for all.
std::optional<std::uint16_t> scheme_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") return 1080;
  return std::nullopt;
}

bool has_host(const core::url::Url& url) {
  const auto kind = url.host_kind();
  return kind != core::url::HostKind::none && kind != core::url::HostKind::empty;
}

// A proxy URL from its parts, `scheme` already known to be a proxy's with
// `default_port`: the host must be one (no blank, slash or "@"), the port
// (when written) a number from 1 to 65535. `bracketed` tells that the host
// was written in brackets.
std::expected<ProxyUrl, std::string> assemble(std::string scheme, std::uint16_t default_port, std::string_view userinfo,
                                              std::string_view host, bool bracketed, std::string_view port_text) {
  if (host.empty()) return std::unexpected(std::string("proxy URL has no host"));
  // Brackets never belong to a host, and a colon only to an IPv6 address in
  // brackets: anything else would not read back as the same host and port.
  for (char c : host) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0' || c == '/' || c == '@' || c == '[' ||
        c == ']' || (c == ':' && !bracketed))
      return std::unexpected(std::string("invalid proxy host"));
  }
  std::uint16_t port = default_port;
  if (!port_text.empty()) {
    unsigned value = 0;
    for (char c : port_text) {
      // The range test runs before each multiplication, so value never exceeds 655359 and cannot
      // wrap however many digits follow. "65536" passes the loop and is refused by the test after
      // it; leading zeros are accepted, so "0080" gives 80.
      if (c < '0' || c > '9' || value > 65535) return std::unexpected(std::string("invalid proxy port"));
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::unexpected(std::string("invalid proxy port"));
    port = static_cast<std::uint16_t>(value);
  }
  ProxyUrl out;
  out.scheme = std::move(scheme);
  out.host = lowered(host);
  out.port = port;
  out.url = out.scheme + "://";
  if (!userinfo.empty()) {
    out.url += userinfo;
    out.url += '@';
  }
  // The loop above lets a colon through just for a bracketed host, so a colon here means the
  // brackets must be put back: host "::1" with port 8080 is written as "[::1]:8080".
  const bool ipv6 = out.host.find(':') != std::string::npos;
  out.url += ipv6 ? fmt::format("[{}]:{}", out.host, port) : fmt::format("{}:{}", out.host, port);
  return out;
}

}  // namespace

// Rebuilt from the parts rather than cut out of `url`, because `url` may contain the user name and
// password.
std::string ProxyUrl::for_log() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return ipv6 ? fmt::format("{}://[{}]:{}", scheme, host, port) : fmt::format("{}://{}:{}", scheme, host, port);
}

std::expected<ProxyUrl, std::string> parse_proxy_url(std::string_view input) {
  const std::string_view text = trimmed(input);
  if (text.empty()) return std::unexpected(std::string("empty proxy URL"));
  std::string scheme = "http";
  std::string_view rest = text;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    scheme = lowered(text.substr(0, sep));
    rest = text.substr(sep + 3);
  }
  const auto default_port = scheme_port(scheme);
  if (!default_port) return std::unexpected(fmt::format("unsupported proxy scheme \"{}\"", scheme));

  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view userinfo;
  std::string_view hostport = authority;
  // Splitting at the last "@" lets the user info itself contain one: "u:p@q@h:80" gives user info
  // "u:p@q" and host "h".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
  }
  std::string_view host;
  std::string_view port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid proxy host"));
    host = hostport.substr(1, close - 1);
    const std::string_view after = hostport.substr(close + 1);
    // Only a port may follow the closing bracket. "[::1]" and "[::1]:" both leave port_text empty,
    // which makes assemble() use the default port.
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("invalid proxy host"));
      port_text = after.substr(1);
    }
  } else {
    // The last colon separates the port. An IPv6 address without brackets is therefore refused:
    // "::1" splits into host ":" and port "1", and assemble() rejects the colon in the host.
    // Without a colon the whole text is the host.
    const auto colon = hostport.rfind(':');
    host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port_text = hostport.substr(colon + 1);
  }
  return assemble(std::move(scheme), *default_port, userinfo, host, !hostport.empty() && hostport.front() == '[',
                  port_text);
}

std::optional<ProxyUrl> parse_user_proxy_url(std::string_view text) {
  std::optional<core::url::Url> url = core::url::parse(text);
  if (!url || !has_host(*url)) url = core::url::parse("http://" + std::string(text));
  if (!url || !has_host(*url)) return std::nullopt;
  const auto default_port = scheme_port(url->scheme());
  if (!default_port) return std::nullopt;
  // The parser escapes whatever would end the user name or the password
  // early (":", "@", "/"), which is how libcurl reads them back.
  std::string userinfo;
  if (!url->username().empty() || !url->password().empty()) {
    userinfo = url->username();
    if (!url->password().empty()) userinfo += ':' + url->password();
  }
  // Kept in a named variable because unbracketed() returns a view into it that assemble() still
  // reads.
  const std::string hostname = url->hostname();
  const auto port = url->port_number();
  auto built = assemble(url->scheme(), *default_port, userinfo, unbracketed(hostname), hostname.starts_with('['),
                        port ? std::to_string(*port) : std::string());
  if (!built) return std::nullopt;
  return std::move(*built);
}

ProxyEnvironment ProxyEnvironment::from_process() {
  return from([](const char* name) -> std::string {
    // getenv returns null for an unset variable, and a std::string must not be built from null;
    // unset and empty thus look the same to from().
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
  });
}

ProxyEnvironment ProxyEnvironment::from(Getter get) {
  ProxyEnvironment env;
  // An empty lower-case variable falls through to the upper-case one; a null `high` switches that
  // second lookup off.
  const auto read = [&](const char* low, const char* high) {
    std::string value = get(low);
    if (value.empty() && high != nullptr) value = get(high);
    return value;
  };
  const auto set = [](std::optional<ProxyUrl>& slot, const std::string& text) {
    if (text.empty()) return;
    // An unusable value counts as unset, as it would for the tools that
    // share these variables.
    if (auto parsed = parse_proxy_url(text)) slot = std::move(*parsed);
  };
  // Must be known before http_proxy is read. It affects that one upper-case name; the lower-case
  // form and the other variables are read as usual.
  const bool cgi = !get("REQUEST_METHOD").empty();
  set(env.http_, read("http_proxy", cgi ? nullptr : "HTTP_PROXY"));
  set(env.https_, read("https_proxy", "HTTPS_PROXY"));
  set(env.all_, read("all_proxy", "ALL_PROXY"));
  const std::string no_proxy = read("no_proxy", "NO_PROXY");
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view entry = trimmed(rest.substr(0, comma));
    // `rest` moves past the comma before any `continue`, so blank entries and "*" cannot stall the
    // loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      env.no_proxy_all_ = true;
      continue;
    }
    entry = unbracketed(entry);
    // A leading dot makes no difference to matching: ".Example.com" is stored as "example.com". A
    // lone "." becomes empty and is dropped.
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty()) env.no_proxy_.push_back(lowered(entry));
  }
  return env;
}

bool ProxyEnvironment::bypassed(std::string_view host_in) const {
  if (no_proxy_all_) return true;
  std::string host = lowered(unbracketed(host_in));
  // A fully qualified name such as "example.com." has to match the entry "example.com".
  if (!host.empty() && host.back() == '.') host.pop_back();
  for (const auto& entry : no_proxy_) {
    if (host == entry) return true;
    // A suffix counts only at a label boundary: for the entry "example.com", "api.example.com"
    // matches because a dot precedes the suffix, while "badexample.com" does not. The size test
    // comes first so that the index cannot wrap below zero.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

const ProxyUrl* ProxyEnvironment::proxy_for(std::string_view scheme, std::string_view host) const {
  const std::optional<ProxyUrl>* slot = nullptr;
  // A scheme's own proxy wins over all_, which also serves schemes other than http and https.
  if (scheme == "https" && https_) slot = &https_;
  else if (scheme == "http" && http_) slot = &http_;
  else if (all_) slot = &all_;
  if (slot == nullptr || bypassed(host)) return nullptr;
  // Points into this object, so it is valid only while the ProxyEnvironment lives and is not
  // assigned to.
  return &**slot;
}

}  // namespace melvra::net
