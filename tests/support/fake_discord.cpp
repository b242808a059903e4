/*
 * Listens on a Unix socket and plays the server end of a framed JSON protocol: an opcode and a
 * payload length, four little-endian bytes each, then the payload. One thread accepts connections
 * and starts a worker for each, which records incoming frames and answers by opcode, as the
 * greeting and the drop and flood flags direct. The mutex guards the frame log, the counters and
 * the open descriptors, and the condition variable wakes waiting tests and floods.
 */
#include "support/fake_discord.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace melvra::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Lowest byte first: 513 becomes 01 02 00 00. le32 reverses this.
void put_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Loops because a stream may deliver a frame in pieces. A close or error midway gives false, while
// size 0 succeeds at once, as an empty payload needs.
bool read_exact(int fd, char* into, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, into, size, 0);
    if (got <= 0) return false;
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool send_frame(int fd, std::uint32_t op, const Json& payload) {
  const std::string text = payload.dump();
  std::string bytes;
  put_le32(bytes, op);
  put_le32(bytes, static_cast<std::uint32_t>(text.size()));
  bytes += text;
  // MSG_NOSIGNAL turns a vanished peer into an error instead of a signal that would end the test
  // process. A partial send counts as failure too.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A flood: one frame every 20 ms for 20 s, each well within any per-frame
// time-out, together far beyond any sensible wait.
constexpr auto kFloodPace = 20ms;
constexpr int kFloodFrames = 1000;

}  // namespace

// Needs four bytes from at onwards. The cast to unsigned char stops bytes of 0x80 and above from
// being sign-extended into the higher bits.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

FakeDiscord::FakeDiscord(const std::string& runtime_dir, int index, Greeting greeting, const std::string& folder)
    : greeting_(greeting) {
  std::filesystem::create_directories(runtime_dir + "/" + folder);
  path_ = runtime_dir + "/" + folder + "/discord-ipc-" + std::to_string(index);
  // A socket file left by an earlier run would make bind fail.
  std::filesystem::remove(path_);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener_, 16), 0);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void FakeDiscord::stop() {
  // The exchange lets a second call return at once, so the threads are joined a single time.
  if (stopped_.exchange(true)) return;
  changed_.notify_all();  // a flood stops between frames
  ::shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, workers_ no longer grows and can be walked without the mutex,
  // which the workers themselves need in order to finish.
  acceptor_.join();
  ::close(listener_);
  hang_up();
  for (auto& worker : workers_) worker.join();
  std::error_code ignored;  // a file handed to another user may not be ours to remove
  std::filesystem::remove(path_, ignored);
}

void FakeDiscord::hang_up() {
  std::lock_guard lock(mutex_);
  // Only shuts the sockets down, which wakes their workers from recv; each worker closes its own
  // descriptor.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

int FakeDiscord::handshakes() {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

int FakeDiscord::floods_completed() {
  std::lock_guard lock(mutex_);
  return floods_completed_;
}

int FakeDiscord::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<DiscordFrame> FakeDiscord::frames() {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<DiscordFrame> FakeDiscord::activity_frames() {
  std::vector<DiscordFrame> out;
  for (auto& frame : frames())
    if (frame.op == 1 && frame.payload.value("cmd", "") == "SET_ACTIVITY") out.push_back(frame);
  return out;
}

bool FakeDiscord::wait_for(const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, 5s, [&] {
    // ready usually calls accessors such as handshakes(), which take this same mutex, so it has to
    // run unlocked.
    lock.unlock();
    const bool done = ready();
    lock.lock();
    return done;
  });
}

void FakeDiscord::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

bool FakeDiscord::flood(int fd, const std::function<Json(int)>& frame) {
  for (int n = 0; n < kFloodFrames; ++n) {
    if (!send_frame(fd, 1, frame(n))) return false;
    std::unique_lock lock(mutex_);
    // Serves as the pause between frames, yet ends early when stop() is called. Other
    // notifications do not shorten it, because the predicate is still false.
    if (changed_.wait_for(lock, kFloodPace, [this] { return stopped_.load(); })) return false;
  }
  std::lock_guard lock(mutex_);
  // Counted only when all frames were sent, so a client that hangs up early leaves the number
  // unchanged.
  ++floods_completed_;
  return true;
}

void FakeDiscord::serve(int fd) {
  for (;;) {
    std::string header(8, '\0');
    if (!read_exact(fd, header.data(), 8)) break;
    std::string payload(le32(header, 4), '\0');
    if (!read_exact(fd, payload.data(), payload.size())) break;
    // Parsing without exceptions turns malformed JSON into a discarded value, and the raw bytes
    // are kept beside it.
    DiscordFrame frame{le32(header, 0), header + payload, Json::parse(payload, nullptr, false)};
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
      if (frame.op == 0) ++handshakes_;
    }
    changed_.notify_all();
    if (frame.op == 0) {
      if (greeting_ == Greeting::refuse) {
        send_frame(fd, 2, Json{{"code", 4000}, {"message", "Invalid Client ID"}});
        break;
      }
      if (greeting_ == Greeting::flood) {
        (void)flood(fd, [](int n) { return Json{{"cmd", "DISPATCH"}, {"evt", "NOTIFICATION_CREATE"}, {"data", {{"n", n}}}, {"nonce", nullptr}}; });
        break;
      }
      send_frame(fd, 1, Json{{"cmd", "DISPATCH"}, {"evt", "READY"}, {"data", {{"v", 1}}}, {"nonce", nullptr}});
      // An unrelated dispatch and a ping first, as a real client may send.
      send_frame(fd, 3, Json{{"n", 1}});
    } else if (frame.op == 1 && drop_next_.exchange(false)) {
      // The exchange cleared the flag, so one activity is dropped per request to do so. The opcode
      // is tested first, so a handshake does not use it up.
      break;
    } else if (frame.op == 1 && flood_activities_.load()) {
      (void)flood(fd, [](int n) {
        // These nonces never echo the one the client sent, so a client that matches replies by
        // nonce keeps waiting.
        return Json{{"cmd", "SET_ACTIVITY"}, {"evt", nullptr}, {"data", nullptr}, {"nonce", fmt::format("not-yours-{}", n)}};
      });
      break;
    } else if (frame.op == 1) {
      // Echoes the request's nonce, which lets the client pair this answer with its call.
      send_frame(fd, 1, Json{{"cmd", "SET_ACTIVITY"}, {"evt", nullptr}, {"data", nullptr},
                             {"nonce", frame.payload.value("nonce", "")}});
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard lock(mutex_);
    ++closed_;
    // Removed before the descriptor is closed, since its number may be reused at once and hang_up
    // would then shut down an unrelated one.
    std::erase(open_, fd);
  }
  ::close(fd);
  changed_.notify_all();
}

}  // namespace melvra::test
