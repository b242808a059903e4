// A private PulseAudio server for tests: its own temporary folder (runtime,
// state, home, log), one null sink as the default sink (its ".monitor" source
// is the default source), anonymous clients on one unix socket, never idle.
// It works as root and as a user; nothing of a desktop's own sound server is
// touched.
//
//   test::PulseServer pulse;                       // started and answering
//   auto env = pulse.client_env();                 // PULSE_SERVER=unix:...
//   test::Drive drive({.env = env});               // a child that plays or listens
//   test::write_tone_wav(dir / "tone.wav", 1.0);
//   pulse.play(dir / "tone.wav", {"--property=media.role=phone"});
//   auto clients = pulse.pactl({"list", "clients"});
//
// The constructor throws `PulseUnavailable` with the reason and the server's
// log when `pulseaudio` is missing or does not answer; the destructor stops
// the server and removes its folder. Link `melvra_test_pulse` (which brings
// support/run_command.cpp; do not list that file again).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/run_command.h"

namespace melvra::test {

class PulseUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PulseServer {
 public:
  // The null sink's name; its monitor is `kSink` + ".monitor".
  static constexpr const char* kSink = "melvra_test_sink";

  // Starts the server and returns once `pactl info` answers.
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<folder>/native", the value of PULSE_SERVER.
  const std::string& address() const { return address_; }
  // What a client process needs in its environment: PULSE_SERVER, and a
  // client configuration that never starts a server of its own.
  std::map<std::string, std::optional<std::string>> client_env() const;
  // "melvra_test_sink.monitor": what the sink plays, as a source to record.
  static std::string monitor_source();

  // `pactl <args>` against this server (10 s deadline).
  CommandResult pactl(const std::vector<std::string>& args) const;
  // Plays a WAV file to its end with `paplay <paplay_args> <wav>` (e.g.
  // "--property=media.role=phone"); 30 s deadline.
  CommandResult play(const std::filesystem::path& wav, const std::vector<std::string>& paplay_args = {}) const;
  // The same in the background, for a stream that stays open while the test
  // looks at it; ends when the file ends, or is killed with the object.
  // `env` is applied on top of `client_env()`.
  std::unique_ptr<ChildProcess> start_playing(const std::filesystem::path& wav,
                                              const std::vector<std::string>& paplay_args = {},
                                              const std::map<std::string, std::optional<std::string>>& env = {}) const;

  // The server's log so far.
  std::string log() const;
  // Stops the server now (its clients lose the connection); the destructor
  // does it otherwise.
  void stop();

 private:
  std::filesystem::path folder_;
  std::string address_;
  std::unique_ptr<ChildProcess> server_;
};

// Writes a 16-bit PCM WAV file: a sine tone of `frequency` Hz, `seconds`
// long, at `rate` Hz in `channels` channels.
void write_tone_wav(const std::filesystem::path& path, double seconds, double frequency = 440.0, int rate = 44100,
                    int channels = 2);

}  // namespace melvra::test
