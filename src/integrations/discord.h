// Discord rich presence over the local IPC socket.
//
// The pages decide what to show and send it with the `discord` command; this
// module keeps at most one connection to the Discord desktop client, connects
// lazily, probes for a running client at most once every 10 seconds while it
// has none, and drops the connection when the user switches the integration
// off. No Discord failure reaches the pages: the answers carry false or
// success instead. The wire client is in discord_ipc.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "framework/api/app.h"
#include "integrations/discord_flag.h"
#include "integrations/discord_ipc.h"

namespace melvra::integrations {

inline constexpr std::string_view kDiscordCommand = "discord";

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
