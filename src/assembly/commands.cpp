/*
 * Looks up the name of a page's command in one fixed table and runs the body listed there. Quick
 * bodies answer through the invoke's resolver before the handler returns. The others are
 * coroutines that return a reply or an error text, which the handler passes to the resolver once
 * they finish. Bodies keep no state here: they fetch the backend client, shared state or stream
 * server from the app handle, so assembly must have put these under management first.
 */
#include "assembly/commands.h"

#include <atomic>

#include "api/realtime/commands.h"
#include "api/request_command.h"
#include "app/runtime_apply.h"
#include "core/args.h"
#include "core/legacy.h"
#include "core/log.h"
#include "core/storage.h"
#include "core/storage_action.h"
#include "integrations/discord.h"
#include "integrations/proxy_tunnel.h"
#include "integrations/zapret.h"
#include "modules/deeplink_command.h"
#include "modules/downloads.h"
#include "modules/files/files_command.h"
#include "modules/hotkeys.h"
#include "modules/oauth.h"
#include "modules/overlay.h"
#include "modules/shazam/shazam_command.h"
#include "modules/taskbar.h"
#include "modules/updater.h"
#include "modules/window_command.h"
#include "stream/state.h"

namespace melvra::assembly {

namespace {

using fw::Json;

// The framework's path resolver, as the data-folder helpers take it.
core::HomeResolver home_of(const fw::AppHandle& app) {
  // The lambda holds its own copy of the handle, so it stays usable after the caller's reference
  // is gone; the folder is looked up at each call.
  return [app] { return app.home_dir(); };
}

core::Task<fw::Result<fw::Reply>> storage(fw::AppHandle app, fw::Invoke invoke) {
  auto action = core::args::required<core::StorageAction>(invoke.args_or_empty(), "action", "storage");
  if (!action) co_return std::unexpected(action.error());
  co_return co_await core::storage_command(app.blocking(), home_of(app), *action);
}

core::Task<fw::Result<fw::Reply>> read_legacy_preferences(fw::AppHandle app, fw::Invoke) {
  co_return co_await core::read_legacy_preferences_command(app.blocking(), home_of(app));
}

// A backend call answered as JSON, or an event stream relayed on a channel.
core::Task<fw::Result<fw::Reply>> request(fw::AppHandle app, fw::Invoke invoke) {
  auto args = api::read_request_args(invoke);
  if (!args) co_return std::unexpected(std::move(args.error()));
  // Looked up only after the arguments parse, so a malformed call reports its argument error
  // first. The local lives in the coroutine frame and so lasts across the await below.
  const auto client = app.state<api::ApiClient>();
  if (!client) co_return std::unexpected(std::string("API client is not available"));
  auto reply = co_await api::request(*client, std::move(args->options), std::move(args->on_event));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return fw::Reply(std::move(*reply));  // the page reads the record in field order
}

// Each path answers exactly once: bad argument, failed update, or null on success.
void taskbar(const fw::AppHandle& app, fw::Invoke& invoke) {
  auto playing = core::args::required<bool>(invoke.args_or_empty(), "isPlaying", "taskbar");
  if (!playing) return invoke.resolver.reject(playing.error());
  auto done = modules::set_taskbar_playing(app, *playing);
  if (!done) return invoke.resolver.reject(done.error());
  invoke.resolver.resolve(nullptr);
}

void relaunch_app(const fw::AppHandle& app, fw::Invoke&) {
  // Never answered: the page goes away with the process.
  app.restart();
}

core::Task<fw::Result<fw::Reply>> configure_runtime(fw::AppHandle app, fw::Invoke invoke) {
  auto configuration =
      core::args::required<app::Configuration>(invoke.args_or_empty(), "configuration", "configure_runtime");
  if (!configuration) co_return std::unexpected(configuration.error());
  // State is fetched before the job is queued. The lambda is mutable because it moves the
  // configuration out, so it is good for one run.
  auto apply = [app, state = app.state<modules::AppState>(), configuration = std::move(*configuration)]() mutable {
    return app::apply_runtime_config(app, state, std::move(configuration));
  };
  auto applied = co_await core::run_blocking(app.blocking(), std::move(apply));
  // Two layers of result: the outer one tells whether the blocking job ran, the inner one, checked
  // next, what applying the configuration returned. Both errors reach the page as text.
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  if (!*applied) co_return std::unexpected(std::move(applied->error()));
  co_return Json(nullptr);
}

void stream(const fw::AppHandle& app, fw::Invoke& invoke) {
  if (const auto server = app.state<stream::StreamState>()) {
    invoke.resolver.resolve(Json{{"port", server->port}});
  } else {
    // Assembly carries on when the server fails to start, so pages must be ready for this
    // rejection.
    invoke.resolver.reject(std::string(kStreamNotInitialized));
  }
}

void get_app_version(const fw::AppHandle&, fw::Invoke& invoke) { invoke.resolver.resolve(kAppVersionText); }

void update_variant(const fw::AppHandle&, fw::Invoke& invoke) { invoke.resolver.resolve(nullptr); }

// Subsystems add their commands here, in the order the names are compared.
const CommandEntry kCommands[] = {
    {"hotkey", modules::hotkey_command, {}},
    {"taskbar", {}, taskbar},
    {"window", modules::window_command, {}},
    {"overlay", modules::overlay_command, {}},
    {"deeplink", modules::deeplink_command, {}},
    {"discord", integrations::discord_command, {}},
    {"proxy_control", integrations::proxy_control_command, {}},
    {"zapret", integrations::zapret_command, {}},
    {"relaunch_app", {}, relaunch_app},
    {"files", modules::files_command, {}},
    {"shazam", modules::shazam_command, {}},
    {"downloads", modules::downloads_command, {}},
    {"configure_runtime", configure_runtime, {}},
    {"storage", storage, {}},
    {"read_legacy_preferences", read_legacy_preferences, {}},
    {"request", request, {}},
    {"stream", {}, stream},
    {"realtime", realtime::realtime_command, {}},
    {"realtime_send", realtime::realtime_send_command, {}},
    {"get_app_version", {}, get_app_version},
    {"update_variant", {}, update_variant},
    {"updater", modules::updater_command, {}},
    {"install_update", modules::install_update_command, {}},
    {"oauth", modules::oauth_command, {}},
};

}  // namespace

// The table holds std::function objects, so another file's static initialiser may see it before it
// is built.
std::span<const CommandEntry> command_table() { return kCommands; }

bool invoke_handler(const fw::AppHandle& app, fw::Invoke invoke) {
  // The main page's first command marks the moment its module came alive;
  // start-up is timed to this line from outside.
  static std::atomic<bool> main_page_called{false};
  // The window test comes first, so calls from other windows do not use up the flag. Relaxed order
  // suffices because the flag guards no other data.
  if (invoke.window == "main" && !main_page_called.exchange(true, std::memory_order_relaxed)) {
    MELVRA_DEBUG("melvra", log::tag::sys, "first command from the main page: {}", invoke.command);
  }
  for (const auto& entry : kCommands) {
    if (entry.name != invoke.command) continue;  // byte-exact, no case folding
    // An entry needs exactly one body: with both set the inline one wins, and with neither the
    // task would call an empty function.
    if (entry.inline_) {
      entry.inline_(app, invoke);
      return true;
    }
    // Captures live in the closure, not in the coroutine frame, so the closure must outlive the
    // task. Moving the invoke inside the loop is fine because the function returns right after.
    app.spawn([body = entry.task, app, invoke = std::move(invoke)]() mutable -> core::Task<void> {
      // Copied out first, since the next line moves the invoke into the body and the answer still
      // needs its resolver.
      const fw::Resolver resolver = invoke.resolver;
      auto reply = co_await body(app, std::move(invoke));
      fw::answer_with(resolver, std::move(reply));
    });
    // True means the name was found; the task may still be running or may yet fail.
    return true;
  }
  return false;
}

}  // namespace melvra::assembly
