// The song-recognition signature: spectral peaks of a few seconds of mono
// audio in the recognition service's binary layout, as a data URL.
//
// The audio is brought to 16 kHz (linear interpolation), cut into Hann-
// windowed frames of 2048 samples every 128 samples, and in four frequency
// bands each frame's strongest local maximum is kept when it stands above
// its neighbours in frequency and in time and above 0.08. The peaks are
// packed per band after a 56-byte header with a CRC-32, little-endian.
// Everything is computed in single precision; pure code, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace melvra::modules {

inline constexpr std::string_view kSignaturePrefix = "data:audio/vnd.shazam.sig;base64,";

// The working signal: `samples` at `rate` Hz as floats (sample / 32768) at
// 16 000 Hz. Rate 16 000 only scales; a rate of 0 gives nothing.
std::vector<float> resample_to_16k(std::span<const std::int16_t> samples, std::uint32_t rate);

inline constexpr std::size_t kSignatureBands = 4;

// A peak of one band: its frame, magnitude code and bin code (bin × 64).
struct SignaturePeak {
  std::uint32_t frame;
  std::uint16_t magnitude;
  std::uint16_t bin;
  bool operator==(const SignaturePeak&) const = default;
};
// Each band's peaks in increasing frame order.
using SignaturePeaks = std::array<std::vector<SignaturePeak>, kSignatureBands>;

// The binary layout of the peaks of a signal of `working_samples` samples at
// 16 kHz: the header with its CRC-32, then one chunk per band with peaks.
std::vector<std::uint8_t> encode_signature(const SignaturePeaks& bands, std::uint32_t working_samples);

// The signature's bytes.
std::vector<std::uint8_t> signature_bytes(std::span<const std::int16_t> samples, std::uint32_t rate);

// kSignaturePrefix followed by the signature in standard base64.
std::string shazam_signature(std::span<const std::int16_t> samples, std::uint32_t rate);

}  // namespace melvra::modules
