// The backend answers under two registrable domains with the same host labels
// under each. When a host of the primary domain fails at the connection level
// or with a gateway error, callers try the same URL on the other domain and
// the switch is remembered process-wide, so that later requests go to the
// fallback domain first:
//
//   for (const auto& url : api_url_candidates(target)) {
//     ... on a retryable failure with another candidate left: mark_api_fallback(url), next
//     ... on an answer that is kept:                          record_api_success(url)
//   }
//
// The memory is two relaxed atomics (a flag and a Unix time), no lock; the
// last writer wins for each. After the first switch every request tries the
// fallback domain first for as long as it answers; an answer kept from the
// primary domain clears the state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"

namespace melvra::core::url {
class Url;
}  // namespace melvra::core::url

namespace melvra::api {

// How long a switch away from the primary domain holds at least.
inline constexpr std::uint64_t kFallbackHoldSeconds = 900;

// The host (as the URL parser gives it, lower case) is the primary or the
// fallback domain, or lies below one of them.
bool is_api_domain_host(std::string_view host);
// The same for the primary domain alone.
bool is_primary_api_host(std::string_view host);

// The same URL on the other domain, with every other part unchanged; none for
// a URL that does not parse, has no host or lies outside both domains.
std::optional<std::string> swap_api_domain(std::string_view url);

// One or two URLs in the order to try: a backend URL with its counterpart on
// the other domain (fallback first while a switch holds), anything else alone.
std::vector<std::string> api_url_candidates(std::string_view url);
// The same for a URL the caller has parsed already (`parsed` is `url` parsed).
std::vector<std::string> api_url_candidates(std::string_view url, const core::url::Url& parsed);
// The same given what `api_url_counterpart` answered for that URL.
std::vector<std::string> api_url_candidates(std::string_view url, const core::url::Url& parsed,
                                            const std::optional<std::string>& counterpart);
// The same order as views of `url` and `counterpart`, which must outlive it.
struct ApiUrlOrder {
  std::array<std::string_view, 2> urls;
  std::size_t count = 1;
  std::span<const std::string_view> view() const { return {urls.data(), count}; }
};
ApiUrlOrder api_url_order(std::string_view url, const core::url::Url& parsed,
                          const std::optional<std::string>& counterpart);
// The URL on the other domain that `api_url_candidates` pairs with `url`
// (`parsed` is `url` parsed), or none when it stands alone.
std::optional<std::string> api_url_counterpart(std::string_view url, const core::url::Url& parsed);

// After a failure of `url` that switched to the next candidate: a primary
// host starts (or renews) the switch; any other URL changes nothing.
void mark_api_fallback(std::string_view url);

// After an answer of `url` was kept: the primary domain clears the switch,
// the fallback domain confirms it (and keeps it past the hold time).
void record_api_success(std::string_view url);
// The same for a URL already parsed.
void record_api_success(const core::url::Url& url);

// Whether a transport error allows trying the next candidate: a time-out or a
// connection failure, or a text that speaks of DNS, a temporarily unavailable
// service, a time-out or the connection.
bool is_retryable_error(const net::Error& error);

// The two cells, for diagnostics and tests.
struct FallbackState {
  bool active = false;
  std::uint64_t until = 0;
  bool operator==(const FallbackState&) const = default;
};
FallbackState api_fallback_state();
// Back to the state of a fresh start.
void reset_api_fallback();

}  // namespace melvra::api
