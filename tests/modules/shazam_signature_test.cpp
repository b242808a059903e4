// The recognition signature, read back by a decoder written here from the
// public layout (magic, CRC-32 from byte 8, sizes, band chunks, frame steps
// with the 0xFF escape), and compared with a reference computed here in
// double precision with a textbook FFT: peaks as sets, magnitude codes
// within ±1. Exact bytes are checked where the input makes them certain.
#include "modules/shazam/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <numbers>
#include <set>
#include <tuple>

#include "core/codec.h"
#include "support/signature_decoder.h"

namespace melvra::modules {
namespace {

using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::Field;
using ::testing::SizeIs;
using test::bitwise_crc32;
using test::decode;
using test::Decoded;
using test::u32_at;

// ---- the reference --------------------------------------------------------

constexpr std::size_t kN = 2048;
constexpr int kBandLo[] = {32, 66, 186, 448};
constexpr int kBandHi[] = {66, 186, 448, 704};

std::vector<float> reference_working(const std::vector<std::int16_t>& s, std::uint32_t rate) {
  std::vector<float> w;
  if (rate == 16000) {
    for (auto v : s) w.push_back(v / 32768.0f);
    return w;
  }
  const double ratio = rate / 16000.0;
  const auto count = static_cast<std::size_t>(static_cast<double>(s.size()) / ratio);
  for (std::size_t i = 0; i < count; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const auto lo = static_cast<std::size_t>(pos);
    const std::size_t a = std::min(lo, s.size() - 1), b = std::min(lo + 1, s.size() - 1);
    w.push_back(s[a] / 32768.0f + (s[b] / 32768.0f - s[a] / 32768.0f) * static_cast<float>(pos - static_cast<double>(lo)));
  }
  return w;
}

void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const auto step = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
        const auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

SignaturePeaks reference_peaks(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  const auto w = reference_working(samples, rate);
  const std::size_t frames = w.size() < kN ? 0 : (w.size() - kN) / 128 + 1;
  std::vector<std::vector<double>> mag(frames, std::vector<double>(kN / 2));
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<std::complex<double>> x(kN);
    for (std::size_t j = 0; j < kN; ++j) {
      const float hann = (1.0f - std::cos(static_cast<float>(j) * 6.2831855f / 2047.0f)) * 0.5f;
      x[j] = w[128 * f + j] * hann;
    }
    fft(x);
    for (std::size_t k = 0; k < kN / 2; ++k) mag[f][k] = std::abs(x[k]);
  }
  SignaturePeaks bands;
  if (frames < 3) return bands;
  for (int band = 0; band < 4; ++band) {
    long last = -10;
    for (long f = 1;;) {
      const long c = std::max(f, last + 2);
      if (c >= static_cast<long>(frames) - 1) break;
      double best = 0;
      int bin = -1;
      for (int k = kBandLo[band] + 1; k <= kBandHi[band] - 2; ++k) {
        const double m = mag[c][k];
        if (m > mag[c][k - 1] && m > mag[c][k + 1] && m > mag[c - 1][k] && m > mag[c + 1][k] && m > best) {
          best = m;
          bin = k;
        }
      }
      if (bin >= 0 && best > 0.08) {
        const auto code = static_cast<std::uint16_t>(std::min(32767.0, std::max(1.0, best * 60)));
        bands[band].push_back({static_cast<std::uint32_t>(c), code, static_cast<std::uint16_t>(bin * 64)});
        last = c;
      }
      f = c + 1;
    }
  }
  return bands;
}

// Peaks agree as sets of (band, frame, bin), all but a few decided by the
// last bit of a magnitude; the codes of shared peaks within ±1.
void expect_agrees_with_reference(const SignaturePeaks& got, const SignaturePeaks& want) {
  std::map<std::tuple<int, std::uint32_t, std::uint16_t>, std::uint16_t> a, b;
  for (int band = 0; band < 4; ++band) {
    for (const auto& p : got[band]) a[{band, p.frame, p.bin}] = p.magnitude;
    for (const auto& p : want[band]) b[{band, p.frame, p.bin}] = p.magnitude;
  }
  std::size_t shared = 0, differing = 0;
  for (const auto& [key, code] : a) {
    const auto other = b.find(key);
    if (other == b.end()) {
      ++differing;
      continue;
    }
    ++shared;
    EXPECT_LE(std::abs(code - other->second), 1) << "band " << std::get<0>(key) << " frame " << std::get<1>(key);
  }
  differing += b.size() - shared;
  EXPECT_GT(b.size(), 0u);
  EXPECT_LE(differing, 1 + b.size() / 100) << a.size() << " peaks against " << b.size() << " in the reference";
}

// ---- signals --------------------------------------------------------------

// Seconds of audio at `rate`, value(t) clamped to 16 bits.
std::vector<std::int16_t> generate(double seconds, std::uint32_t rate, const std::function<double(double)>& value) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double v = std::clamp(value(static_cast<double>(i) / rate) * 32767.0, -32768.0, 32767.0);
    out[i] = static_cast<std::int16_t>(std::lround(v));
  }
  return out;
}

double tone(double hz, double t) { return std::sin(2 * std::numbers::pi * hz * t); }
// A slow swell: a perfectly steady tone gives no frame that beats both of
// its neighbours.
double tremolo(double t) { return 0.75 + 0.25 * std::sin(2 * std::numbers::pi * 3.0 * t); }
constexpr double kBinHz = 7.8125;

struct SignalCase {
  const char* name;
  std::uint32_t rate;
  std::function<double(double)> value;
  // Band -> the one bin code of all its peaks; bands not named have none.
  std::map<int, std::uint16_t> bins;
};

class SignatureOfSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignatureOfSignals, DecodesAndAgreesWithTheReference) {
  const auto& param = GetParam();
  const auto samples = generate(3.0, param.rate, param.value);
  const auto bytes = signature_bytes(samples, param.rate);
  const Decoded decoded = decode(bytes);
  EXPECT_EQ(decoded.working_samples, reference_working(samples, param.rate).size());
  expect_agrees_with_reference(decoded.bands, reference_peaks(samples, param.rate));
  for (int band = 0; band < 4; ++band) {
    const auto bin = param.bins.find(band);
    if (bin == param.bins.end()) {
      if (!param.bins.empty()) {
        EXPECT_THAT(decoded.bands[band], SizeIs(0)) << "band " << band;
      }
      continue;
    }
    // One peak per swell of the tremolo (3 Hz over 3 s), each at the tone.
    EXPECT_THAT(decoded.bands[band], SizeIs(::testing::AllOf(::testing::Ge(8u), ::testing::Le(10u))));
    EXPECT_THAT(decoded.bands[band], Each(Field(&SignaturePeak::bin, bin->second))) << "band " << band;
  }
  EXPECT_EQ(shazam_signature(samples, param.rate),
            std::string(kSignaturePrefix) + core::base64_encode(std::span<const std::uint8_t>(bytes)));
}

double tone_per_band(double t) {
  return 0.2 * tremolo(t) *
         (tone(50 * kBinHz, t) + tone(120 * kBinHz, t) + tone(300 * kBinHz, t) + tone(600 * kBinHz, t));
}
double two_tones(double t) { return tremolo(t) * (0.4 * tone(200 * kBinHz, t) + 0.2 * tone(400 * kBinHz, t)); }
double chirp(double t) { return 0.5 * std::sin(2 * std::numbers::pi * (300 * t + 800 * t * t)); }
// splitmix64 of the sample's index at 22 050 Hz: the same noise on every run.
double white_noise(double t) {
  std::uint64_t z = static_cast<std::uint64_t>(std::llround(t * 22050)) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) / 9007199254740992.0 - 0.5;
}

std::string case_name(const ::testing::TestParamInfo<SignalCase>& param_info) { return param_info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Signals, SignatureOfSignals,
    ::testing::Values(SignalCase{"TonePerBand16k", 16000, tone_per_band,
                                 {{0, 50 * 64}, {1, 120 * 64}, {2, 300 * 64}, {3, 600 * 64}}},
                      SignalCase{"TwoTonesOneBand48k", 48000, two_tones, {{2, 200 * 64}}},
                      SignalCase{"Chirp44k", 44100, chirp, {}}, SignalCase{"WhiteNoise22k", 22050, white_noise, {}}),
    case_name);

// A full-scale square wave of period 40 samples (400 Hz, near bin 51) has a
// fundamental above full scale: its code is clamped to 32767.
TEST(Signature, LoudToneClampsTheMagnitudeCode) {
  const auto samples = generate(3.0, 16000, [](double t) {
    return tremolo(t) * ((std::llround(t * 16000) / 20) % 2 == 0 ? 1.0 : -1.0);
  });
  const auto bands = decode(signature_bytes(samples, 16000)).bands;
  expect_agrees_with_reference(bands, reference_peaks(samples, 16000));
  ASSERT_THAT(bands[0], SizeIs(::testing::Ge(8u)));
  EXPECT_THAT(bands[0], Each(Field(&SignaturePeak::magnitude, 32767)));
  EXPECT_THAT(bands[0], Each(Field(&SignaturePeak::bin, 51 * 64)));
}

// The magnitude code is the unscaled spectrum: a tone of amplitude A at a
// bin's centre gives |X| = A × (sum of the window) / 2 = A × 511.75.
TEST(Signature, MagnitudeCodeIsTheUnscaledSpectrum) {
  const auto samples = generate(3.0, 16000, [](double t) { return 0.5 * tremolo(t) * tone(120 * kBinHz, t); });
  const auto band1 = decode(signature_bytes(samples, 16000)).bands[1];
  ASSERT_THAT(band1, SizeIs(::testing::Ge(8u)));
  for (const auto& peak : band1) EXPECT_NEAR(peak.magnitude, 0.5 * 511.75 * 60, 0.5 * 511.75 * 60 * 0.05);
}

TEST(Signature, ShortOrSilentInputGivesTheBareHeader) {
  const std::string bare_2047 =
      "data:audio/vnd.shazam.sig;base64,gCX+yl2JXoYIAAAAAJwRlAAAAAAAAAAAAAAAAAAAABgAAAAAAAAAAP8WAAAAAHwAAAAAQAgAAAA=";
  const std::string bare_0 =
      "data:audio/vnd.shazam.sig;base64,gCX+yqo4P7kIAAAAAJwRlAAAAAAAAAAAAAAAAAAAABgAAAAAAAAAAAAPAAAAAHwAAAAAQAgAAAA=";
  const std::vector<std::int16_t> tone_2047 = generate(2047 / 16000.0, 16000, [](double t) { return tone(1000, t); });
  EXPECT_EQ(shazam_signature(tone_2047, 16000), bare_2047);
  EXPECT_EQ(shazam_signature({}, 16000), bare_0);
  EXPECT_EQ(shazam_signature({}, 48000), bare_0);
  // A rate of 0 has no working signal at all.
  EXPECT_EQ(shazam_signature(tone_2047, 0), bare_0);

  // 2048 to 2303 working samples make one or two frames: never a peak.
  for (const std::size_t n : {2048u, 2303u}) {
    const auto loud = generate(static_cast<double>(n) / 16000.0, 16000, [](double t) { return tone(1000, t); });
    const auto bytes = signature_bytes(loud, 16000);
    EXPECT_EQ(bytes.size(), 56u) << n;
    EXPECT_EQ(decode(bytes).working_samples, n);
  }
  // Silence long enough for many frames still has no peak.
  EXPECT_EQ(signature_bytes(std::vector<std::int16_t>(48000), 16000).size(), 56u);
}

TEST(Resample, FollowsTheRateRules) {
  std::vector<std::int16_t> ramp(30);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i * 100 - 1000);

  // 16 kHz only scales.
  const auto same = resample_to_16k(ramp, 16000);
  ASSERT_EQ(same.size(), ramp.size());
  EXPECT_EQ(same[3], -700 / 32768.0f);

  // 48 kHz takes every third sample exactly.
  const auto third = resample_to_16k(ramp, 48000);
  ASSERT_EQ(third.size(), 10u);
  for (std::size_t i = 0; i < third.size(); ++i) EXPECT_EQ(third[i], ramp[3 * i] / 32768.0f) << i;

  // 8 kHz interpolates half-way and repeats the last sample past the end.
  const auto doubled = resample_to_16k(ramp, 8000);
  ASSERT_EQ(doubled.size(), 60u);
  EXPECT_EQ(doubled[4], ramp[2] / 32768.0f);
  EXPECT_FLOAT_EQ(doubled[5], (ramp[2] + 50) / 32768.0f);
  EXPECT_EQ(doubled[59], ramp[29] / 32768.0f);

  EXPECT_THAT(resample_to_16k(ramp, 0), SizeIs(0));
  EXPECT_THAT(resample_to_16k({}, 44100), SizeIs(0));
}

// ---- the layout from given peaks -------------------------------------------

std::vector<std::uint8_t> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

TEST(SignatureLayout, WritesStepsEscapesLengthsAndPadding) {
  SignaturePeaks bands;
  // Three one-byte steps: 15 bytes of peak data and one byte of padding.
  bands[0] = {{3, 30, 40 * 64}, {5, 32767, 41 * 64}, {5 + 254, 1, 42 * 64}};
  // A step of 255 is written as the escape and the frame number.
  bands[2] = {{255, 0x1234, 0x5678}};
  const auto bytes = encode_signature(bands, 1000);

  std::vector<std::uint8_t> want;
  auto append = [&](std::vector<std::uint8_t> more) { want.insert(want.end(), more.begin(), more.end()); };
  append(le32(0xCAFE2580));
  append(le32(0));  // CRC, checked below
  append(le32(8 + 24 + 20));
  append(le32(0x94119C00));
  append(std::vector<std::uint8_t>(12));
  append(le32(0x18000000));
  append(std::vector<std::uint8_t>(8));
  append(le32(1000 + 3840));
  append(le32(0x007C0000));
  append(le32(0x40000000));
  append(le32(8 + 24 + 20));
  append(le32(0x60030040));
  append(le32(15));
  append({3, 30, 0, 0x00, 0x0A, 2, 0xFF, 0x7F, 0x40, 0x0A, 254, 1, 0, 0x80, 0x0A, 0});
  append(le32(0x60030042));
  append(le32(9));
  append({0xFF, 0xFF, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0, 0, 0});
  ASSERT_EQ(bytes.size(), want.size());
  const auto crc = le32(bitwise_crc32(std::span(want).subspan(8)));
  std::copy(crc.begin(), crc.end(), want.begin() + 4);
  EXPECT_EQ(bytes, want);
  // The CRC covers the size field: changing it changes the CRC.
  SignaturePeaks none;
  EXPECT_NE(u32_at(encode_signature(none, 1000), 4), u32_at(encode_signature(none, 1001), 4));
  EXPECT_THAT(decode(bytes).bands[2], ElementsAre(SignaturePeak{255, 0x1234, 0x5678}));
}

}  // namespace
}  // namespace melvra::modules
