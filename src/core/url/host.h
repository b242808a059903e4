// Host parsing: domains through IDNA, IPv4 in all its number forms, IPv6 and
// the opaque hosts of non-special schemes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/url/url.h"

namespace melvra::core::url::detail {

// Why a host or a URL is refused, as `parse_or_error` says it.
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kInvalidDomainName = "invalid international domain name";

// `input` is the host as it appeared in the URL (UTF-8, possibly percent-encoded).
// Opaque parsing is for non-special schemes. The error is one of the texts
// above.
std::expected<Host, std::string_view> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII without the strict DNS rules: nullopt when IDNA refuses it.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Whether a domain's last label is a number, which makes the whole host an
// IPv4 address (and an invalid one makes the URL fail).
bool ends_in_a_number(std::string_view ascii_domain);
std::optional<std::uint32_t> parse_ipv4(std::string_view ascii_domain);
// The text between the brackets.
std::optional<Ipv6Address> parse_ipv6(std::string_view input);

std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace melvra::core::url::detail
