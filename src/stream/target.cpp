#include "stream/target.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "net/client.h"

namespace melvra::stream {

namespace {

// Refusal texts; the handler tells 400 from 403 by their beginnings.
constexpr std::string_view kBadScheme = "Invalid URL scheme: only http and https are allowed";
constexpr std::string_view kMissingHost = "Missing host in URL";
constexpr std::string_view kRefusedName = "Access to localhost and internal hostnames is prohibited";
constexpr std::string_view kForbiddenLiteral = "Access to private or local IP addresses is prohibited";
constexpr std::string_view kForbiddenResolution = "Host resolves to a private or loopback IP address";

constexpr std::array<std::string_view, 5> kRefusedSuffixes = {".localhost", ".local", ".internal", ".lan",
                                                              ".home.arpa"};

bool in_v4_block(std::uint32_t address, std::uint32_t block, int prefix) {
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == block;
}

bool forbidden_v4(std::uint32_t a) {
  return a == 0x00000000                          // 0.0.0.0 only; the rest of 0/8 passes
         || a == 0xFFFFFFFF                       // broadcast
         || in_v4_block(a, 0x0A000000, 8)         // 10/8
         || in_v4_block(a, 0x64400000, 10)        // 100.64/10, carrier-grade NAT
         || in_v4_block(a, 0x7F000000, 8)         // loopback
         || in_v4_block(a, 0xA9FE0000, 16)        // link-local
         || in_v4_block(a, 0xAC100000, 12)        // 172.16/12
         || in_v4_block(a, 0xC0000200, 24)        // TEST-NET-1
         || in_v4_block(a, 0xC0A80000, 16)        // 192.168/16
         || in_v4_block(a, 0xC6336400, 24)        // TEST-NET-2
         || in_v4_block(a, 0xCB007100, 24);       // TEST-NET-3
}

bool forbidden_v6(const boost::asio::ip::address_v6::bytes_type& b) {
  const bool first_80_zero = std::all_of(b.begin(), b.begin() + 10, [](unsigned char x) { return x == 0; });
  const bool rest_zero_but_last = first_80_zero && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 &&
                                  b[14] == 0;
  if (rest_zero_but_last && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if (b[0] == 0xFF) return true;                                      // ff00::/8
  if ((b[0] & 0xFE) == 0xFC) return true;                             // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;             // fe80::/10
  // ::a.b.c.d and ::ffff:a.b.c.d reach the IPv4 address they carry, so they
  // are judged as that address.
  if (first_80_zero && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF))) {
    const std::uint32_t v4 = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                             (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
    return forbidden_v4(v4);
  }
  return false;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// The address a URL's typed host stands for, when it is a literal.
std::optional<Address> literal_address(const core::url::Host& host) {
  if (host.kind == core::url::HostKind::ipv4) return Address(boost::asio::ip::address_v4(host.ipv4));
  if (host.kind == core::url::HostKind::ipv6) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    for (std::size_t i = 0; i < host.ipv6.size(); ++i) {
      bytes[2 * i] = static_cast<unsigned char>(host.ipv6[i] >> 8);
      bytes[2 * i + 1] = static_cast<unsigned char>(host.ipv6[i] & 0xFF);
    }
    return Address(boost::asio::ip::address_v6(bytes));
  }
  return std::nullopt;
}

// A host name handed to the connection hook that is an address literal, with
// or without the brackets of a URL's IPv6 host. Only the strict forms count
// (dotted quad, RFC 4291 text): anything looser goes to the resolver, whose
// answer is checked like any other.
std::optional<Address> parse_literal(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(name), ec);
  if (ec) return std::nullopt;
  return address;
}

std::expected<AddressList, std::string> getaddrinfo_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) return std::unexpected(std::string(::gai_strerror(status)));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

  AddressList out;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::optional<Address> address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      address = Address(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes{};
      std::copy_n(in6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
      address = Address(boost::asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
    if (address && std::ranges::find(out, *address) == out.end()) out.push_back(*address);
  }
  if (out.empty()) return std::unexpected("no addresses for " + host);
  return out;
}

bool is_forbidden(const TargetGuard& guard, const Address& address) {
  return guard.forbidden ? guard.forbidden(address) : is_forbidden_ip(address);
}

}  // namespace

bool is_forbidden_ip(const Address& address) {
  if (address.is_v4()) return forbidden_v4(address.to_v4().to_uint());
  return forbidden_v6(address.to_v6().to_bytes());
}

bool is_refused_host_name(std::string_view host) {
  // "localhost." is the same name as "localhost" to a resolver.
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string name = lower_ascii(host);
  if (name == "localhost") return true;
  return std::ranges::any_of(kRefusedSuffixes, [&](std::string_view suffix) { return name.ends_with(suffix); });
}

TargetGuard TargetGuard::system() {
  TargetGuard guard;
  guard.lookup = getaddrinfo_lookup;
  guard.lookup_async = [](std::string host) { return net::resolve_system(std::move(host)); };
  guard.forbidden = is_forbidden_ip;
  return guard;
}

std::optional<std::string> validate_stream_target(const core::url::Url& url, const TargetGuard& guard) {
  if (url.scheme() != "http" && url.scheme() != "https") return std::string(kBadScheme);

  const auto& host = url.host_record();
  if (host.kind == core::url::HostKind::none || host.kind == core::url::HostKind::empty) {
    return std::string(kMissingHost);
  }

  const std::string host_text = url.hostname();
  if (is_refused_host_name(host_text)) return std::string(kRefusedName);

  // The parser has already read every spelling of an address (2130706433,
  // 0x7f.1, 127.1, [::ffff:7f00:1]) into its typed form, so the literal is
  // judged as the address the connection would go to.
  if (const auto literal = literal_address(host)) {
    if (is_forbidden(guard, *literal)) return std::string(kForbiddenLiteral);
    // A literal is connected as written: there is nothing to resolve.
    return std::nullopt;
  }

  const std::uint16_t port = url.port_or_default().value_or(url.scheme() == "https" ? 443 : 80);
  const auto resolved = guard.lookup ? guard.lookup(host_text, port) : getaddrinfo_lookup(host_text, port);
  // An unresolvable name is not refused here: the connection attempt fails
  // later, in the connection hook.
  if (!resolved) return std::nullopt;
  const bool any_forbidden =
      std::ranges::any_of(*resolved, [&](const Address& address) { return is_forbidden(guard, address); });
  if (any_forbidden) return std::string(kForbiddenResolution);
  return std::nullopt;
}

core::Task<std::expected<AddressList, HostCheckError>> check_stream_host(std::string name, TargetGuard guard) {
  if (is_refused_host_name(name)) {
    co_return std::unexpected(HostCheckError{HostCheckFailure::permission_denied, std::string(kRefusedName)});
  }

  if (const auto literal = parse_literal(name)) {
    if (is_forbidden(guard, *literal)) {
      co_return std::unexpected(HostCheckError{HostCheckFailure::permission_denied,
                                               fmt::format("SSRF blocked: IP {} is private or loopback",
                                                           literal->to_string())});
    }
    co_return AddressList{*literal};
  }

  std::expected<AddressList, std::string> resolved;
  if (guard.lookup_async) {
    auto pending = guard.lookup_async(name);
    resolved = co_await std::move(pending);
  } else {
    auto pending = net::resolve_system(name);
    resolved = co_await std::move(pending);
  }
  // The resolver's own text goes on unchanged; the upstream request then
  // fails as a connection failure.
  if (!resolved) co_return std::unexpected(HostCheckError{HostCheckFailure::not_found, std::move(resolved.error())});

  // One forbidden address fails the whole name: dropping it and connecting to
  // the rest would still let a rebinding name pick where we go.
  AddressList permitted;
  for (const auto& address : *resolved) {
    if (is_forbidden(guard, address)) {
      co_return std::unexpected(
          HostCheckError{HostCheckFailure::permission_denied,
                         fmt::format("SSRF/DNS-Rebinding blocked: {} resolved to private/loopback IP {}", name,
                                     address.to_string())});
    }
    permitted.push_back(address);
  }
  if (permitted.empty()) {
    co_return std::unexpected(
        HostCheckError{HostCheckFailure::not_found, fmt::format("No IP address found for {}", name)});
  }
  co_return permitted;
}

}  // namespace melvra::stream
