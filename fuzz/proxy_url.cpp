// Proxy texts as the user, the marker file or the environment give them,
// through both readers: the user's proxy as the URL parser reads it and the
// client's own reader. What either accepts names a known scheme, a host and a
// port, logs as "scheme://host:port" and nothing more, and reads back from
// its own normalised text through the client's reader as the same proxy.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/proxy.h"

namespace net = melvra::net;

namespace {

void check(const net::ProxyUrl& proxy) {
  const std::string_view scheme = proxy.scheme;
  FUZZ_CHECK(scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
             scheme == "socks5" || scheme == "socks5h");
  FUZZ_CHECK(!proxy.host.empty());
  FUZZ_CHECK(proxy.port != 0);
  for (const char c : proxy.host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  FUZZ_CHECK(proxy.url.starts_with(proxy.scheme + "://"));
  // The log form carries no user information.
  const bool ipv6 = proxy.host.find(':') != std::string::npos;
  const std::string address = (ipv6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
  FUZZ_CHECK(proxy.for_log() == proxy.scheme + "://" + address);
  FUZZ_CHECK(proxy.url == proxy.for_log() || proxy.url.ends_with("@" + address));

  const auto again = net::parse_proxy_url(proxy.url);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == proxy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto user = net::parse_user_proxy_url(text)) check(*user);
  const auto proxy = net::parse_proxy_url(text);
  if (proxy) check(*proxy);
  else FUZZ_CHECK(!proxy.error().empty());
  return 0;
}
