/*
 * Hands the slow starts of the proxy tunnel and of zapret to the blocking pool, after telling an
 * observer, if the app has one, about the call.
 */
#include "integrations/tunnel_hooks.h"

#include <filesystem>

#include "integrations/proxy_tunnel.h"
#include "integrations/tunnel_hooks_testing.h"
#include "integrations/zapret.h"

namespace melvra::integrations {

namespace {

// The page is not told: whatever comes of the start is dropped.
core::Task<void> run_proxy_tunnel(fw::AppHandle app, std::string url) {
  // The job owns all it uses: the shared pointer keeps the tunnel alive until start returns, even
  // if the app lets go of it meanwhile.
  auto job = [tunnel = app_proxy_tunnel(app), place = tunnel_place(app), url = std::move(url)] {
    (void)tunnel->start(place, url);
  };
  (void)co_await core::run_blocking(app.blocking(), std::move(job));
}

}  // namespace

core::Task<void> start_proxy_tunnel_task(fw::AppHandle app, std::string url) {
  if (const auto seen = app.state<TunnelHookObserver>(); seen && seen->on_proxy_tunnel) seen->on_proxy_tunnel(url);
  // Not a coroutine itself, so the observer above has heard of the call, and read url before it is
  // moved, whatever becomes of the returned task.
  return run_proxy_tunnel(std::move(app), std::move(url));
}

bool should_autostart_zapret(std::string_view proxy_mode, const std::optional<std::string>& folder) {
  return proxy_mode == "zapret" && folder && !folder->empty() && is_zapret_dir(*folder);
}

void autostart_zapret(const fw::AppHandle& app, std::string_view proxy_mode, std::optional<std::string> folder) {
  const bool starts = should_autostart_zapret(proxy_mode, folder);
  if (const auto seen = app.state<TunnelHookObserver>(); seen && seen->on_zapret) seen->on_zapret(proxy_mode, folder, starts);
  // Past this line folder holds a value, since starts is true only then.
  if (!starts) return;
  // Not awaited: the tool starts beside whatever the page does meanwhile.
  (void)app.blocking().submit([root = std::filesystem::path(*folder)] { zapret_autostart_job(root); });
}

}  // namespace melvra::integrations
