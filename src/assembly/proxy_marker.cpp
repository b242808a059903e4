/*
 * Finds a proxy left in a marker file and builds the browser's switch strings. The marker's text
 * is read whole, stripped of outer blanks and passed to accept_proxy_url, which lets the HTTP
 * client's parser judge it first and then applies narrower rules on the text itself. The result is
 * either one URL with a scheme or nothing, and no state is kept between calls. The switch builders
 * do no checking of their own, so the URL has to be accepted before it reaches them.
 */
#include "assembly/proxy_marker.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/log.h"
#include "assembly/process.h"
#include "net/proxy.h"

namespace melvra::assembly {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The parsed host may only be a plain name or address; an IPv6 address
// (which holds ':') came bracketed.
bool is_plain_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  for (const char c : host) {
    // The cast matters: std::isalnum is undefined for a negative char, which a byte from 0x80 up
    // can be.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> accept_proxy_url(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::nullopt;  // blanks and control characters
  }
  // The scheme, host and port rules are the HTTP client's own.
  const auto parsed = net::parse_proxy_url(text);
  if (!parsed || !is_plain_host(parsed->host)) return std::nullopt;
  const auto separator = text.find("://");
  std::string_view authority = separator == std::string_view::npos ? text : text.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.ends_with(':')) return std::nullopt;  // a port separator without a port
  // Text with a scheme is returned as it was written, with any credentials or path still in it.
  if (separator != std::string_view::npos) return std::string(text);
  // host:port, the form proxy tools print; a bare host is not enough.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.substr(colon + 1).find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return "http://" + std::string(text);
}

std::optional<std::string> read_proxy_marker() {
  const char* home = std::getenv("USERPROFILE");
  if (home == nullptr) home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  const std::filesystem::path marker = std::filesystem::path(home) / "melvra" / ".proxy_active";
  std::error_code error;
  // The error_code overload turns a failed lookup into false instead of an exception.
  if (!std::filesystem::is_regular_file(marker, error)) return std::nullopt;
  std::ifstream file(marker, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream buffer;
  // An empty file inserts nothing and sets the fail bit on the buffer, not on the file, so it goes
  // on as empty text and ends as no proxy.
  buffer << file.rdbuf();
  if (file.bad()) return std::nullopt;
  const std::string text = buffer.str();
  // A view into `text`, which must therefore stay alive until the value has been accepted.
  const std::string_view value = trim(text);
  if (value.empty()) return std::nullopt;
  auto accepted = accept_proxy_url(value);
  // The marker may hold credentials: the line never shows its content.
  if (!accepted) MELVRA_ERROR("melvra", log::tag::net, "ignoring the proxy marker: it does not hold a proxy URL");
  return accepted;
}

std::string browser_args_without_proxy() { return first_browser_args() + " --disable-background-timer-throttling"; }

// The URL is inserted without quotes, so a blank in it would start another switch. The joined
// literals form one fmt format string: a literal brace added to a switch must be doubled.
std::string browser_args_with_proxy(std::string_view proxy_url) {
  return fmt::format(
      "--app-name=Melvra --app-user-model-id=" MELVRA_APP_IDENTIFIER " "
      "--disable-features=HardwareMediaKeyHandling,MediaSessionService,GlobalMediaControls,"
      "CalculateNativeWinOcclusion,AudioServiceOutOfProcess,AudioServiceSandbox "
      "--autoplay-policy=no-user-gesture-required --enable-features=NetworkServiceInProcess "
      "--use-fake-ui-for-media-stream --enable-gpu-rasterization --enable-zero-copy --ignore-gpu-blocklist "
      "--disable-background-timer-throttling --proxy-server={}",
      proxy_url);
}

}  // namespace melvra::assembly
