// The proxy an earlier run left behind in <home>/melvra/.proxy_active, and
// the browser switches that follow from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace melvra::assembly {

// Accepts one proxy URL with the scheme http, https, socks4, socks4a, socks5
// or socks5h, or a bare host:port (which gets "http://"). Anything else,
// including text with blanks or control characters inside, is refused.
std::optional<std::string> accept_proxy_url(std::string_view text);

// Reads the marker (home from USERPROFILE, else HOME). A missing, unreadable
// or blank marker means no proxy; a marker that is not a proxy URL is
// logged and ignored.
std::optional<std::string> read_proxy_marker();

// The browser switches for the windows, with or without a proxy.
std::string browser_args_without_proxy();
std::string browser_args_with_proxy(std::string_view proxy_url);

}  // namespace melvra::assembly
