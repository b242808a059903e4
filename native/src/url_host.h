// Which key a URL gets. The host is read from the URL's authority, never by
// comparing text prefixes, so that "https://api.example.org.evil.net/" or a
// URL with user information cannot pass for a backend API URL.
//
// The reading here is deliberately small and strict; it covers the URLs the
// request pipeline hands over (already serialised by the URL parser) and
// answers "not official" for anything it does not understand, so every doubt
// falls on the side of the other key. It is to be replaced by the shared URL
// parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace melvra::native {

struct UrlAuthority {
  std::string scheme;  // lower case
  std::string host;    // lower case, one trailing dot removed
  std::optional<std::uint16_t> port;
  bool has_user_info = false;
};

// "scheme://[userinfo@]host[:port]" at the start of an absolute URL; none when
// the text has no such authority, contains blanks or control characters,
// backslashes or percent signs in its authority, a bracketed host or a port
// that is not a number up to 65535.
std::optional<UrlAuthority> read_authority(std::string_view url);

// True for an https URL (no user information) whose host is the API host of
// the primary or the fallback backend domain. In test-hook builds, also for an
// http or https URL on localhost or 127.0.0.1 unless its port is 8000.
bool is_official_api_host(std::string_view url);

}  // namespace melvra::native
