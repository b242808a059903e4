// ASF headers: the walk that decides whether the tag library may read a
// file, over the bytes in memory and over the same bytes as a file (both
// must decide alike), then the tag library's own reading of whatever the
// walk lets through. An input that passes the walk and still costs the
// reader much time or memory is a finding: run with -timeout and
// -rss_limit_mb low enough to catch it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_support.h"
#include "input_file.h"
#include "modules/files/asf_header.h"
#include "modules/files/track.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool sound = melvra::modules::asf_header_holds_together(std::span(data, size));
  const auto file = melvra::fuzz::input_file("input.wma", std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(melvra::modules::check_asf_header(file).has_value() == sound);
  const auto read = melvra::modules::read_track_metadata(file);
  if (!sound) {
    FUZZ_CHECK(!read && read.error() == "Failed to open file: " + std::string(melvra::modules::kAsfHeaderRefused));
  }
  return 0;
}
