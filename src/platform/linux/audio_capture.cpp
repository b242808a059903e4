// Loopback capture on PulseAudio (and PipeWire's Pulse server): the default
// sink's ".monitor" source recorded in the sink's own sample spec, on a
// private main loop that this thread alone drives.
//
// The steps of a loopback capture and the calls that stand for them here;
// an error names the call:
//
//   create the device enumerator    pa_context_connect (until the context is ready)
//   find the default output device  pa_context_get_server_info (the default sink's name)
//   activate it, read its format    pa_context_get_sink_info_by_name (spec, channel map, monitor)
//   initialise the client           pa_stream_new (with the sink's spec and map)
//   start the stream                pa_stream_connect_record (on the monitor, until ready)
//   read a packet                   pa_stream_peek (a failure counts as "nothing yet")
//   release a packet                pa_stream_drop
#include "platform/audio_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/linux/pulse_client.h"

namespace melvra::platform {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starting the recording gives up after this long without an answer.
constexpr auto kSetUpLimit = 5s;
// The server hands over about this much audio at a time.
constexpr pa_usec_t kFragmentUsec = 10'000;

std::string failure(const char* step, const std::string& text) { return std::string(step) + ": " + text; }

class PulseCapture final : public AudioCapture {
 public:
  explicit PulseCapture(linux_pulse::Connection connection) : connection_(std::move(connection)) {}
  ~PulseCapture() override {
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  std::expected<void, std::string> open();
  const CaptureFormat& format() const override { return format_; }
  std::expected<std::span<const std::uint8_t>, std::string> next_packet(std::chrono::milliseconds wait) override;

 private:
  // Runs the loop once, waiting at most `wait` for something to happen.
  void iterate(Clock::duration wait) {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(std::max(wait, Clock::duration::zero()));
    if (pa_mainloop_prepare(connection_.loop(), static_cast<int>(usec.count())) < 0) return;
    if (pa_mainloop_poll(connection_.loop()) < 0) return;
    pa_mainloop_dispatch(connection_.loop());
  }
  std::string error_text() const { return connection_.error_text(); }

  linux_pulse::Connection connection_;
  pa_stream* stream_ = nullptr;
  CaptureFormat format_;
  std::vector<std::uint8_t> packet_;
  std::vector<std::uint8_t> partial_;  // the start of a frame split between two reads
};

struct SinkQuery {
  bool found = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::string monitor;
};

std::expected<void, std::string> PulseCapture::open() {
  pa_context* context = connection_.context();
  std::string sink;
  auto on_server = [](pa_context*, const pa_server_info* info, void* out) {
    if (info != nullptr && info->default_sink_name != nullptr) *static_cast<std::string*>(out) = info->default_sink_name;
  };
  if (auto done = connection_.finish(pa_context_get_server_info(context, on_server, &sink)); !done) {
    return std::unexpected(failure("pa_context_get_server_info", done.error()));
  }
  if (sink.empty()) return std::unexpected(failure("pa_context_get_server_info", "there is no default sink"));

  SinkQuery query;
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* out) {
    if (eol != 0 || info == nullptr) return;
    auto* q = static_cast<SinkQuery*>(out);
    q->found = true;
    q->spec = info->sample_spec;
    q->map = info->channel_map;
    if (info->monitor_source_name != nullptr) q->monitor = info->monitor_source_name;
  };
  if (auto done = connection_.finish(pa_context_get_sink_info_by_name(context, sink.c_str(), on_sink, &query)); !done) {
    return std::unexpected(failure("pa_context_get_sink_info_by_name", done.error()));
  }
  if (!query.found) return std::unexpected(failure("pa_context_get_sink_info_by_name", "no sink named " + sink));
  if (query.monitor.empty()) query.monitor = sink + ".monitor";

  format_.rate = query.spec.rate;
  format_.channels = query.spec.channels;
  format_.frame_bytes = static_cast<std::uint32_t>(pa_frame_size(&query.spec));
  format_.sample_format = query.spec.format == PA_SAMPLE_S16LE       ? CaptureSampleFormat::s16le
                          : query.spec.format == PA_SAMPLE_FLOAT32LE ? CaptureSampleFormat::float32le
                                                                     : CaptureSampleFormat::other;

  stream_ = pa_stream_new(context, "Song recognition", &query.spec, &query.map);
  if (stream_ == nullptr) return std::unexpected(failure("pa_stream_new", error_text()));
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xFF, sizeof attributes);  // every field: the server's default
  attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &query.spec));
  if (pa_stream_connect_record(stream_, query.monitor.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
    return std::unexpected(failure("pa_stream_connect_record", error_text()));
  }
  const auto deadline = Clock::now() + kSetUpLimit;
  for (;;) {
    const auto state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) return {};
    if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(failure("pa_stream_connect_record", error_text()));
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return std::unexpected(failure("pa_stream_connect_record", "the sound server does not answer"));
    }
    iterate(left);
  }
}

std::expected<std::span<const std::uint8_t>, std::string> PulseCapture::next_packet(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream_, &data, &size) == 0 && size > 0) {
      // A hole (no data) is dropped like audio, and gives nothing.
      packet_.assign(partial_.begin(), partial_.end());
      if (data != nullptr) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        packet_.insert(packet_.end(), bytes, bytes + size);
      }
      if (pa_stream_drop(stream_) < 0) return std::unexpected(failure("pa_stream_drop", error_text()));
      const std::size_t whole = format_.frame_bytes == 0 ? 0 : packet_.size() / format_.frame_bytes * format_.frame_bytes;
      partial_.assign(packet_.begin() + static_cast<std::ptrdiff_t>(whole), packet_.end());
      packet_.resize(whole);
      return std::span<const std::uint8_t>(packet_);
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::span<const std::uint8_t>();
    iterate(left);
  }
}

}  // namespace

std::expected<std::unique_ptr<AudioCapture>, std::string> open_loopback_capture() {
  auto connection = linux_pulse::Connection::open("Melvra");
  if (!connection) return std::unexpected(failure("pa_context_connect", connection.error()));
  auto capture = std::make_unique<PulseCapture>(std::move(*connection));
  if (auto opened = capture->open(); !opened) return std::unexpected(std::move(opened.error()));
  return capture;
}

}  // namespace melvra::platform
