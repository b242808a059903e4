// The song-recognition capture: a few seconds of what the speakers play,
// mixed to mono 16-bit samples.
//
// capture_loopback_audio opens the default playback device's loopback (in
// builds with test hooks, MELVRA_TEST_CAPTURE_WAV names a WAV file read in
// its place, through the same mixing and duration rules) and collects
// rate × seconds mono samples, every frame of the last packet included.
// The duration is clamped to kMaxCaptureSeconds before anything is
// reserved; the capture also ends, with what it has, when `stop_requested`
// answers true (checked between packets), when a file ends, and kCaptureGrace
// after the duration has passed on the clock (a device that plays nothing).
// Blocking; run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_capture.h"

namespace melvra::modules {

inline constexpr float kMaxCaptureSeconds = 60.0f;
inline constexpr std::chrono::seconds kCaptureGrace{5};

struct CaptureResult {
  std::vector<std::int16_t> samples;
  std::uint32_t rate = 0;
};

// Appends one mono sample per whole frame of `bytes`: 16-bit frames as their
// sum over the channel count, truncated toward zero; float frames as their
// mean clamped to -1..1, times 32767, truncated (NaN gives 0); any other
// encoding gives 0. The format must have channels.
void mix_to_mono(const platform::CaptureFormat& format, std::span<const std::uint8_t> bytes,
                 std::vector<std::int16_t>& out);

// The collecting loop over an open source. Errors: the source's, and
// "format: ..." for a format without channels or frames.
std::expected<CaptureResult, std::string> capture_from(platform::AudioCapture& source, float seconds,
                                                       const std::function<bool()>& stop_requested);

// A source that reads a WAV file (PCM 16-bit, IEEE float 32-bit, others
// counted as silence; any channel count and rate) in 10 ms packets, each
// no larger than the data the file really holds. The header is checked
// first: a rate of 0, a format chunk past the file's end, or frames that are
// not exactly their samples (for the two encodings read) are refused.
// Errors: "MELVRA_TEST_CAPTURE_WAV: ...".
std::expected<std::unique_ptr<platform::AudioCapture>, std::string> open_wav_capture(
    const std::filesystem::path& path);

// Errors: "<step>: <text>" of the device or the file, as above.
std::expected<CaptureResult, std::string> capture_loopback_audio(float seconds,
                                                                 const std::function<bool()>& stop_requested);

}  // namespace melvra::modules
