// Windows and web views as the application sees them. Every operation may be
// called from any thread: the handle carries it out on the main thread
// (inline when the caller is already there), after checking that the window
// still exists and that the arguments are valid, and returns its outcome.
// The engine beneath implements `engine::WindowImpl` (framework/api/backend.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/api/types.h"

namespace melvra::fw {

struct WindowEvent {
  struct CloseRequested {
    // Set by a listener to keep the window open.
    std::shared_ptr<bool> prevent = std::make_shared<bool>(false);
  };
  struct Resized { Size size; };
  struct Moved { Position position; };
  struct Focused { bool focused; };
  struct ScaleChanged { double scale_factor; Size size; };
  struct Destroyed {};
  // A drag of files from outside the window: entered (with the paths it
  // carries), moved over the web view, left without a drop, or dropped.
  // Positions are physical pixels inside the web view.
  struct DragEntered { std::vector<std::string> paths; Position position; };
  struct DragMoved { Position position; };
  struct DragLeft {};
  struct FilesDropped { std::vector<std::string> paths; Position position; };
  // Minimised, maximised or full-screen state changed.
  struct StateChanged {};

  using Kind = std::variant<CloseRequested, Resized, Moved, Focused, ScaleChanged, Destroyed, DragEntered, DragMoved,
                            DragLeft, FilesDropped, StateChanged>;
  Kind kind;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

// What a window whose declaration enables drag and drop tells its own page
// about a drag of files: "paths" (enter and drop) and "position" {x, y}
// (enter, over and drop); leave has no payload.
inline constexpr std::string_view kDragEnterEvent = "melvra://drag-enter";
inline constexpr std::string_view kDragOverEvent = "melvra://drag-over";
inline constexpr std::string_view kDragDropEvent = "melvra://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "melvra://drag-leave";

enum class Theme : std::uint8_t { light, dark };

// A rectangle of the desktop, in physical pixels.
struct Area {
  Position position;
  Size size;
  bool operator==(const Area&) const = default;
};

// A display as the engine reports it, in physical pixels.
struct Monitor {
  std::string name;
  Size size;
  Position position;
  double scale_factor = 1.0;
  // The part that windows may take: the display less the desktop's panels
  // and docks. None when the desktop reserves nothing there.
  std::optional<Area> work_area;
  bool operator==(const Monitor&) const = default;

  // The work area, or the whole display when there is none.
  Area usable_area() const { return work_area.value_or(Area{position, size}); }
};

// Native settings of a web view engine.
struct WebviewSettings {
  bool default_context_menus = true;
  bool default_script_dialogs = true;
  bool zoom_control = true;
  bool status_bar = true;
  bool operator==(const WebviewSettings&) const = default;
};

// A cookie of a web view's session, as the engine stores it.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  bool operator==(const Cookie&) const = default;
};

using CookiesDone = std::function<void(Result<std::vector<Cookie>>)>;

class AppCore;
namespace engine {
class WebviewImpl;
class WindowImpl;
}  // namespace engine

// A web view of a window. Held by its window's handle; copies of the shared
// pointer may outlive the web view, whose operations then fail with
// "the web view was closed".
class Webview {
 public:
  // Made by the framework when it builds a window.
  Webview(std::weak_ptr<AppCore> app, std::shared_ptr<engine::WebviewImpl> engine);

  const std::string& label() const { return label_; }
  const std::string& window_label() const { return window_label_; }
  // Starts evaluating a script; `done` receives the outcome later, on the
  // main thread. The engine may finish after this call returns.
  Result<> eval(std::string script, std::function<void(Result<>)> done = {});
  // Errors: "invalid zoom factor" unless `factor` is above 0.
  Result<> set_zoom(double factor);
  Result<std::string> url() const;
  // Loads `url` (absolute) in the web view; the navigation hooks see it as
  // any other navigation and may refuse it, which is no error here.
  // Errors: "invalid URL".
  Result<> navigate(std::string url);
  // Every cookie of the web view's session, and the removal of every cookie
  // named `name`. `done` runs later on the main thread, or at once on the
  // calling thread when the web view is gone or the loop has ended.
  void cookies(CookiesDone done) const;
  void delete_cookies(std::string name, std::function<void(Result<>)> done) const;
  // Whether the current page is one of the app's own; false once closed.
  bool is_app_page() const;
  Result<> with_settings(std::function<void(WebviewSettings&)> change);
  Result<WebviewSettings> settings() const;

 private:
  std::weak_ptr<AppCore> app_;
  std::shared_ptr<engine::WebviewImpl> engine_;
  std::string label_;
  std::string window_label_;
};

// A window as app code holds it. Shared pointers to it may outlive the
// window: once it is destroyed every operation fails with "window not found".
class Window {
 public:
  // Made by the framework when it builds a window.
  Window(std::weak_ptr<AppCore> app, std::shared_ptr<engine::WindowImpl> engine);

  const std::string& label() const { return label_; }

  Result<> show();
  Result<> hide();
  Result<> close();    // asks, as the user's close would
  Result<> destroy();  // closes without asking
  Result<> set_focus();
  Result<> minimize();
  Result<> unminimize();
  Result<> maximize();
  Result<> unmaximize();
  Result<> toggle_maximize();
  Result<> set_fullscreen(bool on);
  Result<> set_always_on_top(bool on);
  Result<> set_skip_taskbar(bool skip);
  Result<> set_shadow(bool on);
  // Sizes and positions here are physical pixels; declarations give logical
  // ones. Errors: "invalid window size" for a zero width or height.
  Result<> set_size(Size size);
  Result<> set_min_size(std::optional<Size> size);
  Result<> set_position(Position position);
  Result<> start_dragging();

  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_maximized() const;
  Result<bool> is_fullscreen() const;
  Result<bool> is_focused() const;
  Result<Size> inner_size() const;
  Result<Size> outer_size() const;
  Result<Position> inner_position() const;
  Result<Position> outer_position() const;
  Result<double> scale_factor() const;
  Result<bool> is_always_on_top() const;
  Result<std::string> title() const;
  // The declared theme, else the system's when the engine can tell it.
  Result<std::optional<Theme>> theme() const;
  // Effects drawn behind a transparent window (blur, acrylic...) as the page
  // describes them; null clears them. An engine that draws none keeps the
  // record for queries.
  Result<> set_effects(Json effects);
  Result<Json> effects() const;

  // The displays of the window's screen: the one that holds most of the
  // window, the primary one (none when the system names none), all of them.
  Result<std::optional<Monitor>> current_monitor() const;
  Result<std::optional<Monitor>> primary_monitor() const;
  Result<std::vector<Monitor>> available_monitors() const;
  // The pointer on the window's screen, in physical pixels of the desktop.
  Result<Position> cursor_position() const;

  // Listeners run on the main thread, in the order they were added.
  void on_event(WindowEventHandler handler);
  std::shared_ptr<Webview> webview() const { return webview_; }

 private:
  std::weak_ptr<AppCore> app_;
  std::shared_ptr<engine::WindowImpl> engine_;
  std::string label_;
  std::shared_ptr<Webview> webview_;
};

// How a web view throttles timers and rendering while its window is hidden or
// in the background.
enum class BackgroundThrottling : std::uint8_t { disabled, suspend, throttle };

// How a window is declared or built ad hoc. The defaults are what a window
// built without a declaration gets; a declared window spells out every field.
// Settings a back end cannot honour (the macOS-only ones, throttling where the
// engine has no such policy) are carried and ignored there.
struct WindowDeclaration {
  std::string label;
  std::string url = "index.html";  // a page of the app, or an outside URL
  std::string title;
  bool create_at_start = true;
  Size size{800, 600};  // inner size in logical pixels
  std::optional<Size> min_size;
  std::optional<Size> max_size;  // logical pixels; the user cannot make the window larger
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;  // takes the keyboard focus at creation
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;  // window and web view background
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  // Files dropped on the window are taken and reported as drag-and-drop events.
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool browser_extensions_enabled = false;
  // The app's custom schemes get an https origin instead of a plain http one.
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  // Absent: the engine's own policy.
  std::optional<BackgroundThrottling> background_throttling;
  // Absent: follows the system theme.
  std::optional<Theme> theme;
  bool accept_first_mouse = false;
  bool allow_link_preview = true;
  // Extra command-line switches for the engine that renders the web view.
  std::optional<std::string> additional_browser_args;
  // Pages of this window get the IPC bridge and events.
  bool ipc = true;
};

}  // namespace melvra::fw
