// The accelerator parser of the hotkey command. A shortcut that parses has a
// canonical text that parses back to it, and letter case never matters.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/api/shortcuts.h"
#include "fuzz_support.h"
#include "modules/hotkeys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto shortcut = melvra::modules::parse_accelerator(text);

  std::string upper(text);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FUZZ_CHECK(melvra::modules::parse_accelerator(upper) == shortcut);
  if (!shortcut) return 0;

  const std::string canonical = melvra::fw::shortcut_text(*shortcut);
  const auto again = melvra::fw::parse_shortcut(canonical);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *shortcut);
  FUZZ_CHECK(melvra::fw::shortcut_text(*again) == canonical);
  return 0;
}
