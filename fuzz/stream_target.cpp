// The stream proxy's guard, its pure part: a URL text checked against a
// resolver that answers what the input says. A target that passes names no
// refused host, and nothing it resolves to (or is, as a literal) is
// forbidden; the IPv4-mapped form of an address is judged as the address.
//
// Input: the resolver's answer (a count byte, 0 for "does not resolve", then
// for each address a family byte and 4 or 16 bytes), then the URL text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "stream/target.h"

namespace stream = melvra::stream;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

namespace {

stream::Address read_address(melvra::fuzz::Input& input) {
  if ((input.byte() & 1) == 0) return address_v4(input.u32());
  address_v6::bytes_type bytes{};
  for (auto& byte : bytes) byte = input.byte();
  return address_v6(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  melvra::fuzz::Input input(data, size);
  const std::size_t count = input.byte() % 4;
  stream::AddressList answer;
  for (std::size_t index = 0; index < count; ++index) answer.push_back(read_address(input));

  for (const auto& address : answer) {
    if (!address.is_v4()) continue;
    const auto mapped = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4());
    FUZZ_CHECK(stream::is_forbidden_ip(mapped) == stream::is_forbidden_ip(address));
  }

  stream::TargetGuard guard;
  bool looked_up = false;
  guard.lookup = [&](const std::string& host, std::uint16_t) -> std::expected<stream::AddressList, std::string> {
    FUZZ_CHECK(!stream::is_refused_host_name(host));
    looked_up = true;
    if (count == 0) return std::unexpected(std::string("no such name"));
    return answer;
  };

  const std::string text(input.rest_text());
  (void)melvra::core::url::for_log(text);
  const auto url = melvra::core::url::parse(text);
  if (!url) return 0;
  const auto refusal = stream::validate_stream_target(*url, guard);
  if (refusal) {
    FUZZ_CHECK(!refusal->empty());
    return 0;
  }
  FUZZ_CHECK(url->scheme() == "http" || url->scheme() == "https");
  FUZZ_CHECK(!stream::is_refused_host_name(url->hostname()));
  if (const auto v4 = url->ipv4()) FUZZ_CHECK(!stream::is_forbidden_ip(address_v4(*v4)));
  if (const auto v6 = url->ipv6()) {
    address_v6::bytes_type bytes{};
    for (std::size_t piece = 0; piece < 8; ++piece) {
      bytes[2 * piece] = static_cast<unsigned char>((*v6)[piece] >> 8);
      bytes[2 * piece + 1] = static_cast<unsigned char>((*v6)[piece] & 0xFF);
    }
    FUZZ_CHECK(!stream::is_forbidden_ip(address_v6(bytes)));
  }
  if (looked_up) {
    for (const auto& address : answer) FUZZ_CHECK(!stream::is_forbidden_ip(address));
  }
  return 0;
}
