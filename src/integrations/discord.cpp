/*
 * Turns the JSON of the `discord` command into one typed action and runs it on the app's
 * DiscordPresence in the blocking pool. The presence keeps the connected client, an active flag
 * and the time of the last probe, each behind a mutex of its own. An activity update reads the
 * flag, connects first when it is off, then sends while holding the client lock. Connecting goes
 * through the probe, drops the old client and stores a new one. Several steps only try a lock and
 * give up when it is busy, so a quiet return does not prove that anything was sent.
 */
#include "integrations/discord.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <variant>

#include "core/args.h"
#include "core/clock.h"
#include "core/crash.h"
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
// These overloads stand in the same unnamed namespace as their records, where argument-dependent
// lookup through the tag can find them.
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
// The "action" member picks the alternative: {"action":"toggle","enable":true} becomes a
// DiscordToggle with enable set. A new action needs an entry here, a place in the variant and an
// overload in Run, without which std::visit does not compile.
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

// An activity with only start_time 100 gives
// {"assets":{"large_image":"melvra"},"timestamps":{"start":100}}. The fallback image applies only
// when the field is absent; an empty string is passed on as it is.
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

std::string take_native_text(char* text, void (*release)(char*)) {
  if (text == nullptr) return {};
  // The copy must be made before the release, after which the text may no longer be read. Without
  // a release function the text stays with the caller.
  std::string out = core::utf8_lossy(text);
  if (release != nullptr) release(text);
  return out;
}

// ---- the presence -----------------------------------------------------------

namespace {
const char* bool_text(bool value) { return value ? "true" : "false"; }
}  // namespace

std::string DiscordPresence::app_id() const { return app_id_ ? app_id_() : std::string(); }

void DiscordPresence::set_enabled(bool enabled) {
  // The flag goes first, so that a connect() starting from here on sees it off and refuses.
  // Turning it on opens nothing; the next connect() or activity update does.
  enabled_.store(enabled);
  if (!enabled) disconnect();
}

void DiscordPresence::try_set_active(bool value) {
  if (!active_mutex_.try_lock()) return;
  active_ = value;
  active_mutex_.unlock();
}

bool DiscordPresence::probe() {
  // A stored client answers the question without touching a socket. The lock is only tried,
  // because a send in progress may hold it for seconds.
  if (client_mutex_.try_lock()) {
    const bool kept = client_ != nullptr;
    client_mutex_.unlock();
    if (kept) return true;
  }
  if (attempt_mutex_.try_lock()) {
    const auto now = core::clock::steady_now();
    // With an attempt at 0 s, a call at 4 s answers false at once and a call at 10 s tries again.
    // The time is noted before the attempt, so other callers are held off while it runs.
    const bool recent = last_attempt_ && now - *last_attempt_ < kProbeInterval;
    if (!recent) last_attempt_ = now;
    attempt_mutex_.unlock();
    if (recent) return false;
  }
  auto fresh = std::make_shared<DiscordIpcClient>(app_id());
  // The test connection is closed again at once; connect() opens the one that is kept. The
  // packaged task carries an exception from the worker into the future, where get() rethrows it
  // and it counts as no Discord.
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

void DiscordPresence::disconnect() {
  if (client_mutex_.try_lock()) {
    if (client_) {
      (void)client_->clear_activity();
      client_->close();
      client_.reset();
    }
    client_mutex_.unlock();
  }
  try_set_active(false);
}

// Returns true only once a newly connected client is stored. It may be called with a client
// already in place, which is then replaced.
bool DiscordPresence::connect() {
  MELVRA_INFO(kTarget, log::tag::srv, "init, app_id_override={}", "None");
  if (!enabled()) return false;
  if (!probe()) {
    // This waits for the lock, unlike try_set_active(), so the flag is surely off when the probe
    // finds nothing.
    core::WriterLock lock(active_mutex_);
    active_ = false;
    return false;
  }
  disconnect();
  // The client connects as a local object, without the client lock, since the handshake may take
  // up to 3 s for each socket tried.
  auto client = std::make_unique<DiscordIpcClient>(app_id());
  if (!client->connect()) {
    try_set_active(false);
    return false;
  }
  // When the lock is busy the new client is dropped, and its destructor closes the socket.
  if (!client_mutex_.try_lock()) return false;
  client_ = std::move(client);
  // Set while the client lock is still held, so no other thread can remove the new client between
  // the two steps.
  try_set_active(true);
  client_mutex_.unlock();
  return true;
}

bool DiscordPresence::init() {
  MELVRA_INFO(kTarget, log::tag::srv, "manual discord RPC initialization");
  return connect();
}

void DiscordPresence::set_activity(const DiscordActivity& activity) {
  if (!active_mutex_.try_lock_shared()) return;
  const bool active = active_;
  // The shared lock must be released before connect(), which may take the same mutex for writing
  // and would then wait for itself.
  active_mutex_.unlock_shared();
  if (!active && !connect()) return;
  const Json shown = discord_activity_json(activity);
  core::MutexLock lock(client_mutex_);
  // Another thread may have disconnected since the flag was read.
  if (!client_) return;
  auto sent = client_->set_activity(shown);
  if (sent) return;
  // A broken socket and an error answer from Discord both lead to one reconnect and one resend. If
  // the reconnect fails, the client stays stored with its stream closed, so the next update fails
  // at once and tries to reconnect again.
  MELVRA_ERROR(kTarget, log::tag::srv, "failed to set activity: {}", sent.error());
  if (!client_->reconnect()) return;
  std::this_thread::sleep_for(kResendPause);
  (void)client_->set_activity(shown);
}

// Clears only the shown activity; the connection and the active flag stay as they are.
void DiscordPresence::clear_activity() {
  if (!active_mutex_.try_lock_shared()) return;
  const bool active = active_;
  active_mutex_.unlock_shared();
  if (!active) return;
  core::MutexLock lock(client_mutex_);
  if (client_) (void)client_->clear_activity();
}

bool DiscordPresence::is_active() const {
  core::ReaderLock lock(active_mutex_);
  return active_;
}

std::string DiscordPresence::status_text() {
  // The word "enabled" in the text reports the active flag, not the user's setting.
  const bool enabled = is_active();
  bool has_client = false;
  if (client_mutex_.try_lock()) {
    has_client = client_ != nullptr;
    // Released before probe(), which tries the same lock.
    client_mutex_.unlock();
  }
  const bool running = probe();
  return fmt::format("Discord RPC Status: enabled={}, has_client={}, discord_running={}", bool_text(enabled),
                     bool_text(has_client), bool_text(running));
}

// Does not change the user's setting: while enabled() is false, a request to turn on answers
// false.
bool DiscordPresence::toggle(bool enable) {
  MELVRA_INFO(kTarget, log::tag::srv, "toggle request: {}", bool_text(enable));
  if (enable) return connect();
  disconnect();
  return false;
}

std::shared_ptr<DiscordPresence> app_discord_presence(const fw::AppHandle& app) {
  auto presence = app.state<DiscordPresence>();
  if (!presence) crash::panic("the Discord presence is not managed");
  return presence;
}

// ---- the command ------------------------------------------------------------

namespace {

struct Run {
  DiscordPresence& presence;
  Json operator()(const DiscordInit&) const { return Json{{"enabled", presence.init()}}; }
  Json operator()(const DiscordGetStatus&) const { return Json{{"status", presence.status_text()}}; }
  Json operator()(const DiscordActivity& activity) const {
    presence.set_activity(activity);
    return Json{{"success", true}};
  }
  Json operator()(const DiscordClearStatus&) const {
    presence.clear_activity();
    return Json{{"success", true}};
  }
  Json operator()(const DiscordIsEnabled&) const { return Json{{"enabled", presence.is_active()}}; }
  Json operator()(const DiscordToggle& toggle) const { return Json{{"enabled", presence.toggle(toggle.enable)}}; }
};

}  // namespace

core::Task<fw::Result<fw::Reply>> discord_command(fw::AppHandle app, fw::Invoke invoke) {
  // The argument and the tag inside it share a name, so a toggle arrives as
  // {"action":{"action":"toggle","enable":true}}.
  auto action = core::args::required<DiscordAction>(invoke.args_or_empty(), "action", kDiscordCommand);
  if (!action) co_return std::unexpected(std::move(action.error()));
  // Every operation may wait on the socket, a probe thread or a pause: the
  // blocking pool takes it so that no task worker is held up.
  auto job = [presence = app_discord_presence(app), chosen = std::move(*action)] {
    // The job's shared pointer keeps the presence alive for as long as Run refers to it.
    return std::visit(Run{*presence}, chosen);
  };
  auto running = core::run_blocking(app.blocking(), std::move(job));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return fw::Reply(std::move(*done));
}

}  // namespace melvra::integrations
