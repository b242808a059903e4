#include "app/runtime_apply.h"

#include <algorithm>
#include <cstdint>

#include "api/routing.h"
#include "core/crash.h"
#include "core/log.h"
#include "integrations/discord.h"
#include "integrations/tunnel_hooks.h"
#include "modules/overlay_config.h"
#include "modules/tray.h"
#include "platform/autolaunch.h"

namespace melvra::app {

namespace {

constexpr std::string_view kStreamLogTarget = "melvra::stream";
constexpr std::string_view kAutolaunchTarget = "melvra_lib::modules::autolaunch";

// Held by the one call that builds the tray, so that calls overlapping it
// cannot build a second one. Released when that call ends, whatever the
// outcome; `tray_ready` then tells the later calls what happened.
std::atomic<bool>& tray_building() {
  static std::atomic<bool> flag{false};
  return flag;
}

class TrayClaim {
 public:
  static std::optional<TrayClaim> take() {
    bool expected = false;
    if (!tray_building().compare_exchange_strong(expected, true)) return std::nullopt;
    return TrayClaim();
  }
  TrayClaim(TrayClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  TrayClaim& operator=(TrayClaim&&) = delete;
  ~TrayClaim() {
    if (held_) tray_building().store(false);
  }

 private:
  TrayClaim() = default;
  bool held_ = true;
};

// The page sends percentages; the clamp is on the integer, as sent.
float zoom_from_percent(std::uint32_t percent, std::uint32_t low, std::uint32_t high) {
  return static_cast<float>(std::clamp(percent, low, high)) / 100.0f;
}

// The page's "start with the system" made true: the session's start-up entry
// is written or removed when it says otherwise. The state the system has
// afterwards; none when it cannot be read.
std::optional<bool> settle_autolaunch(const fw::AppHandle& app, bool wanted) {
  const fw::Context& context = app.context();
  std::optional<bool> state = platform::autolaunch_state(context.identifier);
  if (state == wanted) return state;
  const auto program = app.executable_path();
  auto changed = program ? platform::set_autolaunch({context.identifier, context.product_name, *program}, wanted)
                         : std::unexpected(program.error());
  if (!changed) {
    MELVRA_ERROR(kAutolaunchTarget, log::tag::sys, "failed to {} autolaunch: {}", wanted ? "enable" : "disable",
                 changed.error());
    return state;
  }
  return wanted;
}

// A changed factor reaches the page at once when it is the one the main
// window's state calls for; otherwise the next change of state brings it.
// Decided on the main thread, where the window's state is; the job does not
// wait for it.
void announce_zoom(const fw::AppHandle& app, std::optional<float> maximized, std::optional<float> normal) {
  if (!maximized && !normal) return;
  (void)app.post([app, maximized, normal] {
    const auto main = app.window("main");
    if (!main) return;
    const bool enlarged = main->is_maximized().value_or(false) || main->is_fullscreen().value_or(false);
    if (const auto factor = enlarged ? maximized : normal) modules::emit_zoom_factor(app, *factor);
  });
}

fw::Result<> build_tray(const fw::AppHandle& app, std::string_view language) {
  const TrayLabels labels = tray_labels(language);
  auto show = app.menu_item(std::string(modules::kTrayShowItem), labels.show, true, std::nullopt);
  if (!show) return std::unexpected(std::move(show.error()));
  auto quit = app.menu_item(std::string(modules::kTrayQuitItem), labels.exit, true, std::nullopt);
  if (!quit) return std::unexpected(std::move(quit.error()));
  auto menu = app.menu({std::move(*show), std::move(*quit)});
  if (!menu) return std::unexpected(std::move(menu.error()));

  const fw::Icon* icon = app.default_window_icon();
  if (icon == nullptr) crash::panic("the application context has no default window icon");
  auto tray =
      app.build_tray(fw::TrayDeclaration{*icon, app.context().window_icons, std::move(*menu),
                                         modules::on_tray_menu_event, modules::on_tray_icon_event, std::nullopt});
  if (!tray) return std::unexpected(std::move(tray.error()));
  return {};
}

}  // namespace

std::atomic<bool>& tray_ready() {
  static std::atomic<bool> flag{false};
  return flag;
}

TrayLabels tray_labels(std::string_view language) {
  if (language == "en") return {"Show", "Exit"};
  if (language == "ua") return {"Показати", "Вихід"};
  return {"Показать", "Выход"};
}

std::optional<std::string> personal_proxy(const api::Proxy& proxy) {
  if (proxy.proxy_mode != "personal") return std::nullopt;
  return proxy.url;
}

void apply_stream_proxy(stream::StreamState* state, const integrations::UserProxy& proxy, bool tunnel_running) {
  if (state == nullptr) return;
  // A share URL is no proxy by itself: it is the tunnel's SOCKS port while
  // the tunnel runs.
  auto chosen = integrations::user_proxy_route(proxy, tunnel_running);
  // Only scheme, host and port of the proxy may reach a log.
  std::string shown = chosen ? fmt::format("Some(\"{}\")", chosen->for_log()) : "None";
  state->replace_client(std::move(chosen));
  MELVRA_INFO(kStreamLogTarget, log::tag::stream_server, "Proxy updated (proxy: {})", shown);
}

std::shared_ptr<StreamProxy> StreamProxy::follow(std::shared_ptr<stream::StreamState> stream,
                                                 std::shared_ptr<integrations::ProxyTunnel> tunnel) {
  std::shared_ptr<StreamProxy> out(new StreamProxy(std::move(stream), std::move(tunnel)));
  // The tunnel does not keep its follower alive: the app owns both.
  out->tunnel_->set_listener([weak = std::weak_ptr(out)] {
    if (const auto follower = weak.lock()) follower->tunnel_changed();
  });
  return out;
}

void StreamProxy::apply(const integrations::UserProxy& proxy) {
  applied_.set(proxy);
  apply_stream_proxy(stream_.get(), proxy, tunnel_->running());
}

void StreamProxy::tunnel_changed() {
  if (const auto proxy = applied_.get()) apply_stream_proxy(stream_.get(), *proxy, tunnel_->running());
}

fw::Result<> apply_runtime_config(const fw::AppHandle& app, const modules::SharedAppState& state,
                                  Configuration config) {
  const auto stream_proxy = app.state<StreamProxy>();
  const auto discord = app.state<integrations::DiscordPresence>();
  if (!state || !stream_proxy || !discord) crash::panic("the application state is not managed");

  state->with([&](modules::AppFlags& flags) { flags.minimize_to_tray = config.window.minimizetotray; });
  const float maximized = zoom_from_percent(config.window.maximized_scale, 50, 250);
  const float normal = zoom_from_percent(config.window.default_scale, 50, 150);
  const bool maximized_changed = maximized_zoom_factor().swap(maximized) != maximized;
  const bool normal_changed = default_zoom_factor().swap(normal) != normal;
  announce_zoom(app, maximized_changed ? std::optional(maximized) : std::nullopt,
                normal_changed ? std::optional(normal) : std::nullopt);

  // With no lock held: the system's files are read and written.
  const std::optional<bool> autolaunch = settle_autolaunch(app, config.window.autolaunch);
  state->with(
      [&](modules::AppFlags& flags) { flags.autolaunch_enabled = autolaunch.value_or(config.window.autolaunch); });

  modules::store_overlay_config(std::move(config.overlay));
  discord->set_enabled(config.discord);
  // The user's proxy is read here, once; what follows takes the value.
  stream_proxy->apply(integrations::UserProxy::read(personal_proxy(config.routing.proxy)));
  api::store_routing_config(config.routing);

  if (tray_ready().load()) return {};
  // A call that overlaps the one building the tray leaves it to that one.
  const auto claim = TrayClaim::take();
  if (!claim) return {};
  // The builder before may have finished between the check above and the claim.
  if (tray_ready().load()) return {};
  if (auto built = build_tray(app, config.language); !built) return built;

  if (auto proxy = personal_proxy(config.routing.proxy)) {
    app.spawn(integrations::start_proxy_tunnel_task(app, std::move(*proxy)));
  }
  integrations::autostart_zapret(app, config.routing.proxy.proxy_mode, std::move(config.zapret));
  tray_ready().store(true);
  return {};
}

}  // namespace melvra::app
