// Applying the runtime configuration the main page sends: window
// behaviour, zoom factors, overlay, integrations, the stream client's proxy,
// routing, and the tray icon, which is built by the first configuration.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "app/runtime_config.h"
#include "core/cells.h"
#include "framework/api/app.h"
#include "integrations/proxy_tunnel.h"
#include "integrations/user_proxy.h"
#include "modules/app_state.h"
#include "modules/window_events.h"
#include "stream/state.h"

namespace melvra::app {

// Zoom of the main page while maximised and otherwise; 1.0 until configured.
using modules::default_zoom_factor;
using modules::maximized_zoom_factor;

// Set once the tray icon exists; later configurations leave the tray alone.
std::atomic<bool>& tray_ready();

// The tray menu's two labels in the configured language.
struct TrayLabels {
  std::string show;
  std::string exit;
  bool operator==(const TrayLabels&) const = default;
};
TrayLabels tray_labels(std::string_view language);

// The user's own proxy text, taken only in the "personal" mode.
std::optional<std::string> personal_proxy(const api::Proxy& proxy);

// Gives the stream server a fresh upstream client for the user's proxy (as
// `user_proxy_route` decides) and logs the change. Does nothing when `state`
// is null.
void apply_stream_proxy(stream::StreamState* state, const integrations::UserProxy& proxy, bool tunnel_running);

// The stream client's proxy: the user's proxy of the last configuration,
// through the tunnel's port while the tunnel runs. The tunnel starts and
// ends on its own time (the page's command, the start at the first
// configuration), so this follows it as its listener. The app owns one
// (managed state, app/feature_state.h). Any thread.
class StreamProxy {
 public:
  // A StreamProxy for the app's stream server (none: there is no server,
  // and nothing is applied) and its tunnel, which it follows from now on.
  static std::shared_ptr<StreamProxy> follow(std::shared_ptr<stream::StreamState> stream,
                                             std::shared_ptr<integrations::ProxyTunnel> tunnel);

  // Keeps `proxy` for the tunnel's changes and applies it now.
  void apply(const integrations::UserProxy& proxy);

 private:
  StreamProxy(std::shared_ptr<stream::StreamState> stream, std::shared_ptr<integrations::ProxyTunnel> tunnel)
      : stream_(std::move(stream)), tunnel_(std::move(tunnel)) {}
  // The tunnel started or ended: the proxy last configured again, if any.
  void tunnel_changed();

  const std::shared_ptr<stream::StreamState> stream_;
  const std::shared_ptr<integrations::ProxyTunnel> tunnel_;
  // None before the first configuration.
  core::MutexCell<std::optional<integrations::UserProxy>> applied_;
};

// Applies `config`; a blocking job, as it waits for the main thread. The
// error is the framework's text when the tray menu or icon could not be
// made; the tray is then tried again by the next call.
fw::Result<> apply_runtime_config(const fw::AppHandle& app, const modules::SharedAppState& state, Configuration config);

}  // namespace melvra::app
