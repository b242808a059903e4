// Audio ducking end to end: the driver's real ducking thread against a
// private sound server, with calls played by paplay as phone-role streams.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/drive.h"
#include "support/eventually.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"

namespace melvra::test {
namespace {

constexpr const char* kPhone = "--property=media.role=phone";
constexpr const char* kUnavailable =
    "ERROR melvra::app::ducking::windows_impl] [audio] / audio ducking notifications unavailable: ";

Json next_duck(Drive& drive) {
  return drive.read_until([](const Json& line) { return line.value("event", "") == "audio-duck"; })["payload"];
}

std::vector<Json> duck_payloads(const Drive& drive) {
  std::vector<Json> out;
  for (const auto& event : drive.events()) {
    if (event["event"] == "audio-duck") out.push_back(event["payload"]);
  }
  return out;
}

TEST(AudioDucking, ACallDucksUntilTheLastCallEndsAndALostServerLiftsIt) {
  TempHome files;
  PulseServer pulse;
  write_tone_wav(files.path() / "long.wav", 30.0);
  write_tone_wav(files.path() / "short.wav", 0.3);
  auto env = pulse.client_env();
  env["MELVRA_LOG"] = "melvra::app::ducking=error";
  Drive drive({.env = env});
  drive.wait_ready();

  // Music alone is no call; a call already playing when the watch starts is.
  auto music = pulse.start_playing(files.path() / "long.wav", {"--property=media.role=music"});
  auto first_call = pulse.start_playing(files.path() / "long.wav", {kPhone});
  EXPECT_EQ(next_duck(drive), true);
  // A second call that starts and ends meanwhile changes nothing.
  const auto second = pulse.play(files.path() / "short.wav", {kPhone});
  ASSERT_TRUE(second.succeeded()) << second.describe({"paplay"});
  first_call->send(SIGKILL);
  first_call->wait();
  EXPECT_EQ(next_duck(drive), false);
  EXPECT_EQ(duck_payloads(drive), (std::vector<Json>{true, false}));

  // The server goes away during a call: the pages are told it is over, the
  // loss is logged once and nothing reconnects.
  auto third_call = pulse.start_playing(files.path() / "long.wav", {kPhone});
  EXPECT_EQ(next_duck(drive), true);
  pulse.stop();
  EXPECT_EQ(next_duck(drive), false);
  EXPECT_TRUE(eventually([&] { return drive.stderr_text().find(kUnavailable) != std::string::npos; }));
  EXPECT_EQ(drive.invoke("get_app_version").contains("ok"), true) << "the program runs on";
  const std::string log = drive.stderr_text();
  EXPECT_NE(log.find(std::string(kUnavailable) + "Connection terminated\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(kUnavailable), log.rfind(kUnavailable)) << log;
}

TEST(AudioDucking, WithoutASoundServerTheFailureIsLoggedOnceAndTheProgramRunsOn) {
  TempHome files;
  Drive drive({.env = {{"PULSE_SERVER", "unix:" + (files.path() / "no-server").string()},
                       {"MELVRA_LOG", "melvra::app::ducking=error"}}});
  drive.wait_ready();
  EXPECT_TRUE(eventually([&] { return drive.stderr_text().find(kUnavailable) != std::string::npos; }));
  EXPECT_EQ(drive.invoke("get_app_version").contains("ok"), true);
  const std::string log = drive.stderr_text();
  EXPECT_NE(log.find(std::string(kUnavailable) + "Connection refused\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(kUnavailable), log.rfind(kUnavailable)) << log;
  EXPECT_TRUE(duck_payloads(drive).empty());
}

}  // namespace
}  // namespace melvra::test
