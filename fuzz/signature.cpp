// The recognition signature's input: a sample rate and 16-bit samples as a
// capture hands them over (at most 20 s of them, more than a capture takes).
// The signature is a data URL whose bytes are those of `signature_bytes`,
// with the header's length of the working signal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "modules/shazam/signature.h"

namespace modules = melvra::modules;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  melvra::fuzz::Input input(data, size);
  // Sound servers offer rates from 1 Hz to 768 kHz.
  const std::uint32_t rate = input.u32() % 768'001;
  const auto rest = input.rest();
  std::vector<std::int16_t> samples(rest.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), rest.data(), samples.size() * 2);
  samples.resize(std::min<std::size_t>(samples.size(), std::size_t{rate} * 20));

  const auto working = modules::resample_to_16k(samples, rate);
  if (rate == 0) FUZZ_CHECK(working.empty());
  for (const float value : working) FUZZ_CHECK(value >= -1.0F && value <= 1.0F);

  const auto bytes = modules::signature_bytes(samples, rate);
  FUZZ_CHECK(bytes.size() >= 56);
  const std::string url = modules::shazam_signature(samples, rate);
  FUZZ_CHECK(url.starts_with(modules::kSignaturePrefix));
  // Standard base64 of the same bytes: four characters for every three.
  FUZZ_CHECK(url.size() - modules::kSignaturePrefix.size() == (bytes.size() + 2) / 3 * 4);
  return 0;
}
