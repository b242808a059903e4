// Recording what the default playback device plays: its loopback. The
// caller mixes, counts and decides when to stop; a capture only delivers
// packets of whole frames in the device's own format.
//
//   auto capture = platform::open_loopback_capture();   // "<step>: <text>"
//   while (...) {
//     auto packet = (*capture)->next_packet(8ms);       // empty: nothing yet
//     ... mix packet->data() in (*capture)->format() ...
//   }
//
// One thread at a time per capture; closing it stops the recording.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace melvra::platform {

enum class CaptureSampleFormat {
  s16le,      // signed 16-bit integers
  float32le,  // 32-bit IEEE floats
  other,      // any other encoding: its frames are counted, not read
};

struct CaptureFormat {
  CaptureSampleFormat sample_format = CaptureSampleFormat::other;
  std::uint32_t rate = 0;         // frames per second
  std::uint32_t channels = 0;     // samples per frame
  std::uint32_t frame_bytes = 0;  // bytes per frame, all channels
};

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  virtual const CaptureFormat& format() const = 0;
  // Waits at most `wait` for the next packet: whole frames, valid until the
  // next call; empty when nothing arrived. An error ("<step>: <text>") ends
  // the capture.
  virtual std::expected<std::span<const std::uint8_t>, std::string> next_packet(std::chrono::milliseconds wait) = 0;
  // True once the source has nothing more to give (a file at its end); a
  // device never ends.
  virtual bool ended() const { return false; }
};

// Starts recording the default playback device's loopback in the device's
// own format. Errors: "<step>: <text>", the step named after the call that
// failed.
std::expected<std::unique_ptr<AudioCapture>, std::string> open_loopback_capture();

}  // namespace melvra::platform
