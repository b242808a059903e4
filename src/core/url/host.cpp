#include "core/url/host.h"

#include <idn2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/url/encoding.h"

namespace melvra::core::url {
namespace detail {
namespace {

// Code points that can never be part of a host, not even an opaque one.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain additionally refuses the other C0 controls, '%' and DEL.
bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// One part of an IPv4 address: decimal, octal with a leading 0, hex with 0x.
// Values too large for any address saturate; the caller refuses them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // "0x" and "0" alone are zero.
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : part) {
    const char32_t cp = static_cast<unsigned char>(c);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(cp)) {
      digit = static_cast<unsigned>(hex_value(cp));
    } else if (radix != 16 && is_ascii_digit(cp) && static_cast<unsigned>(cp - '0') < radix) {
      digit = static_cast<unsigned>(cp - '0');
    } else {
      return std::nullopt;
    }
    value = std::min(value * radix + digit, kSaturated);
  }
  return value;
}

std::optional<Host> parse_opaque_host(std::string_view input) {
  if (std::ranges::any_of(input, is_forbidden_host_code_point)) return std::nullopt;
  Host host;
  host.name = percent_encode(input, EncodeSet::c0_control);
  host.kind = host.name.empty() ? HostKind::empty : HostKind::opaque;
  return host;
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(static_cast<unsigned char>(label[0])) == 'x' &&
         ascii_lower(static_cast<unsigned char>(label[1])) == 'n' && label[2] == '-' && label[3] == '-';
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // The forbidden ASCII code points survive IDNA unchanged, so refusing them
  // first changes no result and keeps NUL away from the C interface.
  if (std::ranges::any_of(domain, is_forbidden_domain_code_point)) return std::nullopt;
  // Label by label: an ASCII label that is not punycode only needs lower-casing,
  // since the mapping leaves every other ASCII code point alone and the checks
  // that would refuse some (hyphens, STD3 rules, DNS lengths) are off for URLs.
  // Only the other labels go to libidn2, so its DNS length limits never see
  // the whole name. The four full stops that IDNA maps to '.' separate labels.
  std::string out;
  std::string label;
  const auto flush = [&]() -> bool {
    if (is_ascii(label) && !starts_with_ace_prefix(label)) {
      for (const char c : label) out += static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    } else {
      char* raw = nullptr;
      if (idn2_to_ascii_8z(label.c_str(), &raw, IDN2_NONTRANSITIONAL) != IDN2_OK) return false;
      const std::unique_ptr<char, decltype(&idn2_free)> owned(raw, &idn2_free);
      for (const char* p = raw; *p != '\0'; ++p) out += static_cast<char>(ascii_lower(static_cast<unsigned char>(*p)));
    }
    label.clear();
    return true;
  };
  for (const char32_t cp : utf8_decode(domain)) {
    if (cp == '.' || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61) {
      if (!flush()) return std::nullopt;
      out += '.';
    } else {
      append_utf8(label, cp);
    }
  }
  if (!flush()) return std::nullopt;
  return out;
}

bool ends_in_a_number(std::string_view ascii_domain) {
  std::vector<std::string_view> parts = split_on_dots(ascii_domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  const auto digit = [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); };
  // All digits counts even when it is no valid number ("09"): such hosts fail.
  if (!last.empty() && std::ranges::all_of(last, digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view ascii_domain) {
  std::vector<std::string_view> parts = split_on_dots(ascii_domain);
  // One trailing dot is allowed: "127.0.0.1." is 127.0.0.1.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  // Every part but the last is one byte; the last fills the bytes left over,
  // which is how "127.1" and "2130706433" both mean 127.0.0.1.
  const std::uint64_t last = numbers.back();
  numbers.pop_back();
  if (std::ranges::any_of(numbers, [](std::uint64_t n) { return n > 255; })) return std::nullopt;
  if (last >= (std::uint64_t{1} << (8 * (4 - numbers.size())))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) -> char32_t {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : char32_t{0x110000};
  };
  const auto eof = [&] { return pointer >= input.size(); };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return std::nullopt;
    if (at(pointer) == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // The last 32 bits written as a dotted IPv4 address: "::ffff:1.2.3.4".
      if (length == 0) return std::nullopt;
      pointer -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        if (numbers_seen > 0) {
          if (at(pointer) != '.' || numbers_seen >= 4) return std::nullopt;
          ++pointer;
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        std::optional<unsigned> part;
        while (is_ascii_digit(at(pointer))) {
          const unsigned digit = at(pointer) - '0';
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return std::nullopt;
          ++pointer;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Move the pieces after "::" to the end; zeros fill the gap.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // "::" stands for the first longest run of at least two zero pieces.
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    const unsigned piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (piece >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

std::expected<Host, std::string_view> parse_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::unexpected(kInvalidIpv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(kInvalidIpv6);
    return Host{.kind = HostKind::ipv6, .ipv6 = *address};
  }
  if (is_opaque) {
    auto host = parse_opaque_host(input);
    if (!host) return std::unexpected(kInvalidDomainCharacter);
    return std::move(*host);
  }

  const std::string domain = utf8_sanitize(percent_decode(input));
  if (std::ranges::any_of(domain, is_forbidden_domain_code_point)) return std::unexpected(kInvalidDomainCharacter);
  const auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(kInvalidDomainName);
  if (ascii->empty()) return std::unexpected(kEmptyHost);
  if (std::ranges::any_of(*ascii, is_forbidden_domain_code_point)) return std::unexpected(kInvalidDomainCharacter);
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(kInvalidIpv4);
    return Host{.kind = HostKind::ipv4, .ipv4 = *address};
  }
  return Host{.kind = HostKind::domain, .name = *ascii};
}

}  // namespace detail

std::string Host::serialize() const {
  switch (kind) {
    case HostKind::ipv4: return detail::serialize_ipv4(ipv4);
    case HostKind::ipv6: return '[' + detail::serialize_ipv6(ipv6) + ']';
    case HostKind::domain:
    case HostKind::opaque: return name;
    case HostKind::none:
    case HostKind::empty: break;
  }
  return {};
}

}  // namespace melvra::core::url
