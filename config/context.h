// The compiled application context: identity, declared windows, the default
// window icon and the commands the app's own pages may call.
#pragma once

#include <string_view>

#include "config/identity.h"
#include "framework/api/app.h"

namespace melvra::config {

inline constexpr std::string_view kProductName = "Melvra";

// Switches for the browser engine of every declared window, in this order:
// the product's name and application id; no media-key capture, media session
// or media controls of the engine's own (the program drives the system ones);
// no occlusion tracking; the audio service in process and unsandboxed;
// autoplay without a gesture; the network service in process; media-stream
// prompts granted; GPU rasterisation and zero-copy upload even on blocklisted
// drivers; background timers not throttled.
inline constexpr std::string_view kAdditionalBrowserArgs =
    "--app-name=Melvra "
    "--app-user-model-id=" MELVRA_APP_IDENTIFIER " "
    "--disable-features=HardwareMediaKeyHandling,MediaSessionService,GlobalMediaControls,"
    "CalculateNativeWinOcclusion,AudioServiceOutOfProcess,AudioServiceSandbox "
    "--autoplay-policy=no-user-gesture-required "
    "--enable-features=NetworkServiceInProcess "
    "--use-fake-ui-for-media-stream "
    "--enable-gpu-rasterization "
    "--enable-zero-copy "
    "--ignore-gpu-blocklist "
    "--disable-background-timer-throttling";

// The program's own commands, in the order the dispatcher compares them.
inline constexpr std::string_view kAppCommands[] = {
    "hotkey",  "taskbar",           "window",  "oauth",          "overlay",          "deeplink",
    "downloads", "discord",         "zapret",  "proxy_control",  "relaunch_app",     "files",
    "configure_runtime", "storage", "read_legacy_preferences",  "request",          "stream",
    "realtime", "realtime_send",    "updater", "install_update", "get_app_version",  "update_variant",
    "shazam",
};

// Builds the context; constant data only, no side effects.
fw::Context generated_context();

}  // namespace melvra::config
