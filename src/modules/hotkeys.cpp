#include "modules/hotkeys.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "core/args.h"
#include "core/json_read.h"
#include "core/log.h"

namespace melvra::modules {

namespace {

using fw::Json;

constexpr std::string_view kCommandTarget = "melvra_lib::modules::hotkeys";
constexpr std::string_view kHandlerTarget = "melvra::app::shortcuts";
constexpr std::string_view kMainWindow = "main";

// Each registry has its own lock, held for one lookup or change and never
// together with the other one, nor while the shortcut host or the pages are
// being talked to.
struct Bindings {
  std::mutex mutex;
  std::map<std::string, std::string> by_shortcut;  // shortcut text -> action id
};
struct Held {
  std::mutex mutex;
  std::set<std::string> shortcuts;
};

Bindings& bindings() {
  static Bindings registry;
  return registry;
}
Held& held() {
  static Held registry;
  return registry;
}

void forget_held(const std::string& text) {
  std::lock_guard lock(held().mutex);
  held().shortcuts.erase(text);
}

// Runs `call` with the app's shortcut host (null when there is none) on the
// main thread, where hosts live. A blocking-pool thread waits for the main
// thread, so that no task worker is held up.
template <typename T>
core::Task<fw::Result<T>> with_host(fw::AppHandle app, std::function<fw::Result<T>(fw::ShortcutHost*)> call) {
  auto job = [app, call = std::move(call)]() -> fw::Result<T> {
    auto outcome = app.run_on_main([&app, &call] { return call(app.state<fw::ShortcutHost>().get()); });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::move(*outcome);
  };
  auto waiting = core::run_blocking(app.blocking(), std::move(job));
  auto done = co_await std::move(waiting);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

// Releases the shortcut when the host holds it: true when it did, false when
// it was not registered, the host's error when releasing failed.
fw::Result<bool> release_if_registered(fw::ShortcutHost* host, const fw::Shortcut& shortcut) {
  if (host == nullptr || !host->is_registered(shortcut)) return false;
  auto released = host->unregister_shortcut(shortcut);
  if (!released) return std::unexpected(std::move(released.error()));
  return true;
}

core::Task<fw::Result<>> register_hotkey(fw::AppHandle app, HotkeyRegister request) {
  const auto shortcut = parse_accelerator(request.accelerator);
  if (!shortcut) co_return std::unexpected(fmt::format("Invalid accelerator format: {}", request.accelerator));

  auto releasing = with_host<bool>(app, [shortcut = *shortcut](fw::ShortcutHost* host) {
    return release_if_registered(host, shortcut);
  });
  const auto released = co_await std::move(releasing);
  if (!released) co_return std::unexpected(fmt::format("Failed to unregister existing hotkey: {}", released.error()));
  if (*released) {
    MELVRA_INFO(kCommandTarget, log::tag::io, "hotkey {} was already registered, unregistering first",
                request.accelerator);
  }

  const std::string text = fw::shortcut_text(*shortcut);
  // A press right after registering counts as new.
  forget_held(text);
  {
    // Replaces an earlier binding of this shortcut; other shortcuts bound to
    // the same id stay.
    std::lock_guard lock(bindings().mutex);
    bindings().by_shortcut.insert_or_assign(text, request.id);
  }

  auto registering = with_host<void>(app, [shortcut = *shortcut](fw::ShortcutHost* host) -> fw::Result<> {
    if (host == nullptr) return std::unexpected(std::string(fw::plugins::kNoShortcutHostText));
    return host->register_shortcut(shortcut);
  });
  const auto registered = co_await std::move(registering);
  // The binding stays even then: it is harmless without a registration.
  if (!registered) co_return std::unexpected(fmt::format("Failed to register hotkey: {}", registered.error()));
  MELVRA_INFO(kCommandTarget, log::tag::io, "hotkey {} registered as {} for action: {}", request.accelerator, text,
              request.id);
  co_return fw::Result<>{};
}

core::Task<fw::Result<>> unregister_hotkey(fw::AppHandle app, HotkeyUnregister request) {
  // Ids that are not accelerators ("play-pause") release nothing.
  const auto shortcut = parse_accelerator(request.id);
  if (!shortcut) co_return fw::Result<>{};
  const std::string text = fw::shortcut_text(*shortcut);
  forget_held(text);

  auto releasing = with_host<bool>(app, [shortcut = *shortcut](fw::ShortcutHost* host) {
    return release_if_registered(host, shortcut);
  });
  const auto released = co_await std::move(releasing);
  if (!released) co_return std::unexpected(fmt::format("Failed to unregister hotkey: {}", released.error()));
  if (!*released) {
    MELVRA_INFO(kCommandTarget, log::tag::io, "hotkey {} was not registered", request.id);
    co_return fw::Result<>{};
  }
  {
    std::lock_guard lock(bindings().mutex);
    bindings().by_shortcut.erase(text);
  }
  MELVRA_INFO(kCommandTarget, log::tag::io, "hotkey {} unregistered", request.id);
  co_return fw::Result<>{};
}

core::Task<fw::Result<>> unregister_all_hotkeys(fw::AppHandle app) {
  auto releasing = with_host<void>(app, [](fw::ShortcutHost* host) -> fw::Result<> {
    if (host == nullptr) return {};
    return host->unregister_all();
  });
  const auto released = co_await std::move(releasing);
  // On failure both registries stay as they were.
  if (!released) co_return std::unexpected(fmt::format("Failed to unregister all hotkeys: {}", released.error()));
  {
    std::lock_guard lock(bindings().mutex);
    bindings().by_shortcut.clear();
  }
  {
    std::lock_guard lock(held().mutex);
    held().shortcuts.clear();
  }
  MELVRA_INFO(kCommandTarget, log::tag::io, "all hotkeys unregistered");
  co_return fw::Result<>{};
}

core::Task<fw::Result<>> run_hotkey(fw::AppHandle app, HotkeyAction action) {
  if (auto* request = std::get_if<HotkeyRegister>(&action)) return register_hotkey(std::move(app), std::move(*request));
  if (auto* request = std::get_if<HotkeyUnregister>(&action)) {
    return unregister_hotkey(std::move(app), std::move(*request));
  }
  return unregister_all_hotkeys(std::move(app));
}

}  // namespace

std::optional<fw::Shortcut> parse_accelerator(std::string_view accelerator) {
  auto shortcut = fw::parse_shortcut(accelerator);
  if (!shortcut) {
    MELVRA_INFO(kCommandTarget, log::tag::io, "invalid hotkey accelerator {}: {}", accelerator, shortcut.error());
    return std::nullopt;
  }
  return *shortcut;
}

bool track_held_hotkey(const std::string& shortcut_text, bool pressed) {
  std::lock_guard lock(held().mutex);
  if (!pressed) {
    held().shortcuts.erase(shortcut_text);
    return false;
  }
  return held().shortcuts.insert(shortcut_text).second;
}

core::Task<fw::Result<fw::Reply>> hotkey_command(fw::AppHandle app, fw::Invoke invoke) {
  auto action = core::args::required<HotkeyAction>(invoke.args_or_empty(), "action", kHotkeyCommand);
  if (!action) co_return std::unexpected(std::move(action.error()));
  auto running = run_hotkey(std::move(app), std::move(*action));
  const auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(done.error());
  co_return fw::Reply(Json{{"success", true}});
}

void on_global_shortcut(const fw::AppHandle& app, const fw::plugins::ShortcutEvent& event) {
  const std::string text = fw::shortcut_text(event.shortcut);
  // Releases and the repeats of a held combination end here.
  if (!track_held_hotkey(text, event.state == fw::ShortcutState::pressed)) return;
  std::string id;
  {
    std::lock_guard lock(bindings().mutex);
    const auto found = bindings().by_shortcut.find(text);
    if (found == bindings().by_shortcut.end()) return;
    id = found->second;
  }
  MELVRA_INFO(kHandlerTarget, log::tag::io, "hotkey {} pressed -> {}", text, id);
  if (!app.window(kMainWindow)) {
    MELVRA_ERROR(kHandlerTarget, log::tag::win, "main window not found for hotkey action");
    return;
  }
  if (auto sent = app.emit(std::string(kHotkeyActionEvent), Json(id)); !sent) {
    MELVRA_ERROR(kHandlerTarget, log::tag::io, "failed to emit hotkey-action event: {}", sent.error());
  }
}

}  // namespace melvra::modules
