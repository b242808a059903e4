// The wire client of Discord's local protocol: the socket search, the frames,
// the handshake and the loop that reads answers.
//
// The wire: a Unix socket "discord-ipc-<0..9>" in the user's runtime folder,
// the sandboxed clients' folders under it, $TMPDIR, $TMP, $TEMP or /tmp; each
// frame is a little-endian u32 opcode, a
// little-endian u32 payload length and that many bytes of JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/local_socket.h"

namespace melvra::integrations {

// Frame opcodes of the local protocol.
enum class DiscordOp : std::uint32_t { handshake = 0, frame = 1, close = 2, ping = 3, pong = 4 };

// One frame: header and payload, ready to write.
std::string encode_discord_frame(DiscordOp op, std::string_view payload);

// The sockets a client tries, in order: for each folder (the runtime folder,
// its app/com.discordapp.Discord and snap.discord, the temporary folders of
// the environment, then /tmp), discord-ipc-0 to discord-ipc-9.
std::vector<std::string> discord_socket_candidates();

// A blocking client of the local protocol over a local socket
// (platform/local_socket.h). Not thread-safe: the module keeps
// it behind its own lock.
//
// It talks only to a Discord of this user (the socket file's owner and the
// listening process's user are checked), and each exchange (the handshake
// with one socket, a command with its answer) ends within 3 s whatever the
// other side sends.
class DiscordIpcClient {
 public:
  explicit DiscordIpcClient(std::string app_id);
  ~DiscordIpcClient();
  DiscordIpcClient(const DiscordIpcClient&) = delete;
  DiscordIpcClient& operator=(const DiscordIpcClient&) = delete;

  // Tries the sockets in order until one answers the handshake with the
  // READY dispatch.
  std::expected<void, std::string> connect();
  // SET_ACTIVITY with a fresh nonce; waits for the answer with that nonce.
  std::expected<void, std::string> set_activity(const nlohmann::json& activity);
  // SET_ACTIVITY without an activity.
  std::expected<void, std::string> clear_activity();
  // Closes whatever is open and connects again.
  std::expected<void, std::string> reconnect();
  void close();
  bool connected() const { return stream_.is_open(); }

 private:
  // On the socket just opened: the handshake, up to READY.
  std::expected<void, std::string> handshake();
  std::expected<void, std::string> send_activity(const nlohmann::json* activity);
  std::expected<void, std::string> write_frame(DiscordOp op, const std::string& payload);
  std::expected<std::pair<DiscordOp, nlohmann::json>, std::string> read_frame();
  // The next message frame, answering pings on the way; a close frame is an
  // error `closed_text` followed by Discord's reason.
  std::expected<nlohmann::json, std::string> next_message(std::string_view closed_text);

  std::string app_id_;
  platform::local_socket::Stream stream_;
};

}  // namespace melvra::integrations
