// Discord rich presence over the local IPC socket.
//
// The pages decide what to show and send it with the `discord` command; this
// module keeps at most one connection to the Discord desktop client, connects
// lazily, probes for a running client at most once every 10 seconds while it
// has none, and drops the connection when the user switches the integration
// off. No Discord failure reaches the pages: the answers carry false or
// success instead.
//
// The wire: a Unix socket "discord-ipc-<0..9>" in the user's runtime folder,
// $TMPDIR, $TMP, $TEMP or /tmp; each frame is a little-endian u32 opcode, a
// little-endian u32 payload length and that many bytes of JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "framework/api/app.h"
#include "integrations/discord_flag.h"

namespace melvra::integrations {

inline constexpr std::string_view kDiscordCommand = "discord";

// Frame opcodes of the local protocol.
enum class DiscordOp : std::uint32_t { handshake = 0, frame = 1, close = 2, ping = 3, pong = 4 };

// One frame: header and payload, ready to write.
std::string encode_discord_frame(DiscordOp op, std::string_view payload);

// The sockets a client tries, in order: for each directory of the
// environment (then /tmp), discord-ipc-0 to discord-ipc-9.
std::vector<std::string> discord_socket_candidates();

// What the pages send with "update_status"; every field optional.
struct DiscordActivity {
  std::optional<std::string> details;
  std::optional<std::string> state;
  std::optional<std::string> large_image;
  std::optional<std::string> large_text;
  std::optional<std::string> small_image;
  std::optional<std::int64_t> start_time;
  std::optional<std::int64_t> end_time;
};

// The activity object as Discord receives it: the large image falls back to
// "melvra"; timestamps only when a start or an end time was given.
nlohmann::json discord_activity_json(const DiscordActivity& activity);

// A blocking client of the local protocol. Not thread-safe: the module keeps
// it behind its own lock.
class DiscordIpcClient {
 public:
  explicit DiscordIpcClient(std::string app_id);
  ~DiscordIpcClient();
  DiscordIpcClient(const DiscordIpcClient&) = delete;
  DiscordIpcClient& operator=(const DiscordIpcClient&) = delete;

  // Finds a socket, sends the handshake and waits for the READY dispatch.
  std::expected<void, std::string> connect();
  // SET_ACTIVITY with a fresh nonce; waits for the answer with that nonce.
  std::expected<void, std::string> set_activity(const nlohmann::json& activity);
  // SET_ACTIVITY without an activity.
  std::expected<void, std::string> clear_activity();
  // Closes whatever is open and connects again.
  std::expected<void, std::string> reconnect();
  void close();
  bool connected() const { return fd_ >= 0; }

 private:
  std::expected<void, std::string> send_activity(const nlohmann::json* activity);
  std::expected<void, std::string> write_frame(DiscordOp op, const std::string& payload);
  std::expected<std::pair<DiscordOp, nlohmann::json>, std::string> read_frame();
  // The next message frame, answering pings on the way; a close frame is an
  // error `closed_text` followed by Discord's reason.
  std::expected<nlohmann::json, std::string> next_message(std::string_view closed_text);

  std::string app_id_;
  int fd_ = -1;
};

// Where the application id comes from. The program installs the native
// library's producer; until something is installed there is none (empty),
// and connecting fails.
void set_discord_app_id_source(std::function<std::string()> source);
std::string discord_app_id();
// Copies a producer's heap text (null: empty), replacing invalid UTF-8 with
// U+FFFD, and hands the text back to `release`.
std::string take_native_text(char* text, void (*release)(char*));

// The operations behind the command; each blocks (socket IO, a probe thread,
// a 100 ms pause), so call them where blocking is allowed.
bool connect_discord();
void disconnect_discord();
bool probe_discord();
bool init_discord();
void discord_set_activity(const DiscordActivity& activity);
void clear_discord_activity();
std::string discord_status_text();
bool is_discord_active();
bool toggle_discord(bool enable);

// Tests only: disconnects and forgets the time of the last probe.
void reset_discord_for_tests();

// discord {action}: {"enabled": bool}, {"status": text} or {"success": true};
// only a malformed `action` is an error.
core::Task<fw::Result<fw::Reply>> discord_command(fw::AppHandle app, fw::Invoke invoke);

}  // namespace melvra::integrations
