// The guard of the stream proxy: the proxy fetches whatever URL a page hands
// it, so every target, every redirect target and every address connected to
// is checked here, to keep pages away from this machine and its local network.
//
//   if (auto refusal = stream::validate_stream_target(url, guard)) -> 400/403 with *refusal
//   co_await stream::check_stream_host(name, guard)   // inside the client's resolve hook
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/runtime.h"
#include "core/url/url.h"

namespace melvra::stream {

using Address = boost::asio::ip::address;
using AddressList = std::vector<Address>;

// Loopback, private, link-local, shared, documentation, unspecified and
// broadcast IPv4 ranges; IPv6 loopback, unspecified, multicast, unique-local,
// link-local, and the IPv4-compatible and IPv4-mapped forms of a forbidden
// IPv4 address.
bool is_forbidden_ip(const Address& address);

// "localhost" and names under .localhost, .local, .internal, .lan and
// .home.arpa, without regard to ASCII case and after one trailing dot is
// dropped ("localhost." is refused too).
bool is_refused_host_name(std::string_view host);

// The lookups and the address rule the guard uses. Production code uses the
// defaults; tests replace the lookups with a fake resolver, and unit tests of
// the handler may allow loopback addresses.
struct TargetGuard {
  // A plain blocking lookup of host and port; an error means the name does
  // not resolve.
  std::function<std::expected<AddressList, std::string>(const std::string& host, std::uint16_t port)> lookup;
  // The same on the task runtime.
  std::function<core::Task<std::expected<AddressList, std::string>>(std::string host)> lookup_async;
  std::function<bool(const Address&)> forbidden = is_forbidden_ip;

  // The system resolver and `is_forbidden_ip`.
  static TargetGuard system();
};

// nullopt when the target may be fetched, else the refusal text.
std::optional<std::string> validate_stream_target(const core::url::Url& url, const TargetGuard& guard);

enum class HostCheckFailure : std::uint8_t { permission_denied, not_found };
struct HostCheckError {
  HostCheckFailure kind;
  std::string text;
};

// The addresses a host name may be connected to (in resolution order), or
// why not. A name that is an address literal is checked as that address.
core::Task<std::expected<AddressList, HostCheckError>> check_stream_host(std::string name, TargetGuard guard);

}  // namespace melvra::stream
