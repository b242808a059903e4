/*
 * Pairs a backend URL with its twin on the other domain and decides which of the two goes first.
 * `api_url_counterpart` finds the twin by swapping the domain at the end of the parsed host, and
 * `api_url_order` sorts the pair by two process-wide cells; the overloads that return strings copy
 * that order. `mark_api_fallback` and `record_api_success` write the cells, so the order follows
 * the domains' behaviour only if callers report how their attempts ended.
 */
#include "api/fallback.h"

#include <atomic>

#include "api/server_clock.h"
#include "config/domains.h"
#include "core/url/url.h"

namespace melvra::api {

namespace {

// Outlasts the hold time: an answer from the primary domain or a reset clears it, the passing of
// time does not.
constinit std::atomic<bool> g_fallback_active{false};
// End of the hold in Unix seconds; 0 means no hold.
constinit std::atomic<std::uint64_t> g_fallback_until{0};

bool is_at_or_below(std::string_view host, std::string_view domain) {
  // Without this, an empty domain would match a host that ends in a dot.
  if (domain.empty()) return false;
  if (host == domain) return true;
  // The dot check compares whole labels: "api.a.example" lies below "a.example", "bada.example"
  // does not.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// The host of a URL that parses and has a non-empty host.
std::optional<std::string> host_of(const core::url::Url& url) {
  const auto kind = url.host_kind();
  if (kind == core::url::HostKind::none || kind == core::url::HostKind::empty) return std::nullopt;
  return url.hostname();
}

// `url` with its host replaced, as the parser serialises it; none when the
// parser refuses the result. Scheme, user information, port, path, query and
// fragment are carried over as they are (already in their serialised form).
std::optional<std::string> with_host(const core::url::Url& url, std::string_view host) {
  std::string text = url.scheme();
  text += "://";
  if (!url.username().empty() || !url.password().empty()) {
    text += url.username();
    if (!url.password().empty()) text.append(":").append(url.password());
    text += '@';
  }
  text += host;
  if (url.port_number()) text.append(":").append(std::to_string(*url.port_number()));
  text += url.pathname();
  if (url.query()) text.append("?").append(*url.query());
  if (url.fragment()) text.append("#").append(*url.fragment());
  auto parsed = core::url::parse(text);
  if (!parsed) return std::nullopt;
  const auto new_host = host_of(*parsed);
  // A host the parser rewrote or read differently is refused, so a result always points at the
  // host asked for.
  if (!new_host || *new_host != host) return std::nullopt;
  return parsed->href();
}

}  // namespace

bool is_api_domain_host(std::string_view host) {
  return is_at_or_below(host, config::domains::primary_domain()) || is_at_or_below(host, config::domains::fallback_domain());
}

bool is_primary_api_host(std::string_view host) { return is_at_or_below(host, config::domains::primary_domain()); }

std::optional<std::string> swap_api_domain(std::string_view url) {
  const auto parsed = core::url::parse(url);
  if (!parsed) return std::nullopt;
  const auto host = host_of(*parsed);
  if (!host) return std::nullopt;
  const std::string_view primary = config::domains::primary_domain();
  const std::string_view fallback = config::domains::fallback_domain();

  std::string new_host;
  if (*host == primary) {
    new_host = fallback;
  } else if (*host == fallback) {
    new_host = primary;
  } else if (is_at_or_below(*host, primary)) {
    // The cut keeps the dot before the domain: with "api.a.example" (13 characters) and
    // "a.example" (9), the first 4, "api.", stay and the other domain follows.
    new_host = host->substr(0, host->size() - primary.size());
    new_host += fallback;
  } else if (is_at_or_below(*host, fallback)) {
    new_host = host->substr(0, host->size() - fallback.size());
    new_host += primary;
  } else {
    return std::nullopt;
  }
  return with_host(*parsed, new_host);
}

std::vector<std::string> api_url_candidates(std::string_view url) {
  const auto parsed = core::url::parse(url);
  if (!parsed) return {std::string(url)};
  return api_url_candidates(url, *parsed);
}

std::optional<std::string> api_url_counterpart(std::string_view url, const core::url::Url& parsed) {
  const auto host = host_of(parsed);
  if (!host || !is_api_domain_host(*host)) return std::nullopt;
  auto other = swap_api_domain(url);
  // Equal texts would mean trying one URL twice.
  if (!other || *other == url) return std::nullopt;
  return other;
}

std::vector<std::string> api_url_candidates(std::string_view url, const core::url::Url& parsed) {
  return api_url_candidates(url, parsed, api_url_counterpart(url, parsed));
}

std::vector<std::string> api_url_candidates(std::string_view url, const core::url::Url& parsed,
                                            const std::optional<std::string>& counterpart) {
  const ApiUrlOrder order = api_url_order(url, parsed, counterpart);
  return {order.view().begin(), order.view().end()};
}

ApiUrlOrder api_url_order(std::string_view url, const core::url::Url& parsed,
                          const std::optional<std::string>& counterpart) {
  if (!counterpart) return {{url, {}}, 1};
  std::string_view primary_url = url;
  std::string_view fallback_url = *counterpart;
  const auto host = host_of(parsed);
  // Callers may pass either twin, so both are put into fixed roles first: a `url` on the fallback
  // domain has its counterpart as the primary one.
  if (!host || !is_primary_api_host(*host)) std::swap(primary_url, fallback_url);

  const bool prefer_fallback = g_fallback_active.load(std::memory_order_relaxed) ||
                               unix_now() < g_fallback_until.load(std::memory_order_relaxed);
  if (prefer_fallback) return {{fallback_url, primary_url}, 2};
  return {{primary_url, fallback_url}, 2};
}

void mark_api_fallback(std::string_view url) {
  const auto parsed = core::url::parse(url);
  if (!parsed) return;
  const auto host = host_of(*parsed);
  // A failure on the fallback domain leaves the cells alone: if the primary domain is tried next
  // and its answer is kept, that answer clears the switch.
  if (!host || !is_primary_api_host(*host)) return;
  g_fallback_active.store(true, std::memory_order_relaxed);
  // A switch at Unix time 1000 holds while the clock reads below 1900; a further failure moves the
  // end on.
  g_fallback_until.store(unix_now() + kFallbackHoldSeconds, std::memory_order_relaxed);
}

void record_api_success(std::string_view url) {
  if (const auto parsed = core::url::parse(url)) record_api_success(*parsed);
}

void record_api_success(const core::url::Url& url) {
  const auto host = host_of(url);
  if (!host || !is_api_domain_host(*host)) return;
  if (is_primary_api_host(*host)) {
    g_fallback_active.store(false, std::memory_order_relaxed);
    g_fallback_until.store(0, std::memory_order_relaxed);
  } else {
    g_fallback_active.store(true, std::memory_order_relaxed);
  }
}

bool is_retryable_error(const net::Error& error) {
  if (error.is_timeout() || error.is_connect()) return true;
  // Errors that neither check above places are judged by their text, lower-cased because the
  // phrases are: "Connection reset" counts through "connection".
  std::string text = error.text();
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const std::string_view phrase : {"dns", "temporarily unavailable", "timed out", "connection"})
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

FallbackState api_fallback_state() {
  // Two separate loads: a writer in between can leave the pair with one old and one new value.
  return {g_fallback_active.load(std::memory_order_relaxed), g_fallback_until.load(std::memory_order_relaxed)};
}

void reset_api_fallback() {
  g_fallback_active.store(false, std::memory_order_relaxed);
  g_fallback_until.store(0, std::memory_order_relaxed);
}

}  // namespace melvra::api
