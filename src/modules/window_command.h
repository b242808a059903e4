// The window command and the miniplayer.
//
// The pages drive the windows through `window`: the main window's frame
// buttons, its state, the miniplayer and overlay toggles, the memory trim and
// the computer's name. The miniplayer is a small frameless window of its own,
// made on first use and afterwards only hidden and shown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "framework/api/app.h"

namespace melvra::modules {

inline constexpr std::string_view kMiniplayerLabel = "miniplayer";
inline constexpr std::string_view kMiniplayerStateEvent = "miniplayer-state-changed";

// COMPUTERNAME, else HOSTNAME, else the machine's host name, each trimmed
// and used when not empty and valid UTF-8; else "Linux PC". `variable`
// reads the environment (none for an unset variable).
std::string device_name_from(const std::function<std::optional<std::string>(std::string_view name)>& variable,
                             const std::optional<std::string>& machine_name);
// The same for this process.
std::string get_device_name();

// The declaration the miniplayer is built from. Not declared itself, it runs
// with the engine switches of the context's main window, as every declared
// window does.
fw::WindowDeclaration miniplayer_declaration(const fw::Context& context);

// The window "miniplayer", built on first call. Its close request only hides
// it, so once made it lives until the program ends. Error:
// "Failed to create miniplayer window: {}" with the framework's text.
fw::Result<std::shared_ptr<fw::Window>> create_miniplayer_window(const fw::AppHandle& app);

// Hides a visible miniplayer, or shows, focuses and restores a hidden one;
// emits "miniplayer-state-changed" and returns the new active state.
fw::Result<bool> toggle_miniplayer(const fw::AppHandle& app);

// What the miniplayer's close request starts: hide it, tell the pages.
core::Task<void> notify_miniplayer_closed(fw::AppHandle app);

// Empties the working sets of this process and every process below it (the
// web engine's). Blocks on /proc reads: call it where blocking is allowed.
// Every failure inside is ignored.
void trim_webview_memory();

// The `window` command as the dispatcher runs it: {"action": <text>,
// "payload": <ignored>}. "exit" ends the process and never answers.
core::Task<fw::Result<fw::Reply>> window_command(fw::AppHandle app, fw::Invoke invoke);

}  // namespace melvra::modules
