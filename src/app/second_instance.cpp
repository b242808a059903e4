/*
 * Forwards a second start's arguments to the running instance and then raises its main window. A
 * lone link goes through `deep_link_step`, while preset and playlist paths are first made absolute
 * and then emitted or handed to a spawned task. Links and files come before the window lookup, so
 * they are handled even when there is no main window to raise.
 */
#include "app/second_instance.h"

#include <filesystem>

#include "core/log.h"
#include "core/url/url.h"
#include "framework/plugins/plugins.h"
#include "modules/deeplinks.h"

namespace melvra::app {

namespace {

constexpr const char* kShellTarget = "melvra::app::shortcuts";
constexpr const char* kDeepLinkTarget = "melvra_lib::modules::deeplinks";

// Quotes each item and escapes quotes and backslashes, so a"b and c print as ["a\"b", "c"].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (const char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The deep-link plugin's own step: exactly the program and one link of a
// registered scheme.
void deep_link_step(const fw::AppHandle& app, const std::vector<std::string>& args) {
  const auto state = app.state<fw::plugins::DeepLinkState>();
  if (!state || args.size() != 2) return;
  const std::string& url = args[1];
  const auto parsed = core::url::parse(url);
  if (!parsed) return;
  const auto& schemes = app.context().deep_link_schemes;
  if (std::find(schemes.begin(), schemes.end(), parsed->scheme()) == schemes.end()) return;
  {
    // The lock covers only the store; it is released before the emit, so no listener runs with the
    // mutex held.
    std::lock_guard lock(state->mutex);
    state->current = {url};
  }
  (void)app.emit(std::string(fw::plugins::kDeepLinkEvent), fw::Json::array({url}));
}

// A file named by a relative path was meant relative to the folder the new
// start ran in, not to this instance's.
std::string resolve_against(const std::string& cwd, const std::string& path) {
  // With cwd "/home/u", "a.melvrapreset" becomes "/home/u/a.melvrapreset"; an absolute path, or an
  // empty cwd, leaves the path as it came.
  if (cwd.empty() || path.starts_with('/')) return path;
  return (std::filesystem::path(cwd) / path).string();
}

// Takes the pointer by value, so the coroutine's own copy keeps the window alive across the sleep.
core::Task<void> focus_main_window_later(std::shared_ptr<fw::Window> window) {
  co_await core::sleep_for(std::chrono::milliseconds(100));
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace

void on_second_instance(const fw::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
  deep_link_step(app, args);
  if (log::enabled(log::Level::info, kShellTarget)) {
    std::vector<std::string> shown;
    for (const auto& arg : args) shown.push_back(modules::loggable_link(arg));
    MELVRA_INFO(kShellTarget, log::tag::sys, "second instance attempt [args: {}, cwd: {}]", debug_list(shown), cwd);
  }

  for (const auto& entry : args) {
    if (entry.ends_with(".melvrapreset")) {
      const std::string arg = resolve_against(cwd, entry);
      MELVRA_INFO(kDeepLinkTarget, log::tag::io, "preset file via single-instance: {}", arg);
      // Without a main window the preset is only logged, not kept for later.
      if (app.window("main")) {
        (void)app.emit("file:preset", arg);
        MELVRA_INFO(kDeepLinkTarget, log::tag::io, "preset event sent to window via single-instance");
      }
    } else if (entry.ends_with(".melvraplaylist")) {
      const std::string arg = resolve_against(cwd, entry);
      MELVRA_INFO(kDeepLinkTarget, log::tag::io, "playlist file via single-instance: {}", arg);
      // `insert` reports false for a path already in the set, so a playlist still listed there is
      // not delivered twice. The key is the resolved path, which lets relative and absolute
      // spellings match.
      const bool fresh = modules::playlist_imports().with([&](std::set<std::string>& imports) {
        return imports.insert(arg).second;
      });
      if (fresh) app.spawn(modules::deliver_playlist_file(app, arg));
    }
  }

  const auto main = app.window("main");
  if (!main) {
    MELVRA_ERROR(kShellTarget, log::tag::win, "main window not found for activation");
    return;
  }
  MELVRA_INFO(kShellTarget, log::tag::win, "focusing existing main window");
  (void)main->show();
  (void)main->unminimize();
  if (auto focused = main->set_focus(); !focused) {
    MELVRA_ERROR(kShellTarget, log::tag::win, "failed to set window focus: {}", focused.error());
  }
  (void)main->set_skip_taskbar(false);
  // Shows and focuses the window once more after 100 ms, without holding up this call.
  app.spawn(focus_main_window_later(main));
  MELVRA_INFO(kShellTarget, log::tag::win, "main window activated");
}

}  // namespace melvra::app
