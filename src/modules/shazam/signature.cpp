/*
 * Turns mono samples into a packed list of spectral peaks. shazam_signature calls signature_bytes,
 * which resamples the input, transforms overlapping frames into one flat magnitude table, scans
 * that table once per band and hands the peaks to encode_signature. The table's layout ties
 * spectra and band_peaks together: one row of kKeptBins values per frame, with column 0 standing
 * for bin kFirstBin, so bin indices must be shifted on the way in and back on the way out. The
 * window and CRC tables are shared between calls and stay constant once built.
 */
#include "modules/shazam/signature.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "core/codec.h"
#include "modules/shazam/real_fft.h"

namespace melvra::modules {

namespace {

constexpr std::uint32_t kWorkingRate = 16000;
constexpr std::size_t kFrame = RealFft2048::kSize;
// Consecutive frames overlap by 1920 samples. At 16 kHz a hop lasts 8 ms and a bin is 16000 / 2048
// = 7.8125 Hz wide.
constexpr std::size_t kHop = 128;

struct Band {
  std::size_t lo;
  std::size_t hi;  // one past the last bin
};
// Neighbouring bands share an edge number but no bin, since hi is exclusive. The edges lie near
// 250, 516, 1453, 3500 and 5500 Hz. Keep the entries in ascending order: kFirstBin and kKeptBins
// come from the first and last of them.
constexpr std::array<Band, kSignatureBands> kBands{{{32, 66}, {66, 186}, {186, 448}, {448, 704}}};
// Only the bands' bins are kept of each spectrum.
constexpr std::size_t kFirstBin = kBands.front().lo;
constexpr std::size_t kKeptBins = kBands.back().hi - kFirstBin;
constexpr float kPeakFloor = 0.08f;

constexpr std::uint32_t kMagic = 0xCAFE2580;
constexpr std::uint32_t kChunkTag = 0x60030040;
constexpr std::size_t kHeaderSize = 56;
constexpr std::size_t kCheckedFrom = 8;

// A symmetric Hann window whose two ends are 0, in single precision.
const std::array<float, kFrame>& hann_window() {
  // Built on first use; initialisation of a local static is thread-safe, so concurrent calls can
  // share the table.
  static const std::array<float, kFrame> window = [] {
    std::array<float, kFrame> w{};
    for (std::size_t j = 0; j < kFrame; ++j) {
      w[j] = (1.0f - std::cos(static_cast<float>(j) * 6.2831855f / 2047.0f)) * 0.5f;
    }
    return w;
  }();
  return window;
}

// The standard CRC-32 (reflected 0xEDB88320, initial and final complement).
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const std::uint8_t byte : bytes) crc = table[(crc ^ byte) & 0xFFU] ^ (crc >> 8);
  return ~crc;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
// Overwrites four bytes already in the buffer, for fields whose value is known only after later
// bytes are written; offset + 4 must not exceed the size.
void set_u32(std::vector<std::uint8_t>& out, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The spectra of every frame, bins kFirstBin up to the last band's end.
std::vector<float> spectra(const std::vector<float>& working, std::size_t frames) {
  std::vector<float> result(frames * kKeptBins);
  RealFft2048 fft;
  const float* window = hann_window().data();
  std::array<const float*, RealFft2048::kLanes> in{};
  std::array<float*, RealFft2048::kLanes> out{};
  // Up to four frames share one transform, one per lane. With 610 frames the last group holds 2,
  // and magnitudes reads only the first count pointers.
  for (std::size_t first = 0; first < frames; first += RealFft2048::kLanes) {
    const std::size_t count = std::min(RealFft2048::kLanes, frames - first);
    for (std::size_t l = 0; l < count; ++l) {
      in[l] = working.data() + kHop * (first + l);
      out[l] = result.data() + kKeptBins * (first + l);
    }
    fft.magnitudes(in.data(), count, window, kFirstBin, kFirstBin + kKeptBins, out.data());
  }
  return result;
}

// A frame's strongest bin of the band that stands above its neighbours in
// frequency and in time; NaN never qualifies and ties keep the lower bin.
std::vector<SignaturePeak> band_peaks(const std::vector<float>& spectra, std::size_t frames, const Band& band) {
  std::vector<SignaturePeak> peaks;
  if (frames < 3) return peaks;
  auto row = [&](std::size_t frame) { return spectra.data() + kKeptBins * frame; };
  std::int64_t last = -10;
  std::int64_t f = 1;
  for (;;) {
    // The frame right after a peak is skipped: a peak at frame 5 makes 7 the next candidate, not
    // 6. The start value of -10 leaves frame 1 eligible.
    const std::int64_t candidate = std::max(f, last + 2);
    if (candidate >= static_cast<std::int64_t>(frames) - 1) break;
    const auto c = static_cast<std::size_t>(candidate);
    const float* before = row(c - 1);
    const float* here = row(c);
    const float* after = row(c + 1);
    float best = 0.0f;
    std::size_t best_bin = 0;
    // The band's two outermost bins serve only as neighbours: in the first band, i covers bins 33
    // to 64. That keeps i - 1 and i + 1 inside the frame's own row.
    for (std::size_t i = band.lo + 1 - kFirstBin; i + 2 <= band.hi - kFirstBin; ++i) {
      // Evaluated without branches: a bin that is no local maximum counts
      // as 0, which never beats `best`.
      const float m = here[i];
      const bool local = (m > here[i - 1]) & (m > here[i + 1]) & (m > before[i]) & (m > after[i]);
      const float value = local ? m : 0.0f;
      if (value > best) {
        best = value;
        best_bin = i + kFirstBin;
      }
    }
    if (best_bin != 0 && best > kPeakFloor) {
      // A magnitude of 2.5 is stored as 150. The upper clamp keeps the 16-bit cast in range even
      // for infinity, and the highest bin that can win, 702, gives 702 × 64 = 44928, which also
      // fits.
      const float code = std::min(32767.0f, std::max(1.0f, best * 60.0f));
      peaks.push_back({static_cast<std::uint32_t>(c), static_cast<std::uint16_t>(code),
                       static_cast<std::uint16_t>(best_bin * 64)});
      last = candidate;
    }
    f = candidate + 1;
  }
  return peaks;
}

// Writes tag, length and peaks, then zero padding. A peak takes 5 bytes, or 9 when its frame is
// written in full.
void put_chunk(std::vector<std::uint8_t>& out, std::uint32_t band, const std::vector<SignaturePeak>& peaks) {
  put_u32(out, kChunkTag + band);
  const std::size_t length_at = out.size();
  put_u32(out, 0);
  const std::size_t data_at = out.size();
  std::uint32_t previous = 0;
  for (const SignaturePeak& peak : peaks) {
    const std::uint32_t step = peak.frame - previous;
    // 0xFF marks a full frame number, so 254 is the largest step that fits in one byte. Going from
    // frame 10 to 300 is a step of 290, written as 0xFF followed by 300 itself, not the
    // difference.
    if (step <= 254) {
      out.push_back(static_cast<std::uint8_t>(step));
    } else {
      out.push_back(0xFF);
      put_u32(out, peak.frame);
    }
    put_u16(out, peak.magnitude);
    put_u16(out, peak.bin);
    previous = peak.frame;
  }
  // Set before padding, so the length counts peak bytes only: a single 5-byte peak records 5 and
  // is followed by 3 zeros.
  set_u32(out, length_at, static_cast<std::uint32_t>(out.size() - data_at));
  while (out.size() % 4 != 0) out.push_back(0);
}

}  // namespace

std::vector<float> resample_to_16k(std::span<const std::int16_t> samples, std::uint32_t rate) {
  std::vector<float> out;
  if (rate == kWorkingRate) {
    out.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
    return out;
  }
  if (rate == 0 || samples.empty()) return out;
  const double ratio = static_cast<double>(rate) / kWorkingRate;
  // Rounded down: 44100 Hz has a ratio of 2.75625, so 100 input samples give 36 outputs. Output 1
  // then lies at position 2.75625, between samples 2 and 3 with a weight of about 0.756 on the
  // latter.
  const auto length = static_cast<std::size_t>(static_cast<double>(samples.size()) / ratio);
  const std::size_t last = samples.size() - 1;
  out.resize(length);
  for (std::size_t i = 0; i < length; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const auto i0 = static_cast<std::size_t>(pos);
    const float a = static_cast<float>(samples[std::min(i0, last)]) / 32768.0f;
    // Past the end the last sample is repeated, which matters when the input rate is below 16 kHz
    // and positions run beyond it.
    const float b = static_cast<float>(samples[std::min(i0 + 1, last)]) / 32768.0f;
    const auto frac = static_cast<float>(pos - static_cast<double>(i0));
    out[i] = a + (b - a) * frac;
  }
  return out;
}

std::vector<std::uint8_t> encode_signature(const SignaturePeaks& bands, std::uint32_t working_samples) {
  std::vector<std::uint8_t> out(kCheckedFrom);
  put_u32(out, 0);  // size, set below
  put_u32(out, 0x94119C00);
  out.resize(out.size() + 12);
  put_u32(out, 0x18000000);
  out.resize(out.size() + 8);
  put_u32(out, working_samples + 3840U);
  put_u32(out, 0x007C0000);
  put_u32(out, 0x40000000);
  put_u32(out, 0);  // size again
  for (std::uint32_t band = 0; band < bands.size(); ++band) {
    if (!bands[band].empty()) put_chunk(out, band, bands[band]);
  }
  // The size counts the chunks plus 8: with no peaks it is 8, and with one 16-byte chunk it is 24.
  const auto size = static_cast<std::uint32_t>(out.size() - kHeaderSize) + 8U;
  set_u32(out, 8, size);
  set_u32(out, 52, size);
  set_u32(out, 0, kMagic);
  // Must come last: the checksum covers everything from offset 8, including both size fields. The
  // magic and the checksum itself lie before that range.
  set_u32(out, 4, crc32(std::span(out).subspan(kCheckedFrom)));
  return out;
}

std::vector<std::uint8_t> signature_bytes(std::span<const std::int16_t> samples, std::uint32_t rate) {
  const std::vector<float> working = resample_to_16k(samples, rate);
  // The length test keeps the unsigned subtraction from wrapping. 80000 samples give 77952 / 128 +
  // 1 = 610 frames; a tail shorter than a hop is dropped. Too little audio still yields a valid
  // header without chunks.
  const std::size_t frames = working.size() < kFrame ? 0 : (working.size() - kFrame) / kHop + 1;
  const std::vector<float> spectrum = spectra(working, frames);
  SignaturePeaks bands;
  for (std::size_t band = 0; band < kBands.size(); ++band) bands[band] = band_peaks(spectrum, frames, kBands[band]);
  return encode_signature(bands, static_cast<std::uint32_t>(working.size()));
}

std::string shazam_signature(std::span<const std::int16_t> samples, std::uint32_t rate) {
  return std::string(kSignaturePrefix) + core::base64_encode(signature_bytes(samples, rate));
}

}  // namespace melvra::modules
