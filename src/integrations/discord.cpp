#include "integrations/discord.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <variant>

#include "core/args.h"
#include "core/clock.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/storage.h"

namespace melvra::integrations {

// ---- argument records -----------------------------------------------------

namespace {
struct DiscordInit {};
struct DiscordGetStatus {};
struct DiscordClearStatus {};
struct DiscordIsEnabled {};
struct DiscordToggle {
  bool enable = false;
};
using DiscordAction =
    std::variant<DiscordInit, DiscordGetStatus, DiscordActivity, DiscordClearStatus, DiscordIsEnabled, DiscordToggle>;
}  // namespace

// {"action":"update_status", ...}: every field optional, others ignored.
constexpr auto json_shape(core::json::tag<DiscordActivity>) {
  return core::json::record(
      "DiscordActivity", core::json::field("details", &DiscordActivity::details),
      core::json::field("state", &DiscordActivity::state), core::json::field("large_image", &DiscordActivity::large_image),
      core::json::field("large_text", &DiscordActivity::large_text),
      core::json::field("small_image", &DiscordActivity::small_image),
      core::json::field("start_time", &DiscordActivity::start_time),
      core::json::field("end_time", &DiscordActivity::end_time));
}

namespace {
constexpr auto json_shape(core::json::tag<DiscordInit>) { return core::json::record<DiscordInit>("DiscordInit"); }
constexpr auto json_shape(core::json::tag<DiscordGetStatus>) {
  return core::json::record<DiscordGetStatus>("DiscordGetStatus");
}
constexpr auto json_shape(core::json::tag<DiscordClearStatus>) {
  return core::json::record<DiscordClearStatus>("DiscordClearStatus");
}
constexpr auto json_shape(core::json::tag<DiscordIsEnabled>) {
  return core::json::record<DiscordIsEnabled>("DiscordIsEnabled");
}
constexpr auto json_shape(core::json::tag<DiscordToggle>) {
  return core::json::record("DiscordToggle", core::json::field("enable", &DiscordToggle::enable));
}
constexpr auto json_shape(core::json::tag<DiscordAction>) {
  using core::json::alternative;
  return core::json::tagged<DiscordAction>(
      "DiscordAction", "action", alternative<DiscordInit>("init"), alternative<DiscordGetStatus>("get_status"),
      alternative<DiscordActivity>("update_status"), alternative<DiscordClearStatus>("clear_status"),
      alternative<DiscordIsEnabled>("is_enabled"), alternative<DiscordToggle>("toggle"));
}
}  // namespace

namespace {

using fw::Json;

constexpr std::string_view kTarget = "melvra_lib::integrations::discord";
constexpr std::string_view kDefaultLargeImage = "melvra";
constexpr auto kProbeInterval = std::chrono::seconds(10);
constexpr auto kResendPause = std::chrono::milliseconds(100);

}  // namespace

Json discord_activity_json(const DiscordActivity& activity) {
  Json out = Json::object();
  if (activity.details) out["details"] = *activity.details;
  if (activity.state) out["state"] = *activity.state;
  Json assets = Json::object();
  assets["large_image"] = activity.large_image.value_or(std::string(kDefaultLargeImage));
  if (activity.large_text) assets["large_text"] = *activity.large_text;
  if (activity.small_image) assets["small_image"] = *activity.small_image;
  out["assets"] = std::move(assets);
  if (activity.start_time || activity.end_time) {
    Json timestamps = Json::object();
    if (activity.start_time) timestamps["start"] = *activity.start_time;
    if (activity.end_time) timestamps["end"] = *activity.end_time;
    out["timestamps"] = std::move(timestamps);
  }
  return out;
}

// ---- application id ---------------------------------------------------------

namespace {
struct AppIdSource {
  std::mutex mutex;
  std::function<std::string()> source;
};
AppIdSource& app_id_source() {
  static AppIdSource cell;
  return cell;
}
}  // namespace

void set_discord_app_id_source(std::function<std::string()> source) {
  std::lock_guard lock(app_id_source().mutex);
  app_id_source().source = std::move(source);
}

std::string discord_app_id() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(app_id_source().mutex);
    source = app_id_source().source;
  }
  return source ? source() : std::string();
}

std::string take_native_text(char* text, void (*release)(char*)) {
  if (text == nullptr) return {};
  std::string out = core::utf8_lossy(text);
  if (release != nullptr) release(text);
  return out;
}

// ---- process-wide state -----------------------------------------------------

namespace {

struct ActiveCell {
  std::shared_mutex lock;
  bool value = false;
};
struct ClientCell {
  std::mutex lock;
  std::unique_ptr<DiscordIpcClient> client;
};
struct AttemptCell {
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> last;
};

ActiveCell& discord_active() {
  static ActiveCell cell;
  return cell;
}
ClientCell& discord_client() {
  static ClientCell cell;
  return cell;
}
AttemptCell& discord_last_attempt() {
  static AttemptCell cell;
  return cell;
}

// Sets the active flag unless someone holds its lock right now.
void try_set_active(bool value) {
  std::unique_lock lock(discord_active().lock, std::try_to_lock);
  if (lock.owns_lock()) discord_active().value = value;
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

bool probe_discord() {
  {
    std::unique_lock lock(discord_client().lock, std::try_to_lock);
    if (lock.owns_lock() && discord_client().client) return true;
  }
  {
    std::unique_lock lock(discord_last_attempt().lock, std::try_to_lock);
    if (lock.owns_lock()) {
      const auto now = core::clock::steady_now();
      auto& last = discord_last_attempt().last;
      if (last && now - *last < kProbeInterval) return false;
      last = now;
    }
  }
  auto fresh = std::make_shared<DiscordIpcClient>(discord_app_id());
  std::packaged_task<bool()> attempt([fresh] {
    const bool ok = fresh->connect().has_value();
    fresh->close();
    return ok;
  });
  auto answer = attempt.get_future();
  std::thread worker(std::move(attempt));
  worker.join();
  try {
    return answer.get();
  } catch (...) {
    return false;
  }
}

void disconnect_discord() {
  {
    std::unique_lock lock(discord_client().lock, std::try_to_lock);
    if (lock.owns_lock() && discord_client().client) {
      (void)discord_client().client->clear_activity();
      discord_client().client->close();
      discord_client().client.reset();
    }
  }
  try_set_active(false);
}

bool connect_discord() {
  MELVRA_INFO(kTarget, log::tag::srv, "init, app_id_override={}", "None");
  if (!discord_enabled().load()) return false;
  if (!probe_discord()) {
    std::unique_lock lock(discord_active().lock);
    discord_active().value = false;
    return false;
  }
  disconnect_discord();
  auto client = std::make_unique<DiscordIpcClient>(discord_app_id());
  if (!client->connect()) {
    try_set_active(false);
    return false;
  }
  std::unique_lock lock(discord_client().lock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  discord_client().client = std::move(client);
  try_set_active(true);
  return true;
}

bool init_discord() {
  MELVRA_INFO(kTarget, log::tag::srv, "manual discord RPC initialization");
  return connect_discord();
}

void discord_set_activity(const DiscordActivity& activity) {
  bool active = false;
  {
    std::shared_lock lock(discord_active().lock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    active = discord_active().value;
  }
  if (!active && !connect_discord()) return;
  const Json shown = discord_activity_json(activity);
  std::lock_guard lock(discord_client().lock);
  auto& client = discord_client().client;
  if (!client) return;
  auto sent = client->set_activity(shown);
  if (sent) return;
  MELVRA_ERROR(kTarget, log::tag::srv, "failed to set activity: {}", sent.error());
  if (!client->reconnect()) return;
  std::this_thread::sleep_for(kResendPause);
  (void)client->set_activity(shown);
}

void clear_discord_activity() {
  {
    std::shared_lock lock(discord_active().lock, std::try_to_lock);
    if (!lock.owns_lock() || !discord_active().value) return;
  }
  std::lock_guard lock(discord_client().lock);
  if (discord_client().client) (void)discord_client().client->clear_activity();
}

bool is_discord_active() {
  std::shared_lock lock(discord_active().lock);
  return discord_active().value;
}

std::string discord_status_text() {
  const bool enabled = is_discord_active();
  bool has_client = false;
  {
    std::unique_lock lock(discord_client().lock, std::try_to_lock);
    has_client = lock.owns_lock() && discord_client().client != nullptr;
  }
  const bool running = probe_discord();
  return fmt::format("Discord RPC Status: enabled={}, has_client={}, discord_running={}", bool_text(enabled),
                     bool_text(has_client), bool_text(running));
}

bool toggle_discord(bool enable) {
  MELVRA_INFO(kTarget, log::tag::srv, "toggle request: {}", bool_text(enable));
  if (enable) return connect_discord();
  disconnect_discord();
  return false;
}

void reset_discord_for_tests() {
  disconnect_discord();
  std::lock_guard lock(discord_last_attempt().lock);
  discord_last_attempt().last.reset();
}

// ---- the command ------------------------------------------------------------

namespace {

struct Run {
  Json operator()(const DiscordInit&) const { return Json{{"enabled", init_discord()}}; }
  Json operator()(const DiscordGetStatus&) const { return Json{{"status", discord_status_text()}}; }
  Json operator()(const DiscordActivity& activity) const {
    discord_set_activity(activity);
    return Json{{"success", true}};
  }
  Json operator()(const DiscordClearStatus&) const {
    clear_discord_activity();
    return Json{{"success", true}};
  }
  Json operator()(const DiscordIsEnabled&) const { return Json{{"enabled", is_discord_active()}}; }
  Json operator()(const DiscordToggle& toggle) const { return Json{{"enabled", toggle_discord(toggle.enable)}}; }
};

}  // namespace

core::Task<fw::Result<fw::Reply>> discord_command(fw::AppHandle app, fw::Invoke invoke) {
  auto action = core::args::required<DiscordAction>(invoke.args_or_empty(), "action", kDiscordCommand);
  if (!action) co_return std::unexpected(std::move(action.error()));
  // Every operation may wait on the socket, a probe thread or a pause: the
  // blocking pool takes it so that no task worker is held up.
  auto job = [chosen = std::move(*action)] { return std::visit(Run{}, chosen); };
  auto running = core::run_blocking(app.blocking(), std::move(job));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return fw::Reply(std::move(*done));
}

}  // namespace melvra::integrations
