// The compiled application context: identity, declared windows, the default
// window icon and the commands the app's own pages may call.
#pragma once

#include <string_view>

#include "framework/api/app.h"

namespace melvra::config {

inline constexpr std::string_view kProductName = "Melvra";
inline constexpr std::string_view kVersion = "2.3.7+rev.3";
inline constexpr std::string_view kIdentifier = "com.melvra.app";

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
