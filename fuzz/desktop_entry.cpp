// The desktop entries the registration at start reads (the program's
// installed entry) and writes (the user's handler entry). The input, read as
// an entry, gives its Exec program and MimeType list without fault; written
// as a program path into an entry of our own, it comes back unchanged from
// the entry's Exec line, with the entry still one group of four keys.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/linux/xdg.h"

namespace desktop = melvra::platform::linux_desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (const auto exec = desktop::desktop_entry_value(text, "Exec")) (void)desktop::exec_program(*exec);
  (void)desktop::desktop_entry_value(text, "MimeType");

  const std::string entry =
      "[Desktop Entry]\nType=Application\nExec=" + desktop::exec_argument(text) + " %u\nMimeType=x-scheme-handler/melvra;\n";
  std::size_t lines = 0;
  for (const char c : entry) lines += c == '\n' ? 1 : 0;
  FUZZ_CHECK(lines == 4);
  const auto exec = desktop::desktop_entry_value(entry, "Exec");
  FUZZ_CHECK(exec.has_value());
  FUZZ_CHECK(desktop::exec_program(*exec) == text);
  FUZZ_CHECK(desktop::desktop_entry_value(entry, "MimeType") == "x-scheme-handler/melvra;");
  return 0;
}
