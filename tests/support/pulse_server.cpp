/*
 * Runs a throwaway PulseAudio server as a child process and drives it with the stock `pactl` and
 * `paplay` tools. The constructor builds the folder, then the client configuration, then the
 * server, and polls until `pactl` gets an answer. The client calls reach that server through the
 * environment from `client_env()`, so none depends on the caller's own sound settings. The server
 * is stopped before its folder is removed, because its socket, state and log live there. A
 * separate helper writes the tone files to play.
 */
#include "support/pulse_server.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "support/eventually.h"
#include "support/temp_home.h"

namespace melvra::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string required_program(const std::string& name) {
  auto found = find_program(name);
  if (!found) throw PulseUnavailable(fmt::format("{} is not installed (Debian package pulseaudio-utils/pulseaudio)", name));
  return *found;
}

}  // namespace

PulseServer::PulseServer() {
  // Looked up before anything is created, so a missing program throws with nothing to clean up.
  const std::string program = required_program("pulseaudio");
  std::string pattern = (fs::temp_directory_path() / "melvra-pulse-XXXXXX").string();
  // `mkdtemp` replaces the six X in place, so `pattern` must be a writable string and afterwards
  // holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw PulseUnavailable("mkdtemp failed");
  folder_ = pattern;
  // The mode is set explicitly because `create_directories` leaves it to the umask.
  for (const char* sub : {"run", "run/pulse", "home", "state", "config"}) {
    fs::create_directories(folder_ / sub);
    ::chmod((folder_ / sub).c_str(), 0700);
  }
  write_file(folder_ / "client.conf", "autospawn = no\n");
  const fs::path socket = folder_ / "run" / "native";
  address_ = "unix:" + socket.string();

  // -n: no default script, only the two modules below. As root the server
  // runs in per-user mode with a warning, as long as it is told not to need a
  // session: no pid file, no real-time or nice changes, no idle exit.
  server_ = std::make_unique<ChildProcess>(
      program,
      std::vector<std::string>{"-n", "--daemonize=no", "--system=no", "--use-pid-file=no", "--exit-idle-time=-1",
                               "--disallow-exit", "--realtime=no", "--high-priority=no", "--no-cpu-limit",
                               "--log-level=info", "--log-target=file:" + (folder_ / "server.log").string(),
                               "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
                               fmt::format("--load=module-null-sink sink_name={}", kSink)},
      std::map<std::string, std::optional<std::string>>{
          {"HOME", (folder_ / "home").string()},
          {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
          {"PULSE_RUNTIME_PATH", (folder_ / "run" / "pulse").string()},
          {"PULSE_STATE_PATH", (folder_ / "state").string()},
          {"XDG_CONFIG_HOME", (folder_ / "config").string()},
          {"PULSE_SERVER", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});

  // Lives outside the lambda so that the last failed attempt is still there for the error text.
  CommandResult info;
  if (test::eventually([&] { return (info = pactl({"info"})).succeeded(); }, 15s)) return;
  // Built before the clean-up, since `log()` reads from the folder about to be removed. A throwing
  // constructor never reaches the destructor, so the same two steps are done by hand here.
  const std::string reason = fmt::format("the private sound server did not answer:\n{}\nserver log:\n{}",
                                         info.describe({"pactl", "info"}), log());
  stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
  throw PulseUnavailable(reason);
}

PulseServer::~PulseServer() {
  stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void PulseServer::stop() {
  // Makes a second call harmless, so a test may stop the server and leave the destructor to run
  // later. The folder stays until then, and `log()` still works.
  if (!server_) return;
  server_->send(SIGTERM);
  server_->wait();
  server_.reset();
}

std::map<std::string, std::optional<std::string>> PulseServer::client_env() const {
  return {{"PULSE_SERVER", address_}, {"PULSE_CLIENTCONFIG", (folder_ / "client.conf").string()}};
}

std::string PulseServer::monitor_source() { return std::string(kSink) + ".monitor"; }

CommandResult PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, 10s, client_env());
}

// The options go before the file name. A missing `paplay` comes back as a result with status -1,
// whereas `start_playing` throws `PulseUnavailable` for it.
CommandResult PulseServer::play(const fs::path& wav, const std::vector<std::string>& paplay_args) const {
  std::vector<std::string> argv{"paplay"};
  argv.insert(argv.end(), paplay_args.begin(), paplay_args.end());
  argv.push_back(wav.string());
  return run_command(argv, 30s, client_env());
}

std::unique_ptr<ChildProcess> PulseServer::start_playing(
    const fs::path& wav, const std::vector<std::string>& paplay_args,
    const std::map<std::string, std::optional<std::string>>& env) const {
  std::vector<std::string> args = paplay_args;
  args.push_back(wav.string());
  auto merged = client_env();
  // Assignment lets the caller win: an `env` with its own PULSE_SERVER replaces the private
  // address.
  for (const auto& [name, value] : env) merged[name] = value;
  return std::make_unique<ChildProcess>(required_program("paplay"), args, merged);
}

std::string PulseServer::log() const { return read_file(folder_ / "server.log"); }

void write_tone_wav(const fs::path& path, double seconds, double frequency, int rate, int channels) {
  // The fraction of a frame is dropped. One second at 44100 Hz in 2 channels gives 44100 frames
  // and 176400 data bytes.
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  const std::uint32_t data_bytes = frames * static_cast<std::uint32_t>(channels) * 2;
  std::string out;
  // WAV numbers are little-endian, so the lowest byte goes first whatever the host's order: 44100
  // in 4 bytes becomes 44 AC 00 00.
  const auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  out += "RIFF";
  // The RIFF size leaves out its own 8 leading bytes: 36 bytes of remaining header plus the data,
  // 176436 in the example above.
  put(36 + data_bytes, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(static_cast<std::uint32_t>(channels), 2);
  put(static_cast<std::uint32_t>(rate), 4);
  put(static_cast<std::uint32_t>(rate * channels * 2), 4);
  put(static_cast<std::uint32_t>(channels * 2), 2);
  put(16, 2);
  out += "data";
  put(data_bytes, 4);
  for (std::uint32_t frame = 0; frame < frames; ++frame) {
    // Half of full scale, so samples stay within about 16384 either way and cannot overflow 16
    // bits.
    const double value = 0.5 * std::sin(2 * std::numbers::pi * frequency * frame / rate);
    const auto sample = static_cast<std::int16_t>(std::lround(value * 32767));
    // Channels are interleaved, and each one gets the same sample.
    for (int c = 0; c < channels; ++c) put(static_cast<std::uint16_t>(sample), 2);
  }
  write_file(path, out);
}

}  // namespace melvra::test
