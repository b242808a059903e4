/*
 * Turns a marker file in the user's home into a checked proxy URL, and builds the browser switch
 * strings for running with and without a proxy. read_proxy_marker finds and trims the file's text,
 * then leaves the verdict to accept_proxy_url. A URL that passes has the form
 * browser_args_with_proxy puts behind its last switch. Nothing here touches the environment; the
 * functions hand back values.
 */
#include "main/proxy_marker.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/log.h"
#include "main/process.h"

namespace melvra::main {

namespace {

constexpr std::array<std::string_view, 6> kProxySchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// One to five digits worth 1 to 65535. The length cap keeps the sum at 99999 or below, so it
// cannot wrap; "0" fails and "00080" passes as 80.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Brackets mark an IPv6 literal, whose colons the loop below would refuse; "[]" fails on its size.
bool is_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return host.size() > 2 && host.back() == ']';
  for (const char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> accept_proxy_url(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The URL ends up in a switch string separated by blanks, where a blank inside it would begin
  // another switch.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::nullopt;  // blanks and control characters
  }
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) {
    // host:port, the form proxy tools print.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || !is_host(text.substr(0, colon)) || !is_port(text.substr(colon + 1))) {
      return std::nullopt;
    }
    return "http://" + std::string(text);
  }
  std::string scheme(text.substr(0, separator));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (std::find(kProxySchemes.begin(), kProxySchemes.end(), scheme) == kProxySchemes.end()) return std::nullopt;
  std::string_view authority = text.substr(separator + 3);
  // The path goes first, so an '@' in it is not taken for the end of the credentials. Of those
  // left the last one counts: "u:p@q@h:80" leaves "h:80".
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  std::string_view host = authority;
  const auto colon = authority.rfind(':');
  // A ']' behind the last colon means the colon belongs to an IPv6 address: "[::1]" has no port,
  // while "[::1]:1080" splits into "[::1]" and 1080.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    if (!is_port(authority.substr(colon + 1))) return std::nullopt;
    host = authority.substr(0, colon);
  }
  if (!is_host(host)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> read_proxy_marker() {
  const char* home = std::getenv("USERPROFILE");
  if (home == nullptr) home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  const std::filesystem::path marker = std::filesystem::path(home) / "melvra" / ".proxy_active";
  std::error_code error;
  // With the error argument a failed lookup gives false instead of throwing, so a missing marker
  // silently means no proxy.
  if (!std::filesystem::is_regular_file(marker, error)) return std::nullopt;
  std::ifstream file(marker, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream buffer;
  buffer << file.rdbuf();
  if (file.bad()) return std::nullopt;
  const std::string text = buffer.str();
  const std::string_view value = trim(text);
  if (value.empty()) return std::nullopt;
  auto accepted = accept_proxy_url(value);
  // The marker may hold credentials: the line never shows its content.
  if (!accepted) MELVRA_ERROR("melvra", log::tag::net, "ignoring the proxy marker: it does not hold a proxy URL");
  return accepted;
}

std::string browser_args_without_proxy() { return first_browser_args() + " --disable-background-timer-throttling"; }

// Keeps its own list rather than extending first_browser_args, so a switch added there does not
// show up here. `proxy_url` goes in unchecked and must already have passed accept_proxy_url.
std::string browser_args_with_proxy(std::string_view proxy_url) {
  return fmt::format(
      "--app-name=Melvra --app-user-model-id=com.melvra.app "
      "--disable-features=HardwareMediaKeyHandling,MediaSessionService,GlobalMediaControls,"
      "CalculateNativeWinOcclusion,AudioServiceOutOfProcess,AudioServiceSandbox "
      "--autoplay-policy=no-user-gesture-required --enable-features=NetworkServiceInProcess "
      "--use-fake-ui-for-media-stream --enable-gpu-rasterization --enable-zero-copy --ignore-gpu-blocklist "
      "--disable-background-timer-throttling --proxy-server={}",
      proxy_url);
}

}  // namespace melvra::main
