// The sign-in window's return checks: which navigation of the window gives a
// result, and which cookie is a provider's sign-in cookie. The first byte
// picks the provider and whether a sign-in is under way; then come the host
// its sign-in opened, the page the window leaves, a cookie's domain and
// value, and the rest is the address the window goes to.
//
// A result needs the sign-in's provider and a page it leaves over https; a
// program link is never loaded; a cookie result carries the value so that
// the fragment reads back as exactly the one pair, with nothing in it that
// could end or split the fragment.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/storage.h"
#include "core/url/url.h"
#include "fuzz_support.h"
#include "modules/oauth.h"

namespace modules = melvra::modules;
namespace url = melvra::core::url;

namespace {

constexpr std::string_view kProviders[] = {"spotify", "deezer", "vk", "yandex", "other", ""};

bool ascii_host(std::string_view text) {
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

void check_navigation(const std::optional<modules::SignIn>& sign_in, const std::string& from, std::string_view to) {
  const auto verdict = modules::judge_auth_navigation(sign_in, from, to);
  const auto target = url::parse(to);
  const bool program_link = target && target->scheme() == "melvra" && target->hostname() == "oauth";
  if (program_link) FUZZ_CHECK(!verdict.allow);
  if (!verdict.result) {
    FUZZ_CHECK(!verdict.redirect);
    return;
  }
  FUZZ_CHECK(!verdict.allow);
  FUZZ_CHECK(sign_in.has_value());
  const auto left = url::parse(from);
  FUZZ_CHECK(left && left->scheme() == "https");
  const std::string prefix = "melvra://oauth/" + sign_in->provider;
  FUZZ_CHECK(verdict.result->starts_with(prefix));
  if (program_link) {
    FUZZ_CHECK(*verdict.result == target->href());
    FUZZ_CHECK(target->pathname() == "/" + sign_in->provider);
    return;
  }
  FUZZ_CHECK(verdict.redirect && verdict.redirect->provider == sign_in->provider);
  FUZZ_CHECK(target && target->scheme() == "https");
  FUZZ_CHECK(*verdict.result == prefix + "#" + verdict.redirect->fragment);
}

void check_cookie(std::string_view provider, const std::string& domain, const std::string& value) {
  const auto name = modules::auth_cookie_name(provider);
  const bool belongs = modules::cookie_belongs_to(provider, domain);
  if (belongs) {
    std::string host = domain.starts_with('.') ? domain.substr(1) : domain;
    for (char& c : host) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    FUZZ_CHECK(!host.empty() && ascii_host(host));
    FUZZ_CHECK(host.find("..") == std::string::npos && !host.starts_with('.') && !host.ends_with('.'));
  }
  const auto result = modules::auth_cookie_result(
      provider, {.name = name ? std::string(*name) : std::string("sp_dc"), .value = value, .domain = domain});
  if (!result) return;
  FUZZ_CHECK(name && belongs);
  const std::string prefix = "melvra://oauth/" + std::string(provider) + "#";
  FUZZ_CHECK(result->starts_with(prefix));
  const std::string_view fragment = std::string_view(*result).substr(prefix.size());
  FUZZ_CHECK(fragment.find_first_of("#& \r\n\t") == std::string_view::npos);
  if (!melvra::core::is_valid_utf8(value)) return;
  const auto pairs = url::form_urlencoded_parse(fragment);
  FUZZ_CHECK(pairs.size() == 1 && pairs[0].first == *name && pairs[0].second == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  melvra::fuzz::Input input(data, size);
  const std::uint8_t pick = input.byte();
  const std::string_view provider = kProviders[(pick & 0x7F) % std::size(kProviders)];
  std::optional<modules::SignIn> sign_in;
  const std::string start_host = input.text(64);
  if ((pick & 0x80) == 0) sign_in = modules::SignIn{std::string(provider), start_host};
  const std::string from = input.text(200);
  const std::string domain = input.text(64);
  const std::string value = input.text(200);
  check_navigation(sign_in, from, input.rest_text());
  check_cookie(provider, domain, value);
  return 0;
}
