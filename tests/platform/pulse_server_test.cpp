// The private sound server that the audio tests run against: it answers,
// carries a client's stream with the properties it was given, and is gone
// once stopped.
#include "support/pulse_server.h"

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/temp_home.h"

namespace melvra::test {
namespace {

TEST(PulseServer, CarriesAStreamWithItsRoleAndStopsCleanly) {
  TempHome home;
  PulseServer pulse;
  const auto info = pulse.pactl({"info"});
  ASSERT_TRUE(info.succeeded()) << info.describe({"pactl", "info"});
  EXPECT_NE(info.output.find(std::string("Default Sink: ") + PulseServer::kSink), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Default Source: " + PulseServer::monitor_source()), std::string::npos) << info.output;

  write_tone_wav(home.path() / "tone.wav", 1.5);
  auto player = pulse.start_playing(home.path() / "tone.wav", {"--property=media.role=phone"});
  std::string inputs;
  EXPECT_TRUE(eventually([&] {
    inputs = pulse.pactl({"list", "sink-inputs"}).output;
    return inputs.find("media.role = \"phone\"") != std::string::npos;
  })) << inputs;
  player->wait();
  EXPECT_TRUE(eventually([&] { return pulse.pactl({"list", "short", "sink-inputs"}).output.empty(); }));

  write_tone_wav(home.path() / "short.wav", 0.2);
  const auto played = pulse.play(home.path() / "short.wav");
  EXPECT_TRUE(played.succeeded()) << played.describe({"paplay"}) << pulse.log();

  pulse.stop();
  EXPECT_FALSE(pulse.pactl({"info"}).succeeded());
}

}  // namespace
}  // namespace melvra::test
