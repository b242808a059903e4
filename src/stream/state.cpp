#include "stream/state.h"

#include <algorithm>

namespace melvra::stream {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme.front())) return false;
  return std::ranges::all_of(scheme, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// A registered name or IPv4 address, percent-escapes and non-ASCII allowed.
bool valid_name(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_' || c == '~' || c == '%' ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

// "[...]" with an IPv6 address and an optional zone.
bool valid_bracketed(std::string_view host) {
  if (host.size() < 3) return false;
  return std::ranges::all_of(host.substr(1, host.size() - 2),
                             [](char c) { return is_alpha(c) || is_digit(c) || c == ':' || c == '.' || c == '%'; });
}

bool valid_port(std::string_view port) {
  return port.size() <= 5 && std::ranges::all_of(port, is_digit);
}

}  // namespace

void FailureLog::record(const std::string& target, Failure failure) {
  core::MutexLock lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == target; });
  if (entries_.size() >= kMaxFailures) entries_.pop_front();
  entries_.emplace_back(target, std::move(failure));
}

void FailureLog::clear(const std::string& target) {
  core::MutexLock lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == target; });
}

std::optional<FailureLog::Failure> FailureLog::find(const std::string& target) const {
  core::MutexLock lock(mutex_);
  for (const auto& [key, failure] : entries_) {
    if (key == target) return failure;
  }
  return std::nullopt;
}

UpstreamHandle StreamState::current_client() {
  if (first_client_) first_client_->get();
  return client.get();
}

void StreamState::build_client_on_first_use(std::optional<std::string> proxy) {
  first_client_.emplace([this, proxy = std::move(proxy)] { (void)client.swap(build_stream_client(runtime, proxy, guard)); });
}

void StreamState::replace_client(std::optional<std::string> proxy) {
  // A replacement settles the first client as well: once it is in place, a
  // deferred first client is never built.
  if (first_client_) first_client_->settle();
  auto replaced = client.swap(build_stream_client(runtime, std::move(proxy), guard));
  replaced.reset();  // the old client goes away outside the lock, once its requests end
}

core::OnceCell<std::shared_ptr<StreamState>>& stream_state_cell() {
  static core::OnceCell<std::shared_ptr<StreamState>> cell;
  return cell;
}

std::string redact_proxy_url(std::string_view url) {
  std::string_view scheme;
  std::string_view rest = url;
  if (const auto separator = url.find("://"); separator != std::string_view::npos) {
    // A "scheme" that is not one may be a password holding "://".
    if (valid_scheme(url.substr(0, separator))) {
      scheme = url.substr(0, separator);
      rest = url.substr(separator + 3);
    }
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The credentials end at the last '@' of the authority.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::string(kHiddenProxyUrl);
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::string(kHiddenProxyUrl);
      port = after.substr(1);
    }
    if (!valid_bracketed(host)) return std::string(kHiddenProxyUrl);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!valid_name(host)) return std::string(kHiddenProxyUrl);
  }
  if (!valid_port(port)) return std::string(kHiddenProxyUrl);

  std::string out;
  if (!scheme.empty()) out.append(scheme).append("://");
  out.append(host);
  if (!port.empty()) out.append(":").append(port);
  return out;
}

}  // namespace melvra::stream
