// The recognition capture without a sound server: mixing to mono, the
// collecting loop over a scripted source (duration, clamp, stop, a device
// that plays nothing), WAV files read in the device's place, and the
// `shazam` command on the model back end with the WAV test hook.
#include "modules/shazam/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "config/context.h"
#include "core/clock.h"
#include "framework/model/model_backend.h"
#include "modules/shazam/shazam_command.h"
#include "modules/shazam/signature.h"
#include "support/memory_limit.h"
#include "support/model_app.h"
#include "support/temp_home.h"
#include "support/wav_file.h"

namespace melvra::modules {
namespace {

using platform::CaptureFormat;
using platform::CaptureSampleFormat;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// ---- mixing ---------------------------------------------------------------

CaptureFormat format_of(CaptureSampleFormat sample_format, std::uint32_t channels, std::uint32_t width) {
  // The width is in bytes for one channel, so 2 channels of 4 bytes give frames of 8. The rate is
  // fixed because the mixing cases do not look at it.
  return {sample_format, 48000, channels, channels * width};
}

// The output starts empty, so what a case compares comes from a single call.
std::vector<std::int16_t> mixed(const CaptureFormat& format, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> out;
  mix_to_mono(format, bytes, out);
  return out;
}

TEST(MixToMono, FloatFramesAreTheClampedMeanTruncated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The frame 0.5, 0.3 has the mean 0.4, and 0.4 × 32767 = 13106.8 is cut to 13106. The mean -2 is
  // clamped to -1 and gives -32767, not -32768. NaN becomes 0 and infinity full scale. The last
  // mean, -0.000005, scales to about -0.16: cutting towards zero gives 0 where rounding down would
  // give -1.
  const std::vector<float> stereo{0.5f, 0.3f, 1.0f, 1.0f, -2.0f, -2.0f, nan, 0.0f, inf, inf, -0.00001f, 0.0f};
  EXPECT_THAT(mixed(format_of(CaptureSampleFormat::float32le, 2, 4), test::bytes_of(stereo)),
              ElementsAre(13106, 32767, -32767, 0, 32767, 0));
}

TEST(MixToMono, IntegerFramesAreTheSumOverTheChannelsTruncated) {
  // -3 + 0 over 2 is -1.5 and becomes -1, as rounding down would give -2. The full-scale pairs add
  // up to 65534 and -65536, so the sum needs more than 16 bits before it is divided.
  const std::vector<std::int16_t> stereo{-3, 0, 32767, 32767, -32768, -32768, 5, 6};
  EXPECT_THAT(mixed(format_of(CaptureSampleFormat::s16le, 2, 2), test::bytes_of(stereo)),
              ElementsAre(-1, 32767, -32768, 5));
  // Two frames of six channels: each sums to 6000 and is divided by 6, which shows that the
  // divisor is the channel count and not a fixed 2.
  const std::vector<std::int16_t> six(6 * 2, 1000);
  EXPECT_THAT(mixed(format_of(CaptureSampleFormat::s16le, 6, 2), test::bytes_of(six)), ElementsAre(1000, 1000));
}

TEST(MixToMono, OtherEncodingsGiveOneZeroPerWholeFrame) {
  // Three 24-bit stereo frames and a cut fourth.
  const std::vector<std::uint8_t> bytes(3 * 6 + 4, 0x7F);
  // 22 bytes hold three frames of 6, and the 4 left over give no sample. The fill is not zero, so
  // the zeros cannot have been copied from the input.
  EXPECT_THAT(mixed(format_of(CaptureSampleFormat::other, 2, 3), bytes), ElementsAre(0, 0, 0));
}

// ---- the loop -------------------------------------------------------------

// Hands out `frames_per_packet` frames of 16-bit mono 1s per call, or
// nothing at all, and counts the calls.
class ScriptedSource : public platform::AudioCapture {
 public:
  ScriptedSource(CaptureFormat format, std::size_t frames_per_packet)
      : format_(format), packet_(frames_per_packet * format.frame_bytes, 0) {
    // Setting the low byte of each little-endian pair makes the sample 1. Comparing i + 1 with the
    // size keeps an empty packet out of the loop, where size() - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < packet_.size(); i += 2) packet_[i] = 1;
  }
  const CaptureFormat& format() const override { return format_; }
  // The timeout is ignored and the call returns at once. The span points into this object's own
  // buffer, so it is good only while the source lives. A packet of no frames is a success with an
  // empty span, not an error.
  std::expected<std::span<const std::uint8_t>, std::string> next_packet(std::chrono::milliseconds) override {
    // Counted before the hook runs, so on_read sees the number of the read in progress.
    ++reads;
    if (error) return std::unexpected(*error);
    if (on_read) on_read();
    return std::span<const std::uint8_t>(packet_);
  }
  int reads = 0;
  // While set, every read fails with this text, and on_read is not called.
  std::optional<std::string> error;
  // Runs inside a read, before its packet is handed over: a test can move the clock or raise a
  // stop flag at an exact read.
  std::function<void()> on_read;

 private:
  CaptureFormat format_;
  std::vector<std::uint8_t> packet_;
};

// Leaves the duration, the source's end or an error to finish the capture.
const auto kNeverStop = [] { return false; };

TEST(CaptureLoop, CollectsRateTimesDurationAndKeepsTheLastPacketWhole) {
  // 48000 × 5 = 240000 samples in packets of 1000 take 240 reads, and the count shows that none is
  // made once the target is reached.
  ScriptedSource source({CaptureSampleFormat::s16le, 48000, 1, 2}, 1000);
  auto five = capture_from(source, 5.0f, kNeverStop);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->rate, 48000u);
  EXPECT_EQ(five->samples.size(), 240000u);
  EXPECT_EQ(source.reads, 240);

  ScriptedSource uneven({CaptureSampleFormat::s16le, 44100, 1, 2}, 1000);
  // After 22 packets there are 22000 samples, still short of 22050, so a 23rd is read and kept
  // uncut.
  auto half = capture_from(uneven, 0.5f, kNeverStop);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->samples.size(), 23000u);  // 22 050 asked, in packets of 1000
  EXPECT_EQ(half->samples.front(), 1);
}

TEST(CaptureLoop, ZeroOrNegativeDurationsReadNothing) {
  // Converting an infinite float to an integer is undefined in C++, so the sign has to be dealt
  // with before a sample count is worked out.
  for (const float seconds : {0.0f, -3.0f, -std::numeric_limits<float>::infinity()}) {
    ScriptedSource source({CaptureSampleFormat::s16le, 48000, 1, 2}, 1000);
    auto result = capture_from(source, seconds, kNeverStop);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->samples.empty()) << seconds;
    EXPECT_EQ(source.reads, 0) << seconds;
  }
}

TEST(CaptureLoop, AHugeDurationIsClampedToAMinute) {
  // One packet is one second here, so the clamp shows exactly: 60 packets, with no overshoot from
  // a last whole packet.
  ScriptedSource source({CaptureSampleFormat::s16le, 8000, 1, 2}, 8000);
  auto result = capture_from(source, std::numeric_limits<float>::max(), kNeverStop);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->samples.size(), 60u * 8000u);
}

TEST(CaptureLoop, TheStopFlagEndsItWithWhatItHas) {
  ScriptedSource source({CaptureSampleFormat::s16le, 48000, 1, 2}, 100);
  bool stop = false;
  // The flag is true during the third read only. That packet is still collected, giving 3 × 100
  // samples, and the loop must stop before a fourth read, which would clear the flag again.
  source.on_read = [&] { stop = source.reads == 3; };
  auto result = capture_from(source, 5.0f, [&] { return stop; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->samples.size(), 300u);
}

// A device that delivers nothing ends the capture with nothing once the
// duration and the grace have passed.
TEST(CaptureLoop, ADeviceThatPlaysNothingEndsAfterTheGrace) {
  // Time moves only through the hook below, so the test does not wait for real seconds to pass.
  core::clock::TestClock clock;
  ScriptedSource silent({CaptureSampleFormat::s16le, 48000, 1, 2}, 0);
  // Each read of nothing takes 100 ms of the clock: the duration and the
  // grace have passed after 51 of them.
  silent.on_read = [&] { clock.advance(std::chrono::milliseconds(100)); };
  auto result = capture_from(silent, 0.01f, kNeverStop);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->samples.empty());
  // After 50 reads the clock stands at 5000 ms and the loop still goes on; the read that brings it
  // to 5100 ms is the last. A changed grace changes this count.
  EXPECT_EQ(silent.reads, 51);
}

TEST(CaptureLoop, RefusesFormatsWithoutChannelsAndPassesSourceErrorsOn) {
  // A mean over no channels would divide by zero, so the format is refused before mixing.
  ScriptedSource no_channels({CaptureSampleFormat::s16le, 48000, 0, 2}, 10);
  auto refused = capture_from(no_channels, 1.0f, kNeverStop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "format: the audio format has no channels");

  // Two float channels need 8 bytes a frame, but this format declares 4, so mixing would reach
  // past the end of a frame.
  ScriptedSource narrow({CaptureSampleFormat::float32le, 48000, 2, 4}, 10);
  EXPECT_FALSE(capture_from(narrow, 1.0f, kNeverStop));

  ScriptedSource failing({CaptureSampleFormat::s16le, 48000, 1, 2}, 10);
  // The source's text must come out unchanged, with no prefix added by the loop.
  failing.error = "pa_stream_drop: Bad state";
  auto failed = capture_from(failing, 1.0f, kNeverStop);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "pa_stream_drop: Bad state");
}

// ---- WAV files ------------------------------------------------------------

class WavCapture : public ::testing::Test {
 protected:
  fs::path wav(const test::WavSpec& spec, const std::vector<std::uint8_t>& data) {
    // The counter gives each file its own name, so a test can write several without overwriting an
    // earlier one.
    auto path = home_.path() / ("capture" + std::to_string(++count_) + ".wav");
    test::write_wav(path, spec, data);
    return path;
  }
  // Joins both steps, so an error from opening the file and one from capturing reach the test in
  // the same way.
  static std::expected<CaptureResult, std::string> read(const fs::path& path, float seconds) {
    auto source = open_wav_capture(path);
    if (!source) return std::unexpected(source.error());
    return capture_from(**source, seconds, kNeverStop);
  }
  test::TempHome home_;
  int count_ = 0;
};

TEST_F(WavCapture, ReadsEachEncodingThroughTheSameMixing) {
  const std::vector<float> stereo{0.5f, 0.3f, 1.0f, 1.0f, -2.0f, -2.0f};
  for (const bool extensible : {false, true}) {
    // Format tag 3 is IEEE float. The same frames are read with the plain and the extensible
    // header and must mix alike. Three frames are far less than the second asked for, so the end
    // of the file ends the capture.
    auto result = read(wav({3, 2, 44100, 32, extensible}, test::bytes_of(stereo)), 1.0f);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->rate, 44100u);
    EXPECT_THAT(result->samples, ElementsAre(13106, 32767, -32767)) << "extensible " << extensible;
  }
  const std::vector<std::int16_t> pcm{-3, 0, 7, 9};
  auto integers = read(wav({1, 2, 8000, 16}, test::bytes_of(pcm)), 1.0f);
  ASSERT_TRUE(integers);
  EXPECT_THAT(integers->samples, ElementsAre(-1, 8));

  // 24-bit PCM is silence of the right length.
  auto wide = read(wav({1, 2, 8000, 24}, std::vector<std::uint8_t>(6 * 50, 0x55)), 1.0f);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->samples, std::vector<std::int16_t>(50, 0));
}

TEST_F(WavCapture, KeepsToTheDurationAndEndsWithTheFile) {
  // The samples run from 0 to 15999 without repeating, so a lost, doubled or shifted packet would
  // show in the comparison.
  std::vector<std::int16_t> ramp(16000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i);
  const auto path = wav({1, 1, 16000, 16}, test::bytes_of(ramp));
  // 0.25 × 16000 = 4000. The loop does not cut its last packet, so an exact length also depends on
  // the size of the packets the file source hands out.
  auto part = read(path, 0.25f);
  ASSERT_TRUE(part);
  EXPECT_THAT(part->samples, ElementsAreArray(ramp.begin(), ramp.begin() + 4000));
  auto all = read(path, 3.0f);  // the file is shorter: its end ends the capture, at once
  ASSERT_TRUE(all);
  EXPECT_EQ(all->samples, ramp);
}

TEST_F(WavCapture, RefusesWhatIsNotAWavFile) {
  const auto text = home_.path() / "note.wav";
  // Has the RIFF and WAVE marks but ends in the middle of a chunk header, so the search for the
  // data chunk finds nothing.
  test::write_file(text, "RIFF....WAVEjunk");
  EXPECT_THAT(open_wav_capture(text).error(), HasSubstr("has no data chunk"));
  test::write_file(text, "plain text, long enough");
  EXPECT_THAT(open_wav_capture(text).error(), HasSubstr("is not a WAV file"));
  EXPECT_THAT(open_wav_capture(home_.path() / "missing.wav").error(), HasSubstr("cannot open"));
  // A file declaring no channels gets the same message as a live source without them.
  auto silent = read(wav({1, 0, 8000, 16}, {}), 1.0f);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "format: the audio format has no channels");
}

// A WAV file written field by field, whatever the fields say; `data_bytes`
// of the declared `data_size` are really there.
std::string raw_wav(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t block,
                    std::uint16_t bits, std::uint32_t data_size, std::size_t data_bytes,
                    std::uint32_t fmt_size = 16) {
  std::string out = "RIFF";
  // Copies the value's bytes as they lie in memory, which matches WAV's byte order on a
  // little-endian machine.
  auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  // The overall RIFF size stays 0, and the cases that succeed show that the reader does not depend
  // on it.
  u32(0);
  out += "WAVEfmt ";
  // Only the declared size changes: 16 bytes of format fields follow whatever it says.
  u32(fmt_size);
  u16(tag);
  u16(channels);
  u32(rate);
  // The product may wrap, as with a billion frames of 4000 bytes; unsigned arithmetic makes that
  // well defined.
  u32(rate * block);
  u16(block);
  u16(bits);
  out += "data";
  u32(data_size);
  out.append(data_bytes, '\x01');
  return out;
}

// A header's rate and frame size say how large a packet is; they are held
// against the file's real size first, and refused when they contradict
// themselves. Each case runs with little memory to spare.
TEST_F(WavCapture, AHeaderIsHeldAgainstTheFileBeforeAnythingIsSizedByIt) {
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;          // empty: read, giving `samples` samples
    std::size_t samples = 0;
  };
  // The refused frame sizes contradict channels × bits: two 16-bit channels need 4 bytes, not 2,
  // and one 32-bit float needs 4, not 8. For the files that are read, the count comes from the
  // bytes present: 40000 / 4000 = 10, 400 / 2 = 200, and two frames of 65535 bytes give 2.
  const Case cases[] = {
      // 44 bytes: 4294967295 Hz, frames of 65535 bytes for one 16-bit channel.
      {"the found file", test::read_file(fs::path(MELVRA_TEST_FIXTURES_DIR) / "capture-huge-header.wav"),
       "frames of 65535 bytes"},
      {"no rate", raw_wav(1, 1, 0, 2, 16, 200, 200), "a rate of 0 Hz"},
      {"frames too short", raw_wav(1, 2, 8000, 2, 16, 200, 200), "frames of 2 bytes"},
      {"float frames too long", raw_wav(3, 1, 8000, 8, 32, 200, 200), "frames of 8 bytes"},
      {"a format chunk past the end", raw_wav(1, 1, 8000, 2, 16, 200, 200, 0xFFFFFF00), "has a cut format chunk"},
      // Absurd but consistent: what the file holds is read, no more.
      {"a billion frames a second", raw_wav(1, 2000, 1'000'000'000, 4000, 16, 40000, 40000), "", 10},
      {"data declared past the end", raw_wav(1, 1, 192000, 2, 16, 0xFFFFFFFF, 400), "", 200},
      {"other encodings, any frame", raw_wav(2, 1, 0xFFFFFFFF, 0xFFFF, 4, 0xFFFFFFFF, 2 * 0xFFFF), "", 2},
  };
  for (const auto& c : cases) {
    const auto path = home_.path() / "header.wav";
    test::write_file(path, c.bytes);
    // The memory cap holds for a whole process, so each case runs in a child and leaves the other
    // tests unlimited. The child reports through its return value, with details on stderr.
    const auto ended = test::in_child([&] {
      // 64 MiB of growth is far too little for a second of audio sized by the largest headers. If
      // the cap cannot be set, the case fails instead of passing unchecked.
      if (!test::cap_address_space_growth(std::size_t{64} << 20)) return false;
      const auto result = read(path, 1.0f);
      if (!c.error.empty()) {
        if (result) std::fprintf(stderr, "read %zu samples\n", result->samples.size());
        // The prefix tells which source refused, and the phrase tells that it was for the expected
        // reason.
        return !result && result.error().starts_with("MELVRA_TEST_CAPTURE_WAV: ") &&
               result.error().find(c.error) != std::string::npos;
      }
      if (!result) std::fprintf(stderr, "%s\n", result.error().c_str());
      return result && result->samples.size() == c.samples;
    });
    EXPECT_EQ(ended, "") << c.what;
  }
}

// ---- the command ----------------------------------------------------------

#ifdef MELVRA_TEST_HOOKS
class ShazamCommand : public WavCapture {
 protected:
  // Runs the command in an app with the WAV hook pointing at `path`.
  fw::Result<fw::Reply> call(const fs::path& path, fw::Json args) {
    ::setenv("MELVRA_TEST_CAPTURE_WAV", path.c_str(), 1);
    // Starts as an error, so a callback that is never run fails the test instead of looking like
    // an answer.
    fw::Result<fw::Reply> reply = std::unexpected(std::string("not run"));
    fw::Builder builder;
    test::run_model_app(builder, config::generated_context(), std::make_shared<fw::model::ModelBackend>(),
                        [&](const fw::AppHandle& app) {
                          fw::Invoke invoke;
                          invoke.command = "shazam";
                          invoke.body = std::move(args);
                          // Waits for the command to finish, so the variable is still set while
                          // the file is read and is removed only afterwards.
                          reply = app.runtime().block_on(shazam_command(app, std::move(invoke)));
                        });
    ::unsetenv("MELVRA_TEST_CAPTURE_WAV");
    return reply;
  }
};

TEST_F(ShazamCommand, AnswersSignatureThenSampleMsForTheDuration) {
  // 70 seconds is longer than the one-minute clamp, so the longest case ends by the clamp and not
  // by the end of the file.
  std::vector<std::int16_t> tone(8000 * 70);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i) * 0.3));
  }
  const auto path = wav({1, 1, 8000, 16}, test::bytes_of(tone));

  struct Case {
    fw::Json args;
    std::uint32_t sample_ms;
  };
  // A missing and a null duration both mean five seconds, a fraction is kept to the millisecond,
  // and 1e12 is clamped to 60000 ms.
  for (const auto& [args, sample_ms] : {Case{fw::Json::object(), 5000}, Case{{{"durationSecs", nullptr}}, 5000},
                                        Case{{{"durationSecs", 1.5}}, 1500}, Case{{{"durationSecs", 1e12}}, 60000}}) {
    auto reply = call(path, args);
    ASSERT_TRUE(reply) << reply.error();
    // The ordered type matters: an object that sorts its keys would put sampleMs before signature.
    const auto& ordered = std::get<fw::OrderedJson>(*reply);
    ASSERT_EQ(ordered.size(), 2u) << ordered.dump();
    EXPECT_EQ(ordered.begin().key(), "signature");
    EXPECT_EQ(std::next(ordered.begin()).key(), "sampleMs");
    EXPECT_EQ(ordered["sampleMs"], sample_ms) << args.dump();
    // At 8000 Hz a millisecond is 8 samples, so 1500 ms is the first 12000 of the tone. The
    // signature computed from them must equal the command's.
    const std::vector<std::int16_t> expected(tone.begin(), tone.begin() + sample_ms * 8);
    EXPECT_EQ(ordered["signature"], shazam_signature(expected, 8000)) << args.dump();
  }
}

TEST_F(ShazamCommand, NothingCapturedIsNullAndBadInputAnError) {
  // The file holds a second of non-zero samples, so a null answer comes from the duration and not
  // from an empty file.
  const auto path = wav({1, 1, 8000, 16}, test::bytes_of(std::vector<std::int16_t>(8000, 100)));
  for (const double seconds : {0.0, -3.0}) {
    auto reply = call(path, {{"durationSecs", seconds}});
    ASSERT_TRUE(reply) << reply.error();
    // Null comes in the plain Json alternative, unlike a signature, which comes as OrderedJson;
    // std::get throws if the reply holds the other one.
    EXPECT_EQ(std::get<fw::Json>(*reply), nullptr) << seconds;
  }
  // A string of digits is refused, not converted to a number.
  auto not_a_number = call(path, {{"durationSecs", "5"}});
  ASSERT_FALSE(not_a_number);
  EXPECT_THAT(not_a_number.error(), HasSubstr("invalid args `durationSecs` for command `shazam`"));

  auto no_channels = call(wav({1, 0, 8000, 16}, {}), {{"durationSecs", 1}});
  ASSERT_FALSE(no_channels);
  // The command puts its own prefix before the capture's message; errors from opening the file
  // carry the hook's name after it as well.
  EXPECT_EQ(no_channels.error(), "Capture: format: the audio format has no channels");
  auto huge = call(fs::path(MELVRA_TEST_FIXTURES_DIR) / "capture-huge-header.wav", {{"durationSecs", 1}});
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error(), ::testing::StartsWith("Capture: MELVRA_TEST_CAPTURE_WAV: "));
  auto missing = call(home_.path() / "missing.wav", {{"durationSecs", 1}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), ::testing::StartsWith("Capture: MELVRA_TEST_CAPTURE_WAV: cannot open"));
}
#endif

}  // namespace
}  // namespace melvra::modules
