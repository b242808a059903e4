// The backend's host names. The backend answers under two registrable
// domains, a primary and a fallback, with the same host labels under each.
// Both domains and the API and media labels are settings of the build (CMake
// cache values); builds with test hooks let the environment replace the two
// domains so that the real code paths can be pointed at a local backend.
#pragma once

#include <string>
#include <string_view>

namespace melvra::config::domains {

// Lower-case registrable domains, e.g. "example.org". In test-hook builds
// MELVRA_TEST_PRIMARY_DOMAIN / MELVRA_TEST_FALLBACK_DOMAIN replace them; the
// environment is read once, on first use.
std::string_view primary_domain();
std::string_view fallback_domain();

// Host labels under either domain.
std::string_view api_label();
std::string_view media_label();
inline constexpr std::string_view realtime_label = "grpc";

// "<label>.<domain>".
std::string host_under(std::string_view label, std::string_view domain);
inline std::string api_host(std::string_view domain) { return host_under(api_label(), domain); }
inline std::string media_host(std::string_view domain) { return host_under(media_label(), domain); }
inline std::string realtime_host(std::string_view domain) { return host_under(realtime_label, domain); }

// Whether a text is usable as a lower-case domain or label: ASCII letters,
// digits, '-' and '.', not empty, no empty label.
bool is_plain_domain(std::string_view text);

}  // namespace melvra::config::domains
