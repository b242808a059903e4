/*
 * Records a stretch of audio as mono 16-bit samples, from the system's loopback source or, in
 * builds with test hooks, from a WAV file. `capture_loopback_audio` opens the source and
 * `capture_from` pulls packets from it until there are enough samples, the source ends, a stop is
 * asked for or time runs out. Each packet goes through `mix_to_mono`, which appends to the result
 * at the source's own rate. `open_wav_capture` checks a file's header before `WavCapture` plays
 * its data as if it were a live source.
 */
#include "modules/shazam/capture.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/clock.h"

namespace melvra::modules {

namespace {

static_assert(std::endian::native == std::endian::little, "samples are read as little-endian in place");

using platform::CaptureFormat;
using platform::CaptureSampleFormat;

constexpr std::string_view kWavHook = "MELVRA_TEST_CAPTURE_WAV";
// What is reserved up front at most: a minute at 192 kHz. A larger target
// (a file that claims a higher rate) grows as it fills.
constexpr std::size_t kMaxReserve = 60 * 192000;
// The longest single wait for a packet, which also bounds how long a stop request goes unnoticed
// while the source respects it.
constexpr auto kPacketWait = std::chrono::milliseconds(8);
// A file's packet: 10 ms of frames, but never more than the data the file
// holds, nor more than this (one frame at least).
constexpr std::size_t kMaxPacketBytes = std::size_t{1} << 20;

// Bytes per sample of one channel. An encoding that is not read has width 0, so `capture_from`
// then only asks that its frames are not empty.
std::size_t sample_width(CaptureSampleFormat format) {
  switch (format) {
    case CaptureSampleFormat::s16le:
      return 2;
    case CaptureSampleFormat::float32le:
      return 4;
    case CaptureSampleFormat::other:
      break;
  }
  return 0;
}

// Copies the bytes out instead of casting the pointer, since a sample or header field may lie at
// an address not aligned for T.
template <typename T>
T read_at(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// rate × seconds in single precision, as a count: negative gives 0.
std::uint64_t target_count(std::uint32_t rate, float seconds) {
  const float target = static_cast<float>(rate) * seconds;
  // Written as a negation so that NaN also gives 0.
  if (!(target > 0.0f)) return 0;
  // The constant is 2 to the 64th. Converting a float this large to the integer type is undefined,
  // so it is caught first.
  if (target >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(target);
}

// Plays a WAV file's data chunk in packets of about 10 ms. The stream must already stand at the
// first data byte when it is handed over.
class WavCapture final : public platform::AudioCapture {
 public:
  WavCapture(std::ifstream file, CaptureFormat format, std::uint64_t data_bytes)
      : file_(std::move(file)), format_(format), remaining_(data_bytes) {
    // At least 1, because the divisions below use it and a header may declare frames of 0 bytes.
    const std::uint64_t frame = std::max<std::uint32_t>(1, format_.frame_bytes);
    // For 44100 Hz and 4-byte frames this is 441 frames, or 1764 bytes. A file holding only 100
    // such frames gets a 400-byte buffer.
    const std::uint64_t frames = std::min({std::max<std::uint64_t>(1, format_.rate / 100),
                                           std::max<std::uint64_t>(1, data_bytes / frame),
                                           std::max<std::uint64_t>(1, kMaxPacketBytes / frame)});
    packet_.resize(static_cast<std::size_t>(frames * frame));
  }
  const CaptureFormat& format() const override { return format_; }
  bool ended() const override { return ended_; }
  // A file never needs waiting for, so the wait is ignored. The returned span points into
  // `packet_` and is overwritten by the next call.
  std::expected<std::span<const std::uint8_t>, std::string> next_packet(std::chrono::milliseconds) override {
    // Bounded by what is left of the data chunk, so that chunks stored after it are never played
    // as sound.
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(remaining_, packet_.size()));
    file_.read(reinterpret_cast<char*>(packet_.data()), want);
    const auto got = static_cast<std::size_t>(file_.gcount());
    remaining_ -= got;
    // A short read ends the source as well as a used-up chunk, so a cut file cannot keep the
    // capture loop running.
    if (got < static_cast<std::size_t>(want) || remaining_ == 0) ended_ = true;
    // The buffer holds whole frames, so a part of one can only come at the end, and it is dropped:
    // 10 bytes of 4-byte frames give 8.
    const std::size_t whole = format_.frame_bytes == 0 ? 0 : got / format_.frame_bytes * format_.frame_bytes;
    return std::span<const std::uint8_t>(packet_.data(), whole);
  }

 private:
  std::ifstream file_;
  CaptureFormat format_;
  std::uint64_t remaining_;
  std::vector<std::uint8_t> packet_;
  bool ended_ = false;
};

}  // namespace

// Appends one sample per whole frame and leaves what `out` already holds. Bytes after the last
// whole frame are ignored, so packets must begin on a frame boundary.
void mix_to_mono(const CaptureFormat& format, std::span<const std::uint8_t> bytes, std::vector<std::int16_t>& out) {
  if (format.channels == 0 || format.frame_bytes == 0) return;
  const std::size_t frames = bytes.size() / format.frame_bytes;
  const std::size_t first = out.size();
  out.resize(first + frames);  // zeros: what other encodings give
  std::int16_t* mono = out.data() + first;
  const std::uint8_t* frame = bytes.data();
  switch (format.sample_format) {
    case CaptureSampleFormat::s16le:
      for (std::size_t f = 0; f < frames; ++f, frame += format.frame_bytes) {
        // Summed in 32 bits because 16 would overflow: 30000 and 20000 make 50000, whose mean of
        // 25000 fits again.
        std::int32_t sum = 0;
        // Samples are found from the start of each frame, and the outer step is `frame_bytes`, so
        // padding after the last channel is passed over.
        for (std::uint32_t c = 0; c < format.channels; ++c) sum += read_at<std::int16_t>(frame + 2 * c);
        mono[f] = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(format.channels));
      }
      return;
    case CaptureSampleFormat::float32le:
      for (std::size_t f = 0; f < frames; ++f, frame += format.frame_bytes) {
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < format.channels; ++c) sum += read_at<float>(frame + 4 * c);
        const float mean = sum / static_cast<float>(format.channels);
        // NaN fails both comparisons and ends as 0.
        const float clamped = mean > 1.0f ? 1.0f : (mean < -1.0f ? -1.0f : (mean == mean ? mean : 0.0f));
        // Full scale is symmetric: 1.0 gives 32767 and -1.0 gives -32767. The fraction is cut off,
        // so 0.5 gives 16383.
        mono[f] = static_cast<std::int16_t>(clamped * 32767.0f);
      }
      return;
    case CaptureSampleFormat::other:
      return;
  }
}

std::expected<CaptureResult, std::string> capture_from(platform::AudioCapture& source, float seconds,
                                                       const std::function<bool()>& stop_requested) {
  const CaptureFormat& format = source.format();
  if (format.channels == 0) return std::unexpected(std::string("format: the audio format has no channels"));
  // Without this check, `mix_to_mono` could read past the end of a packet, since it trusts each
  // frame to hold all its channels.
  if (format.frame_bytes == 0 || format.frame_bytes < format.channels * sample_width(format.sample_format)) {
    return std::unexpected(fmt::format("format: frames of {} bytes cannot hold {} channels", format.frame_bytes,
                                       format.channels));
  }
  // std::min would pass NaN through, and the conversion to a clock duration below is undefined for
  // it. The cap that follows does the same for infinity.
  if (std::isnan(seconds)) seconds = 0.0f;
  seconds = std::min(seconds, kMaxCaptureSeconds);
  // A rate of 48000 and 5 seconds ask for 240000 samples. A target of 0 skips the loop and returns
  // an empty result that still has its rate.
  const std::uint64_t target = target_count(format.rate, seconds);

  CaptureResult result{{}, format.rate};
  result.samples.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(target, kMaxReserve)));
  const auto duration =
      std::chrono::duration_cast<core::clock::SteadyDuration>(std::chrono::duration<float>(std::max(seconds, 0.0f)));
  // A source that delivers nothing, or too little, is given up at this time, so the call does not
  // depend on samples arriving.
  const auto deadline = core::clock::steady_now() + duration + kCaptureGrace;
  // Packets are appended whole, so the result may run past the target by part of the last one.
  // Stopping, ending and running out of time are not errors: what was gathered is returned.
  while (result.samples.size() < target && !source.ended() && !stop_requested()) {
    const auto left = deadline - core::clock::steady_now();
    if (left <= core::clock::SteadyDuration::zero()) break;
    // The cast drops fractions, so 0.4 ms left would become a wait of 0 and spin; the added
    // millisecond makes it 1.
    const auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1),
                               kPacketWait);
    auto packet = source.next_packet(wait);
    // A failing source discards the samples gathered so far.
    if (!packet) return std::unexpected(std::move(packet.error()));
    mix_to_mono(format, *packet, result.samples);
  }
  return result;
}

std::expected<std::unique_ptr<platform::AudioCapture>, std::string> open_wav_capture(
    const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(fmt::format("{}: cannot open {}: {}", kWavHook, path.string(), std::strerror(errno)));
  auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("{}: {} {}", kWavHook, path.string(), what));
  };
  std::error_code size_error;
  const std::uint64_t file_size = std::filesystem::file_size(path, size_error);
  if (size_error) return fail(fmt::format("has no size: {}", size_error.message()));
  std::uint8_t riff[12];
  if (!file.read(reinterpret_cast<char*>(riff), sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return fail("is not a WAV file");
  }
  // What the header says is held against what the file holds before
  // anything is sized by it.
  std::optional<CaptureFormat> format;
  // Walks the chunks in file order until the data chunk. A file without one ends the loop when no
  // further header can be read.
  for (;;) {
    std::uint8_t header[8];
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return fail("has no data chunk");
    const auto size = read_at<std::uint32_t>(header + 4);
    const auto at = static_cast<std::uint64_t>(file.tellg());
    // What the file holds after this chunk's header. The min keeps the subtraction from wrapping
    // below 0.
    const std::uint64_t left = file_size - std::min(at, file_size);
    if (std::memcmp(header, "data", 4) == 0) {
      if (!format) return fail("has no format chunk before its data");
      // A writer that never came back to fill in the size leaves it too
      // large: the data runs to the end of the file.
      return std::make_unique<WavCapture>(std::move(file), *format, std::min<std::uint64_t>(size, left));
    }
    // Chunks are padded to an even length: one of 5 bytes takes 6 in the file.
    const std::uint64_t padded = size + (size & 1U);
    if (std::memcmp(header, "fmt ", 4) == 0 && size >= 16) {
      std::uint8_t body[40] = {};
      const auto take = static_cast<std::streamsize>(std::min<std::uint32_t>(size, sizeof body));
      // Only the first 40 bytes are kept, which covers every field read below; a longer chunk is
      // accepted and its rest skipped.
      if (size > left || !file.read(reinterpret_cast<char*>(body), take)) return fail("has a cut format chunk");
      auto tag = read_at<std::uint16_t>(body);
      if (tag == 0xFFFE && size >= 26) tag = read_at<std::uint16_t>(body + 24);  // the extensible form's sub-format
      const auto channels = read_at<std::uint16_t>(body + 2);
      const auto bits = read_at<std::uint16_t>(body + 14);
      CaptureFormat read;
      read.rate = read_at<std::uint32_t>(body + 4);
      read.channels = channels;
      read.frame_bytes = read_at<std::uint16_t>(body + 12);  // block align
      read.sample_format = tag == 1 && bits == 16   ? CaptureSampleFormat::s16le
                           : tag == 3 && bits == 32 ? CaptureSampleFormat::float32le
                                                    : CaptureSampleFormat::other;
      if (read.rate == 0) return fail("declares a rate of 0 Hz");
      // The encodings that are read have frames of exactly their samples;
      // others are silence, whatever their frames hold.
      const std::uint32_t sample_frame = channels * static_cast<std::uint32_t>(sample_width(read.sample_format));
      if (read.sample_format != CaptureSampleFormat::other && read.frame_bytes != sample_frame) {
        return fail(fmt::format("declares frames of {} bytes where {} samples of {} bits take {}", read.frame_bytes,
                                channels, bits, sample_frame));
      }
      format = read;
      // Moves over what was not read, padding included: a chunk of 50 bytes had 40 read and leaves
      // 10.
      file.seekg(static_cast<std::streamoff>(padded) - take, std::ios::cur);
    } else {
      // Other chunks are skipped unread, and so is a format chunk under 16 bytes, after which the
      // data chunk is refused for want of a format.
      file.seekg(static_cast<std::streamoff>(padded), std::ios::cur);
    }
  }
}

std::expected<CaptureResult, std::string> capture_loopback_audio(float seconds,
                                                                 const std::function<bool()>& stop_requested) {
  std::expected<std::unique_ptr<platform::AudioCapture>, std::string> source;
#ifdef MELVRA_TEST_HOOKS
  if (const char* wav = std::getenv(kWavHook.data()); wav != nullptr && *wav != '\0') {
    source = open_wav_capture(wav);
  } else {
    source = platform::open_loopback_capture();
  }
#else
  source = platform::open_loopback_capture();
#endif
  if (!source) return std::unexpected(std::move(source.error()));
  // The source is owned here and closed on return; the result holds its own samples and does not
  // refer to it.
  return capture_from(**source, seconds, stop_requested);
}

}  // namespace melvra::modules
