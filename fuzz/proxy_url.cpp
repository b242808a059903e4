// Proxy texts as the user, the marker file or the environment give them. One
// that parses names a known scheme, a host and a port, logs as nothing more
// than those, and reads back from its own normalised text as the same proxy.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/proxy.h"

namespace net = melvra::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto proxy = net::parse_proxy_url(text);
  if (!proxy) {
    FUZZ_CHECK(!proxy.error().empty());
    return 0;
  }
  const std::string_view scheme = proxy->scheme;
  FUZZ_CHECK(scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
             scheme == "socks5" || scheme == "socks5h");
  FUZZ_CHECK(!proxy->host.empty());
  FUZZ_CHECK(proxy->port != 0);
  FUZZ_CHECK(proxy->url.starts_with(proxy->scheme + "://"));
  // The log form carries no user information.
  const std::string logged = proxy->for_log();
  FUZZ_CHECK(logged.find('@') == std::string::npos);
  FUZZ_CHECK(logged.ends_with(":" + std::to_string(proxy->port)));

  const auto again = net::parse_proxy_url(proxy->url);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->url == proxy->url);
  FUZZ_CHECK(again->scheme == proxy->scheme && again->host == proxy->host && again->port == proxy->port);
  return 0;
}
