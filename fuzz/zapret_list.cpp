// The domain list's edits on any text. The first byte says add or remove and
// how many domains follow (each a length and its bytes), the rest is the
// list. Only domains the command accepts are tried: not empty, without
// white space or control characters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "integrations/zapret.h"

namespace integrations = melvra::integrations;

namespace {

bool acceptable(std::string_view domain) {
  return !domain.empty() && std::none_of(domain.begin(), domain.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

std::size_t count(const std::vector<std::string>& lines, const std::string& domain) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), domain));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  melvra::fuzz::Input input(data, size);
  const std::uint8_t head = input.byte();
  const bool adding = (head & 1) != 0;
  std::vector<std::string> domains;
  for (int i = 0; i < (head >> 1) % 5; ++i) {
    std::string domain = input.text(64);
    if (!acceptable(domain)) return 0;
    domains.push_back(std::move(domain));
  }
  const std::string_view text = input.rest_text();
  const std::vector<std::string> before = integrations::zapret_list_lines(text);

  const auto edited = integrations::edit_zapret_list(text, domains, adding);
  const std::vector<std::string> after = edited ? integrations::zapret_list_lines(*edited) : before;
  // Rewritten lines are trimmed and end in LF alone.
  if (edited) FUZZ_CHECK(edited->find("\r\n") == std::string::npos);
  for (const auto& domain : domains) {
    if (adding) {
      FUZZ_CHECK(count(after, domain) >= 1);
      // Nothing already listed is added again.
      FUZZ_CHECK(count(after, domain) == std::max<std::size_t>(count(before, domain), 1));
    } else {
      const std::size_t given = count(domains, domain);
      const std::size_t listed = count(before, domain);
      FUZZ_CHECK(count(after, domain) == listed - std::min(given, listed));
    }
  }
  if (edited) FUZZ_CHECK(after != before);
  // The same edit once more changes nothing when adding; removing takes the
  // next equal lines.
  if (adding) FUZZ_CHECK(!integrations::edit_zapret_list(edited ? std::string_view(*edited) : text, domains, true));
  return 0;
}
