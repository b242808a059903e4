/*
 * Turns the build's macros into the host names the program asks for. The two domains are chosen
 * once and kept in a function-local static, and the accessors hand out views into it; the labels
 * are literals, and host_under joins a label and a domain into a new string. In test-hook builds
 * an override has to pass is_plain_domain before it replaces the build's value.
 */
#include "config/domains.h"

#include <cstdlib>

#ifndef MELVRA_PRIMARY_DOMAIN
#error "MELVRA_PRIMARY_DOMAIN must be defined by the build"
#endif
#ifndef MELVRA_FALLBACK_DOMAIN
#error "MELVRA_FALLBACK_DOMAIN must be defined by the build"
#endif
#ifndef MELVRA_API_HOST_LABEL
#error "MELVRA_API_HOST_LABEL must be defined by the build"
#endif
#ifndef MELVRA_MEDIA_HOST_LABEL
#error "MELVRA_MEDIA_HOST_LABEL must be defined by the build"
#endif

namespace melvra::config::domains {

namespace {

struct Domains {
  std::string primary;
  std::string fallback;
};

// Called only in test-hook builds, hence the attribute. Only A to Z change, whatever the locale.
[[maybe_unused]] std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The build's value, or in test-hook builds a usable value from the
// environment. An unusable override is ignored rather than half-applied.
std::string setting(std::string_view built, [[maybe_unused]] const char* variable) {
#ifdef MELVRA_TEST_HOOKS
  if (const char* value = std::getenv(variable); value != nullptr) {
    // Lowered before the check, which refuses capitals: "Example.ORG" is accepted as
    // "example.org".
    std::string candidate = lower_ascii(value);
    if (is_plain_domain(candidate)) return candidate;
  }
#endif
  return std::string(built);
}

const Domains& domains() {
  // A static, so the views made from these strings stay valid after the accessors return.
  static const Domains value{setting(MELVRA_PRIMARY_DOMAIN, "MELVRA_TEST_PRIMARY_DOMAIN"),
                             setting(MELVRA_FALLBACK_DOMAIN, "MELVRA_TEST_FALLBACK_DOMAIN")};
  return value;
}

}  // namespace

std::string_view primary_domain() { return domains().primary; }
std::string_view fallback_domain() { return domains().fallback; }

std::string_view api_label() { return MELVRA_API_HOST_LABEL; }
std::string_view media_label() { return MELVRA_MEDIA_HOST_LABEL; }

std::string host_under(std::string_view label, std::string_view domain) {
  std::string host;
  host.reserve(label.size() + 1 + domain.size());
  host.append(label).append(".").append(domain);
  return host;
}

bool is_plain_domain(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  char previous = '\0';
  for (const char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    // Two dots in a row enclose an empty label: "a..b" fails at the second dot.
    if (!allowed || (c == '.' && previous == '.')) return false;
    previous = c;
  }
  return true;
}

}  // namespace melvra::config::domains
