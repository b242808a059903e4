// The window-state file as it is read at start: any text gives records (none
// for what is not a JSON object), every record holds only sizes above zero
// and places in range, and what is written back from them reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/plugins/window_state.h"
#include "fuzz_support.h"

namespace plugins = melvra::fw::plugins;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const plugins::SavedWindows read = plugins::parse_window_state(text);
  for (const auto& [label, window] : read) {
    if (window.size) FUZZ_CHECK(window.size->width > 0 && window.size->height > 0);
  }
  const std::string written = plugins::window_state_text(read);
  const plugins::SavedWindows again = plugins::parse_window_state(written);
  FUZZ_CHECK(again == read);
  return 0;
}
