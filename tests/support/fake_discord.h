// A fake Discord client for tests: a Unix socket named discord-ipc-<index>
// in a runtime folder that speaks the frame protocol (little-endian op and
// length, then JSON), answers the handshake with READY (or refuses it),
// answers every SET_ACTIVITY, records every frame and can hang up. A hostile
// one answers with frames meant for someone else, one every 20 ms, for 20 s.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace melvra::test {

// The little-endian 32-bit number at `at`.
std::uint32_t le32(const std::string& bytes, std::size_t at);

struct DiscordFrame {
  std::uint32_t op = 0;
  std::string raw;  // header and payload as received
  nlohmann::json payload;
};

class FakeDiscord {
 public:
  // What the server does with a handshake: READY, a refusal, or never READY
  // but frames of other events.
  enum class Greeting { ready, refuse, flood };

  // The socket is <runtime_dir>/<folder>/discord-ipc-<index>.
  explicit FakeDiscord(const std::string& runtime_dir, int index = 0, Greeting greeting = Greeting::ready,
                       const std::string& folder = "");
  ~FakeDiscord() { stop(); }
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  void stop();
  // Ends every open connection from the server's side.
  void hang_up();
  // The next SET_ACTIVITY is read and then answered by hanging up.
  void drop_next_activity() { drop_next_.store(true); }
  // Every later SET_ACTIVITY is answered only with frames of another nonce.
  void flood_activities() { flood_activities_.store(true); }
  // How many floods ran their whole course before the client left.
  int floods_completed();

  int handshakes();
  int closed();
  std::vector<DiscordFrame> frames();
  std::vector<DiscordFrame> activity_frames();
  // Waits until `ready` holds, for at most a few seconds.
  bool wait_for(const std::function<bool()>& ready);

 private:
  void accept_loop();
  void serve(int fd);
  // Sends frames made by `frame` (given their number) until the client goes,
  // the server stops or the flood's time is up; false when the client went.
  bool flood(int fd, const std::function<nlohmann::json(int)>& frame);

  Greeting greeting_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> drop_next_{false};
  std::atomic<bool> flood_activities_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> open_;
  std::vector<DiscordFrame> frames_;
  int handshakes_ = 0;
  int closed_ = 0;
  int floods_completed_ = 0;
};

}  // namespace melvra::test
