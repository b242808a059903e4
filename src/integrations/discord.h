// Discord rich presence over the local IPC socket.
//
// The pages decide what to show and send it with the `discord` command; this
// module keeps at most one connection to the Discord desktop client, connects
// lazily, probes for a running client at most once every 10 seconds while it
// has none, and drops the connection when the user switches the integration
// off. No Discord failure reaches the pages: the answers carry false or
// success instead. The wire client is in discord_ipc.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mutex.h"
#include "core/runtime.h"
#include "framework/api/app.h"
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

// Copies a producer's heap text (null: empty), replacing invalid UTF-8 with
// U+FFFD, and hands the text back to `release`.
std::string take_native_text(char* text, void (*release)(char*));

// The presence of one app: whether the user wants it, the one connection to
// Discord and the time of the last probe. The app owns one (managed state)
// and hands it to the `discord` command and the runtime configuration; a
// test makes its own. Any thread. The operations block (socket IO, a probe
// thread, a 100 ms pause), so call them where blocking is allowed.
// Destroyed with the app, it closes its connection.
class DiscordPresence {
 public:
  // `app_id` gives the application id for each connection (the program: the
  // native library's); with none, or an empty id, connecting fails.
  explicit DiscordPresence(std::function<std::string()> app_id = {}) : app_id_(std::move(app_id)) {}
  DiscordPresence(const DiscordPresence&) = delete;
  DiscordPresence& operator=(const DiscordPresence&) = delete;

  // Whether the user wants their listening activity shown; off until
  // configured. Read before each presence update.
  bool enabled() const { return enabled_.load(); }
  // Stores the flag. Turning it off also clears the shown activity and
  // closes the connection, so nothing lingers on the profile.
  void set_enabled(bool enabled);

  bool connect();
  void disconnect();
  bool probe();
  bool init();
  void set_activity(const DiscordActivity& activity);
  void clear_activity();
  std::string status_text();
  bool is_active() const;
  bool toggle(bool enable);

 private:
  std::string app_id() const;
  // Sets the active flag unless someone holds its lock right now.
  void try_set_active(bool value) MELVRA_EXCLUDES(active_mutex_);

  const std::function<std::string()> app_id_;
  std::atomic<bool> enabled_{false};
  mutable core::SharedMutex active_mutex_;
  bool active_ MELVRA_GUARDED_BY(active_mutex_) = false;
  core::Mutex client_mutex_;
  std::unique_ptr<DiscordIpcClient> client_ MELVRA_GUARDED_BY(client_mutex_);
  core::Mutex attempt_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_attempt_ MELVRA_GUARDED_BY(attempt_mutex_);
};

// The app's presence (managed state); a fatal error when the app has none.
std::shared_ptr<DiscordPresence> app_discord_presence(const fw::AppHandle& app);

// discord {action}, on the app's presence: {"enabled": bool}, {"status":
// text} or {"success": true}; only a malformed `action` is an error.
core::Task<fw::Result<fw::Reply>> discord_command(fw::AppHandle app, fw::Invoke invoke);

}  // namespace melvra::integrations
