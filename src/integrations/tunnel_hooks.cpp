#include "integrations/tunnel_hooks.h"

#include <filesystem>
#include <mutex>

#include "integrations/proxy_tunnel.h"
#include "integrations/zapret.h"

namespace melvra::integrations {

namespace {

std::mutex& observer_mutex() {
  static std::mutex mutex;
  return mutex;
}

TunnelHookObserver& observer() {
  static TunnelHookObserver value;
  return value;
}

// A copy, so that the observer runs without the lock held.
TunnelHookObserver current_observer() {
  std::lock_guard lock(observer_mutex());
  return observer();
}

// The page is not told: whatever comes of the start is dropped.
core::Task<void> run_proxy_tunnel(fw::AppHandle app, std::string url) {
  auto job = [place = tunnel_place(app), url = std::move(url)] { (void)start_proxy_tunnel(place, url); };
  (void)co_await core::run_blocking(app.blocking(), std::move(job));
}

}  // namespace

void set_tunnel_hook_observer(TunnelHookObserver value) {
  std::lock_guard lock(observer_mutex());
  observer() = std::move(value);
}

core::Task<void> start_proxy_tunnel_task(fw::AppHandle app, std::string url) {
  if (const auto seen = current_observer(); seen.on_proxy_tunnel) seen.on_proxy_tunnel(url);
  return run_proxy_tunnel(std::move(app), std::move(url));
}

bool should_autostart_zapret(std::string_view proxy_mode, const std::optional<std::string>& folder) {
  return proxy_mode == "zapret" && folder && !folder->empty() && is_zapret_dir(*folder);
}

void autostart_zapret(const fw::AppHandle& app, std::string_view proxy_mode, std::optional<std::string> folder) {
  const bool starts = should_autostart_zapret(proxy_mode, folder);
  if (const auto seen = current_observer(); seen.on_zapret) seen.on_zapret(proxy_mode, folder, starts);
  if (!starts) return;
  // Not awaited: the tool starts beside whatever the page does meanwhile.
  (void)app.blocking().submit([root = std::filesystem::path(*folder)] { zapret_autostart_job(root); });
}

}  // namespace melvra::integrations
