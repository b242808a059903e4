// Song recognition through the headless driver: a WAV file in the sound
// server's place gives the very bytes computed here, a private PulseAudio
// server playing a tone gives peaks at that tone, and no server at all gives
// the capture error while the program runs on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/codec.h"
#include "modules/shazam/signature.h"
#include "support/drive.h"
#include "support/pulse_server.h"
#include "support/signature_decoder.h"
#include "support/wav_file.h"

namespace melvra::test {
namespace {

using ::testing::Each;
using ::testing::Field;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr std::uint16_t kToneBin = 128;  // 1000 Hz in bins of 7.8125 Hz

// `seconds` of a 1000 Hz tone with a slow swell (3 Hz), as floats.
std::vector<float> swelling_tone(double seconds, std::uint32_t rate, double level) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    out[i] = static_cast<float>(level * (0.75 + 0.25 * std::sin(2 * std::numbers::pi * 3 * t)) *
                                std::sin(2 * std::numbers::pi * 1000 * t));
  }
  return out;
}

std::vector<std::uint8_t> signature_of(const Json& reply) {
  const std::string url = reply.at("signature");
  EXPECT_THAT(url, StartsWith(std::string(modules::kSignaturePrefix)));
  return core::base64_decode(std::string_view(url).substr(modules::kSignaturePrefix.size())).value_or(
      std::vector<std::uint8_t>{});
}

TEST(ShazamEndToEnd, AWavFileInTheServersPlaceGivesTheExactSignature) {
  TempHome files;
  // 44.1 kHz stereo float: the left channel the tone, the right one half of it.
  const auto mono = swelling_tone(3.0, 44100, 0.6);
  std::vector<float> stereo;
  std::vector<std::int16_t> mixed;
  for (const float left : mono) {
    const float right = left * 0.5f;
    stereo.push_back(left);
    stereo.push_back(right);
    mixed.push_back(static_cast<std::int16_t>(std::clamp((left + right) / 2.0f, -1.0f, 1.0f) * 32767.0f));
  }
  const auto wav = files.path() / "tone.wav";
  write_wav(wav, {3, 2, 44100, 32}, bytes_of(stereo));

  Drive drive({.env = {{"MELVRA_TEST_CAPTURE_WAV", wav.string()}}});
  drive.wait_ready();
  const Json answer = drive.invoke("shazam", {{"durationSecs", 2}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // 88 200 samples asked for, in packets of 441 frames.
  EXPECT_EQ(answer["ok"]["sampleMs"], 2000);
  mixed.resize(88200);
  EXPECT_EQ(answer["ok"]["signature"], modules::shazam_signature(mixed, 44100));
  EXPECT_THAT(decode(signature_of(answer["ok"])).bands[1],
              Each(Field(&modules::SignaturePeak::bin, kToneBin * 64)));

  EXPECT_EQ(drive.invoke("shazam", {{"durationSecs", -1}}), (Json{{"id", 2}, {"ok", nullptr}}));
}

TEST(ShazamEndToEnd, WithoutASoundServerTheCaptureFailsAndTheProgramRunsOn) {
  TempHome nowhere;
  Drive drive({.env = {{"PULSE_SERVER", "unix:" + (nowhere.path() / "no-server").string()},
                       {"MELVRA_TEST_CAPTURE_WAV", std::nullopt}}});
  drive.wait_ready();
  const Json answer = drive.invoke("shazam", {{"durationSecs", 1}});
  EXPECT_THAT(answer.value("err", ""), StartsWith("Capture: pa_context_connect: ")) << answer.dump();
  EXPECT_TRUE(drive.invoke("get_app_version").contains("ok"));
  drive.close_input();
  EXPECT_EQ(drive.wait_exit(), 0);
}

TEST(ShazamEndToEnd, RecordsWhatTheDefaultSinkPlays) {
  std::unique_ptr<PulseServer> pulse;
  try {
    pulse = std::make_unique<PulseServer>();
  } catch (const PulseUnavailable& error) {
    GTEST_SKIP() << error.what();
  }
  TempHome files;
  const auto tone = swelling_tone(8.0, 44100, 0.5);
  std::vector<std::int16_t> pcm;
  for (const float v : tone) pcm.push_back(static_cast<std::int16_t>(v * 32767.0f));
  const auto wav = files.path() / "tone.wav";
  write_wav(wav, {1, 1, 44100, 16}, bytes_of(pcm));

  auto env = pulse->client_env();
  env["MELVRA_TEST_CAPTURE_WAV"] = std::nullopt;
  Drive drive({.env = env});
  drive.wait_ready();
  const auto player = pulse->start_playing(wav);
  const Json answer = drive.invoke("shazam", {{"durationSecs", 3}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << "\n" << pulse->log();
  EXPECT_GE(answer["ok"]["sampleMs"].get<std::uint32_t>(), 3000u);
  const auto bands = decode(signature_of(answer["ok"])).bands;
  // The tone's band holds the peaks, one per swell, at the tone (one bin of
  // slack for the server's resampling); what the server adds elsewhere is
  // a hundred times weaker.
  ASSERT_THAT(bands[1], SizeIs(::testing::Ge(8u)));
  std::uint16_t weakest = 32767;
  for (const auto& peak : bands[1]) {
    EXPECT_NEAR(peak.bin / 64, kToneBin, 1);
    weakest = std::min(weakest, peak.magnitude);
  }
  for (const int other : {0, 2, 3}) {
    for (const auto& peak : bands[other]) EXPECT_LT(peak.magnitude * 100, weakest) << "band " << other;
  }
}

}  // namespace
}  // namespace melvra::test
