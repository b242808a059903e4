// The share-URL builders of the proxy tunnel. The first input byte picks the
// scheme; the rest is the URL. A configuration that builds serializes to
// JSON that reads back the same, and the log form of a URL never shows its
// credentials.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "integrations/share_url.h"

namespace integrations = melvra::integrations;

namespace {

// The log form is the scheme, the host and the port: no user part, query or
// fragment, and a secret shows only where the host and port spell it.
void check_log_form(std::string_view url, const std::string& secret, const std::string& host, std::uint16_t port) {
  const std::string log = integrations::share_url_for_log(url);
  const auto scheme_end = log.find("://");
  FUZZ_CHECK(scheme_end != std::string::npos);
  const std::string_view address = std::string_view(log).substr(scheme_end + 3);
  FUZZ_CHECK(address.find_first_of("@?#") == std::string_view::npos);
  if (secret.size() < 6 || address.find(secret) == std::string_view::npos) return;
  FUZZ_CHECK((host + ":" + std::to_string(port)).find(secret) != std::string::npos);
}

void check_config(const std::expected<nlohmann::json, std::string>& config) {
  if (!config) {
    FUZZ_CHECK(!config.error().empty());
    return;
  }
  const std::string text = integrations::serialize_tunnel_config(*config);
  const auto again = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!again.is_discarded());
  FUZZ_CHECK(again == *config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  melvra::fuzz::Input input(data, size);
  const std::uint8_t pick = input.byte();
  const std::string_view url = input.rest_text();
  switch (pick % 4) {
    case 0:
      if (const auto link = integrations::parse_vless_url(url)) check_log_form(url, link->uuid, link->host, link->port);
      check_config(integrations::build_vless_config(url));
      break;
    case 1:
      if (const auto link = integrations::parse_trojan_url(url)) check_log_form(url, link->password, link->host, link->port);
      check_config(integrations::build_trojan_config(url));
      break;
    case 2:
      if (const auto link = integrations::parse_shadowsocks_url(url)) {
        check_log_form(url, link->password, link->host, link->port);
      }
      check_config(integrations::build_shadowsocks_config(url));
      break;
    default:
      (void)integrations::decode_base64_strict(url, (pick & 4) != 0);
      break;
  }
  return 0;
}
