/*
 * Places, shows, hides and toggles the overlay window and, in the "fullscreen" mode, pins the main
 * window instead. A command enters through `overlay_command`, is sorted by `overlay_action`, and
 * ends in `overlay_apply_geometry`, `hide_overlay` or `toggle_overlay_state`, which read the
 * stored configuration afresh and fail while there is none. Geometry runs in a fixed order:
 * overrides, docked position, logical size, physical size, place, then show and announce. Three
 * process-wide cells carry state between calls: the running-toggle flag, the time of the last
 * accepted toggle, and whether the close handler is installed.
 */
#include "modules/overlay.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/args.h"
#include "core/log.h"
#include "core/numeric.h"
#include "modules/overlay_config.h"

namespace melvra::modules {

namespace {

using fw::Json;
using OverlayConfig = overlay::Configuration;

constexpr const char* kTarget = "melvra_lib::modules::overlay";
constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kMainWindowNotFound = "Main window not found";
constexpr auto kToggleInterval = std::chrono::milliseconds(300);

// The result of sending is dropped on purpose: the window has already changed by then, so a failed
// event does not turn the call into an error.
void announce(const fw::AppHandle& app, const std::string& mode, bool active) {
  (void)app.emit_record(std::string(kOverlayStateEvent), fw::OrderedJson{{"mode", mode}, {"active", active}});
}

// Keys of the wrong type are left out rather than refused: the page sends
// what it has.
void apply_overrides(OverlayConfig& config, const Json& payload) {
  if (const auto it = payload.find("mode"); it != payload.end() && it->is_string()) config.mode = it->get<std::string>();
  if (const auto it = payload.find("position"); it != payload.end() && it->is_string()) {
    config.position = it->get<std::string>();
  }
  if (const auto it = payload.find("w"); it != payload.end() && it->is_number()) config.w = it->get<double>();
  if (const auto it = payload.find("h"); it != payload.end() && it->is_number()) config.h = it->get<double>();
  if (const auto it = payload.find("size"); it != payload.end() && it->is_number()) config.size = it->get<double>();
}

// Width and height in logical pixels, kept as doubles so that the `size` percentage applies before
// rounding. The defaulted comparison is exact, which `logical_extent` relies on to recognise 340
// by 58.
struct Extent {
  double width;
  double height;
  bool operator==(const Extent&) const = default;
};

bool is_corner(std::string_view position) {
  return position == "top-left" || position == "top-right" || position == "bottom-left" || position == "bottom-right";
}
bool is_side(std::string_view position) { return position == "left-center" || position == "right-center"; }

// Logical size before the `size` percentage.
Extent logical_extent(const OverlayConfig& config) {
  // The default depends on the position alone: corners 200 by 80, sides 96 by 240, and everything
  // else, "center" and unknown names included, 340 by 58.
  const Extent fallback = is_corner(config.position) ? Extent{200, 80}
                          : is_side(config.position) ? Extent{96, 240}
                                                     : Extent{340, 58};
  // Width and height fall back separately: at "top-left" with only w = 300 the result is 300 by
  // 80.
  Extent extent{config.w.value_or(fallback.width), config.h.value_or(fallback.height)};
  // The page sends the island's own size when nothing was chosen.
  if (extent == Extent{340, 58}) extent = fallback;
  // A card has one size, so whatever w and h were chosen is discarded here.
  if (config.mode == "card") extent = {320, 136};
  // Docked sides also have a fixed size, while docked top and bottom widen what was chosen: 340 by
  // 58 becomes 372 by 58. The side test expects a position that already went through
  // `overlay_edge_position`.
  if (config.mode == "docked") {
    if (is_side(config.position)) {
      extent = {80, 252};
    } else {
      extent.width += 32;
    }
  }
  return extent;
}

// Monitor coordinates are 32-bit signed, and so is the arithmetic on them:
// values out of range wrap as they would in the platform's own types.
std::int32_t wrap(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

// Works relative to the work area's own corner and adds the area's position last. With an area of
// 1920 by 1040, an overlay of 340 by 58 and a margin of 20, right is 1560, bottom is 962 and
// middle_x is 790.
fw::Position place(std::string_view position, const fw::Area& area, fw::Size size, std::int32_t margin) {
  const std::int32_t mw = wrap(area.size.width);
  const std::int32_t mh = wrap(area.size.height);
  const std::int32_t pw = wrap(size.width);
  const std::int32_t ph = wrap(size.height);
  const std::int32_t right = wrap(std::int64_t{mw} - pw - margin);
  const std::int32_t bottom = wrap(std::int64_t{mh} - ph - margin);
  const std::int32_t middle_x = wrap(std::int64_t{mw} - pw) / 2;
  const std::int32_t middle_y = wrap(std::int64_t{mh} - ph) / 2;
  fw::Position at;
  if (position == "top-left") {
    at = {margin, margin};
  } else if (position == "top-right") {
    at = {right, margin};
  } else if (position == "bottom-left") {
    at = {margin, bottom};
  } else if (position == "bottom-right") {
    at = {right, bottom};
  } else if (position == "top-center") {
    at = {middle_x, margin};
  } else if (position == "bottom-center") {
    at = {middle_x, bottom};
  } else if (position == "left-center") {
    at = {margin, middle_y};
  } else if (position == "right-center") {
    at = {right, middle_y};
  } else {
    // "center" and every unrecognised position land here.
    at = {middle_x, middle_y};
  }
  // A margin wider than the room left beside the overlay would push it out.
  at.x = std::clamp(at.x, 0, std::max(0, wrap(std::int64_t{mw} - pw)));
  // With a height of 70, an overlay of 58 and a margin of 20, "top-left" asks for y = 20 and gets
  // 12, while "bottom-left" asks for -8 and gets 0. The inner max keeps the upper bound from
  // falling below 0, which std::clamp does not permit.
  at.y = std::clamp(at.y, 0, std::max(0, wrap(std::int64_t{mh} - ph)));
  // The area's position moves the result onto the right monitor: x = 790 on a monitor that starts
  // at 1920 becomes 2710.
  return {wrap(std::int64_t{at.x} + area.position.x), wrap(std::int64_t{at.y} + area.position.y)};
}

// Size and place inside the monitor's work area, so that no panel or dock
// covers the overlay and no part of it lies off the screen, whether or not
// the window manager would pull it back: an overlay larger than the work
// area is made as large as it. Window sizes and positions are given in
// physical pixels, the unit monitors are reported in. A visible centred
// overlay keeps the place it was moved to.
void fit_to_monitor(fw::Window& window, const OverlayConfig& config, const fw::Monitor& monitor) {
  const fw::Area area = monitor.usable_area();
  const Extent extent = logical_extent(config);
  // `size` is a percentage: 150 gives 1.5, and no value leaves the size as it is.
  const double scale = config.size ? *config.size / 100.0 : 1.0;
  // Two conversions follow each other: the percentage gives whole logical pixels, and only those
  // are multiplied by the monitor's factor. A width of 340 at 150 % is 510 logical pixels, and
  // 1020 physical ones at a factor of 2.
  const auto logical_width = core::saturating_cast<std::uint32_t>(extent.width * scale);
  const auto logical_height = core::saturating_cast<std::uint32_t>(extent.height * scale);
  const fw::Size size{
      std::min(core::saturating_cast<std::uint32_t>(logical_width * monitor.scale_factor), area.size.width),
      std::min(core::saturating_cast<std::uint32_t>(logical_height * monitor.scale_factor), area.size.height)};
  (void)window.set_size(size);

  // This comes after the resize, so a visible centred overlay still takes a new size; only its
  // place is left alone.
  if (config.position == "center" && window.is_visible().value_or(false)) return;
  // Docked overlays touch the edge. The others keep 20 logical pixels, which are 30 physical ones
  // at a factor of 1.5.
  const std::int32_t margin = config.mode == "docked" ? 0 : core::saturating_cast<std::int32_t>(20 * monitor.scale_factor);
  (void)window.set_position(place(config.position, area, size, margin));
}

// The "fullscreen" mode pins the main window above everything, or unpins
// and hides it when it is pinned and in view.
fw::Result<bool> toggle_pinned_main(const fw::AppHandle& app) {
  const auto main = app.window(kMainLabel);
  if (!main) {
    MELVRA_ERROR(kTarget, log::tag::win, "overlay toggle failed: {}", kMainWindowNotFound);
    return std::unexpected(std::string(kMainWindowNotFound));
  }
  // A state that cannot be read counts as false. When pinned or visible is unknown, the toggle
  // therefore shows the window rather than hiding it.
  const bool pinned = main->is_always_on_top().value_or(false);
  const bool visible = main->is_visible().value_or(false);
  const bool minimized = main->is_minimized().value_or(false);
  // Only a window that is pinned, visible and not minimized is put away. A pinned window that sits
  // minimized is brought back, since the user cannot see it.
  const bool active = minimized || !(pinned && visible);
  if (active) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
    (void)main->set_always_on_top(true);
  } else {
    (void)main->set_always_on_top(false);
    (void)main->hide();
  }
  (void)app.emit_record(std::string(kOverlayStateEvent),
                        fw::OrderedJson{{"mode", "fullscreen"}, {"active", active}, {"pinned", true}});
  return active;
}

// Returns the state after the toggle. The direction is taken from the window itself, not from a
// remembered flag, so a hide or show made elsewhere cannot put the toggle out of step.
fw::Result<bool> toggle_by_mode(const fw::AppHandle& app) {
  const auto config = read_overlay_config();
  if (!config) return std::unexpected(config.error());
  const std::string& mode = config->mode;
  // Disabled is a normal answer, false, and not an error; neither window is touched.
  if (mode == "disabled") {
    MELVRA_INFO(kTarget, log::tag::win, "Overlay is disabled in settings");
    return false;
  }
  if (mode == "fullscreen") return toggle_pinned_main(app);
  if (mode == "island" || mode == "card" || mode == "docked") {
    const auto window = app.window(kOverlayLabel);
    if (window && window->is_visible().value_or(false)) {
      if (auto hidden = hide_overlay(app); !hidden) return std::unexpected(hidden.error());
      return false;
    }
    if (auto shown = overlay_apply_geometry(app, true); !shown) return std::unexpected(shown.error());
    return true;
  }
  auto error = fmt::format("Unknown overlay mode: {}", mode);
  MELVRA_ERROR(kTarget, log::tag::win, "overlay toggle failed: {}", error);
  return std::unexpected(std::move(error));
}

}  // namespace

// The flag lives in a function-local static, so it is built on first use and every caller shares
// the same one.
std::atomic<bool>& overlay_opening() {
  static std::atomic<bool> flag{false};
  return flag;
}

core::MutexCell<std::optional<SteadyTime>>& overlay_toggle_time() {
  static core::MutexCell<std::optional<SteadyTime>> cell;
  return cell;
}

std::atomic<bool>& overlay_handler_installed() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Corners go to the top or bottom edge, never to a side: "bottom-left" gives "bottom-center" and
// "top-right" gives "top-center". "center" and unknown names also give "top-center".
std::string overlay_edge_position(std::string_view position) {
  if (position == "bottom-left" || position == "bottom-center" || position == "bottom-right") return "bottom-center";
  if (is_side(position)) return std::string(position);
  return "top-center";
}

fw::Result<std::shared_ptr<fw::Window>> create_overlay_window(const fw::AppHandle& app) {
  // Looked up, built and hooked in one main-thread step.
  auto made = app.run_on_main([app]() -> fw::Result<std::shared_ptr<fw::Window>> {
    auto window = app.window(kOverlayLabel);
    if (!window) {
      const auto& declared = app.context().windows;
      const auto found = std::ranges::find(declared, kOverlayLabel, &fw::WindowDeclaration::label);
      if (found == declared.end()) return std::unexpected(std::string("overlay window configuration not found"));
      auto built = app.build_window(*found);
      if (!built) return std::unexpected(fmt::format("Failed to create overlay window: {}", built.error()));
      window = std::move(*built);
    }
    // `exchange` returns the earlier value, so just the first call to get this far installs the
    // handler. Without it, each later call would add another handler to the same window, and one
    // close request would start several notifications.
    if (!overlay_handler_installed().exchange(true)) {
      // The handler outlives this call, so it holds its own copy of `app`. It refuses the close
      // request and hides the window instead, which leaves the window there to be shown again.
      window->on_event([app](const fw::WindowEvent& event) {
        const auto* close = std::get_if<fw::WindowEvent::CloseRequested>(&event.kind);
        if (close == nullptr) return;
        *close->prevent = true;
        app.spawn([app] { return notify_overlay_closed(app); });
      });
    }
    return window;
  });
  if (!made) return std::unexpected(fmt::format("Failed to create overlay window: {}", made.error()));
  return std::move(*made);
}

fw::Result<> overlay_apply_geometry(const fw::AppHandle& app, bool show, const fw::Json* payload) {
  auto config = read_overlay_config();  // a working copy: the stored one stays as it is
  if (!config) return std::unexpected(config.error());
  // Overrides last for this call only; the next call without a payload goes back to the stored
  // values.
  if (payload != nullptr && payload->is_object()) apply_overrides(*config, *payload);
  // This must follow the overrides, because they may set the mode or the position, and precede the
  // sizing, which tests the final position.
  if (config->mode == "docked") config->position = overlay_edge_position(config->position);

  const auto window = create_overlay_window(app);
  if (!window) return std::unexpected(window.error());
  fw::Window& overlay = **window;
  MELVRA_INFO(kTarget, log::tag::win, "Showing overlay window (mode: {})", config->mode);

  // Here "fullscreen" makes the overlay window itself fill the screen. Pinning the main window
  // happens only through the toggle.
  const bool fullscreen = config->mode == "fullscreen";
  if (fullscreen) {
    (void)overlay.set_fullscreen(true);
  } else {
    (void)overlay.set_fullscreen(false);
    // The declaration builds it without a frame; the framework has no call
    // to take a frame away afterwards.
    (void)overlay.set_always_on_top(true);
    (void)overlay.set_skip_taskbar(true);
    const auto monitor = overlay.current_monitor();
    // An unreadable or absent monitor does not fail the call: the overlay keeps its present size
    // and place and is still shown.
    if (!monitor) {
      MELVRA_ERROR(kTarget, log::tag::win, "failed to read overlay monitor: {}", monitor.error());
    } else if (*monitor) {
      fit_to_monitor(overlay, *config, **monitor);
    }
  }

  // Showing comes last so that the overlay appears with its size and place already set. Were it
  // shown earlier, `fit_to_monitor` would take a newly opened centred overlay for a visible one
  // and never place it. With `show` false nothing is hidden; the window stays as it was.
  if (show) {
    (void)overlay.show();
    if (fullscreen) (void)overlay.set_focus();
  }
  // The pages are told what the window reports; `show` stands in only when visibility cannot be
  // read.
  announce(app, config->mode, overlay.is_visible().value_or(show));
  return {};
}

fw::Result<> hide_overlay(const fw::AppHandle& app) {
  // Read first because the event needs the mode. Without a configuration the call fails before
  // either window is touched.
  const auto config = read_overlay_config();
  if (!config) return std::unexpected(config.error());
  // The "fullscreen" toggle may have pinned it.
  if (const auto main = app.window(kMainLabel)) (void)main->set_always_on_top(false);
  const auto window = app.window(kOverlayLabel);
  // No overlay window means nothing to hide: the call succeeds and sends no event.
  if (!window) return {};
  MELVRA_INFO(kTarget, log::tag::win, "Hiding overlay window (mode: {})", config->mode);
  (void)window->hide();
  announce(app, config->mode, false);
  return {};
}

fw::Result<bool> toggle_overlay_state(const fw::AppHandle& app, SteadyTime now) {
  bool idle = false;
  // Test and set are one atomic step, so of two simultaneous callers just one goes on.
  if (!overlay_opening().compare_exchange_strong(idle, true)) return false;
  // Clears the flag on every way out, errors included. It is declared after the exchange
  // succeeded, so a refused call does not clear the flag of the toggle still running.
  struct Done {
    ~Done() { overlay_opening().store(false); }
  } done;

  // A double press (or a shortcut and a click together) acts once.
  const bool accepted = overlay_toggle_time().with([now](std::optional<SteadyTime>& last) {
    // Measured from the last accepted toggle: with calls at 0, 200 and 350 ms, the second is
    // refused and the third accepted. A run of refused presses thus cannot keep pushing the limit
    // forward.
    if (last && now - *last < kToggleInterval) return false;
    // Stored before the toggle acts, so one that then fails still starts a new interval.
    last = now;
    return true;
  });
  if (!accepted) return false;
  return toggle_by_mode(app);
}

// A coroutine started by `spawn`, so it takes `app` by value: a reference could outlive the
// caller's object.
core::Task<void> notify_overlay_closed(fw::AppHandle app) {
  if (const auto window = app.window(kOverlayLabel)) (void)window->hide();
  announce(app, "island", false);
  if (const auto main = app.window(kMainLabel)) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
  co_return;
}

fw::Result<fw::Json> overlay_action(const fw::AppHandle& app, const fw::Json& args, SteadyTime now) {
  auto action = core::args::required<std::string>(args, "action", "overlay");
  if (!action) return std::unexpected(std::move(action.error()));
  // Only opening and updating use the payload; a toggle works from the stored configuration alone.
  const Json* payload = core::args::find(args, "payload");

  if (*action == "open" || *action == "show") {
    if (auto shown = overlay_apply_geometry(app, true, payload); !shown) return std::unexpected(shown.error());
    return Json{{"success", true}, {"active", true}};
  }
  if (*action == "close" || *action == "hide") {
    if (auto hidden = hide_overlay(app); !hidden) return std::unexpected(hidden.error());
    return Json{{"success", true}, {"active", false}};
  }
  if (*action == "toggle") {
    const auto active = toggle_overlay_state(app, now);
    if (!active) return std::unexpected(active.error());
    return Json{{"success", true}, {"active", *active}};
  }
  // Mode and position come from the stored configuration, without the overrides of earlier calls.
  // `active` describes the overlay window, not a pinned main window. JSON has no infinity or NaN,
  // so such an opacity is sent as null.
  if (*action == "get_state") {
    const auto config = read_overlay_config();
    if (!config) return std::unexpected(config.error());
    const auto window = app.window(kOverlayLabel);
    const bool active = window && window->is_visible().value_or(false);
    return Json{{"mode", config->mode},
                {"position", config->position},
                {"opacity", std::isfinite(config->opacity) ? Json(config->opacity) : Json(nullptr)},
                {"active", active}};
  }
  if (*action == "update") {
    // Redraws an existing overlay in place; never creates it, never fails.
    if (const auto window = app.window(kOverlayLabel)) {
      (void)overlay_apply_geometry(app, window->is_visible().value_or(false), payload);
    }
    // Success is reported even when no window exists or the redraw failed.
    return Json{{"success", true}};
  }
  return std::unexpected(fmt::format("Unknown overlay action: {}", *action));
}

core::Task<fw::Result<fw::Reply>> overlay_command(fw::AppHandle app, fw::Invoke invoke) {
  auto reply = overlay_action(app, invoke.args_or_empty(), core::clock::steady_now());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return fw::Reply(std::move(*reply));
}

}  // namespace melvra::modules
