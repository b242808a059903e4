// The song-recognition signature on its hot path: 12 s of 48 kHz stereo
// float audio, as the capture hands it over, mixed to mono and turned into
// the data URL. Prints the median of the runs, the figure per second of
// audio, and the aim (at most 20 ms).
//
// Usage: melvra_shazam_bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "modules/shazam/capture.h"
#include "modules/shazam/signature.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr double kSeconds = 12.0;
constexpr double kAimMs = 20.0;

// Something like music: a few swelling tones over a noise floor, so that
// every band has peaks to find and write.
std::vector<float> stereo_audio() {
  std::vector<float> out;
  std::uint32_t noise = 12345;
  const auto frames = static_cast<std::size_t>(kSeconds * kRate);
  out.reserve(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    double v = 0;
    for (const double hz : {330.0, 660.0, 1250.0, 2500.0, 4400.0}) {
      v += 0.12 * (0.7 + 0.3 * std::sin(2 * std::numbers::pi * (1.5 + hz / 1000) * t)) *
           std::sin(2 * std::numbers::pi * hz * t);
    }
    noise = noise * 1664525U + 1013904223U;
    v += 0.02 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
    out.push_back(static_cast<float>(v));
    out.push_back(static_cast<float>(v * 0.8));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::vector<float> audio = stereo_audio();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(audio.data()),
                                            audio.size() * sizeof(float));
  const melvra::platform::CaptureFormat format{melvra::platform::CaptureSampleFormat::float32le, kRate, 2, 8};

  std::vector<double> times;
  std::size_t url_size = 0;
  for (int run = 0; run <= runs; ++run) {  // the first run warms up and is not counted
    const auto start = Clock::now();
    std::vector<std::int16_t> mono;
    mono.reserve(audio.size() / 2);
    melvra::modules::mix_to_mono(format, bytes, mono);
    const std::string url = melvra::modules::shazam_signature(mono, kRate);
    const auto end = Clock::now();
    url_size = url.size();
    if (run > 0) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  fmt::print("signature of {:.0f} s of {} Hz stereo float, samples to data URL ({} characters): median {:.2f} ms of {} "
             "runs (min {:.2f}, max {:.2f}); {:.3f} ms per second of audio; aim: at most {:.0f} ms ({})\n",
             kSeconds, kRate, url_size, median, times.size(), times.front(), times.back(), median / kSeconds, kAimMs,
             median <= kAimMs ? "met" : "missed");
  return 0;
}
