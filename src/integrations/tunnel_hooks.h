// What the first runtime configuration starts: the user's proxy tunnel and
// the zapret autostart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "framework/api/app.h"

namespace melvra::integrations {

// Starts the user's own proxy tunnel for `url` (as the `proxy_control` start
// does, on the app's tunnel) and drops the outcome. The returned task is
// meant for `AppHandle::spawn`.
core::Task<void> start_proxy_tunnel_task(fw::AppHandle app, std::string url);

// True when zapret should start on its own: the mode is exactly "zapret" and
// `folder` names a non-empty tool folder (`is_zapret_dir`).
bool should_autostart_zapret(std::string_view proxy_mode, const std::optional<std::string>& folder);

// When `should_autostart_zapret` allows it, starts the tool from `folder` on
// the blocking pool unless it already runs, and returns at once.
void autostart_zapret(const fw::AppHandle& app, std::string_view proxy_mode, std::optional<std::string> folder);

}  // namespace melvra::integrations
