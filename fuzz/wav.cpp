// The capture test hook's WAV reader: the input is the file. Whatever its
// header declares, the reader refuses it with its own error or reads what
// the file holds: at most one sample for each byte of it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "input_file.h"
#include "modules/shazam/capture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = melvra::fuzz::input_file("input.wav", std::string_view(reinterpret_cast<const char*>(data), size));
  auto source = melvra::modules::open_wav_capture(file);
  if (!source) {
    FUZZ_CHECK(source.error().starts_with("MELVRA_TEST_CAPTURE_WAV: "));
    return 0;
  }
  const auto captured = melvra::modules::capture_from(**source, 60.0f, [] { return false; });
  if (!captured) {
    FUZZ_CHECK(captured.error().starts_with("format: "));
    return 0;
  }
  FUZZ_CHECK(captured->samples.size() <= size);
  return 0;
}
