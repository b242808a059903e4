// The URL parser: any text, alone and against a base (the text is cut in two
// at the first line feed). What parses must serialize to a URL that parses
// back to itself, what does not gets a named reason, and form pairs must
// survive their own serialization.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/storage.h"
#include "core/url/url.h"
#include "fuzz_support.h"

namespace url = melvra::core::url;

namespace {

void check_stable(const url::Url& parsed) {
  const std::string href = parsed.href();
  FUZZ_CHECK(melvra::core::is_valid_utf8(href));
  const auto again = url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  // The getters read the same record.
  (void)parsed.origin();
  (void)parsed.host();
  (void)parsed.port_or_default();
  (void)parsed.query_pairs();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = url::parse(text);
  if (parsed) check_stable(*parsed);
  // The reason of a failure is always a named one, never the catch-all.
  const auto described = url::parse_or_error(text);
  FUZZ_CHECK(described.has_value() == parsed.has_value());
  if (!described) FUZZ_CHECK(!described.error().empty() && described.error() != "invalid URL");

  const auto cut = text.find('\n');
  if (cut != std::string_view::npos) {
    if (const auto base = url::parse(text.substr(cut + 1))) {
      if (const auto relative = url::parse(text.substr(0, cut), &*base)) check_stable(*relative);
    }
  }

  const auto pairs = url::form_urlencoded_parse(text);
  FUZZ_CHECK(url::form_urlencoded_parse(url::form_urlencoded_serialize(pairs)) == pairs);
  (void)url::percent_decode(text);
  return 0;
}
