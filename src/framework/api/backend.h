// What an engine back end implements. App code never includes this; the
// framework calls it, and the back end calls back through `EngineHost`.
//
// Engine windows and web views are called on the main thread only, and only
// while they exist: the framework's handles (framework/api/window.h) carry
// each call there, check that the window is still there and check the
// arguments, so an engine does none of that itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/api/invoke.h"
#include "framework/api/scheme.h"
#include "framework/api/tray.h"
#include "framework/api/types.h"
#include "framework/api/window.h"

namespace melvra::fw {

struct Event;
class AppHandle;
class AssetScope;

namespace engine {

class WebviewImpl {
 public:
  virtual ~WebviewImpl() = default;
  virtual const std::string& label() const = 0;
  virtual const std::string& window_label() const = 0;
  // True once the web view went with its window; nothing but this and the
  // labels is called after that.
  virtual bool closed() const = 0;
  // The outcome reaches `done` later, on the main thread.
  virtual Result<> eval(std::string script, std::function<void(Result<>)> done) = 0;
  virtual Result<> set_zoom(double factor) = 0;  // factor > 0
  virtual std::string url() const = 0;
  // `url` was checked to be an absolute URL.
  virtual Result<> navigate(const std::string& url) = 0;
  // The outcome reaches `done` later, on the main thread.
  virtual void cookies(CookiesDone done) = 0;
  virtual void delete_cookies(const std::string& name, std::function<void(Result<>)> done) = 0;
  virtual bool is_app_page() const = 0;
  virtual Result<> with_settings(std::function<void(WebviewSettings&)> change) = 0;
  virtual WebviewSettings settings() const = 0;
};

// The operations of `fw::Window`, with the same meaning; see there.
class WindowImpl {
 public:
  virtual ~WindowImpl() = default;
  virtual const std::string& label() const = 0;
  // True once the window is destroyed (by a call, the user or the end of the
  // app); nothing but this and the label is called after that.
  virtual bool destroyed() const = 0;

  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  virtual Result<> close() = 0;
  virtual Result<> destroy() = 0;
  virtual Result<> set_focus() = 0;
  virtual Result<> minimize() = 0;
  virtual Result<> unminimize() = 0;
  virtual Result<> maximize() = 0;
  virtual Result<> unmaximize() = 0;
  virtual Result<> toggle_maximize() = 0;
  virtual Result<> set_fullscreen(bool on) = 0;
  virtual Result<> set_always_on_top(bool on) = 0;
  virtual Result<> set_skip_taskbar(bool skip) = 0;
  virtual Result<> set_shadow(bool on) = 0;
  virtual Result<> set_size(Size size) = 0;  // neither side 0
  virtual Result<> set_min_size(std::optional<Size> size) = 0;
  virtual Result<> set_position(Position position) = 0;
  virtual Result<> start_dragging() = 0;

  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Result<bool> is_fullscreen() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<Size> inner_size() const = 0;
  virtual Result<Size> outer_size() const = 0;
  virtual Result<Position> inner_position() const = 0;
  virtual Result<Position> outer_position() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Result<bool> is_always_on_top() const = 0;
  virtual Result<std::string> title() const = 0;
  virtual Result<std::optional<Theme>> theme() const = 0;
  virtual Result<> set_effects(Json effects) = 0;
  virtual Result<Json> effects() const = 0;
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() const = 0;
  virtual Result<std::vector<Monitor>> available_monitors() const = 0;
  virtual Result<Position> cursor_position() const = 0;

  // Listeners run in the order they were added; a listener may add another.
  virtual void on_event(WindowEventHandler handler) = 0;
  virtual std::shared_ptr<WebviewImpl> webview() const = 0;
};

}  // namespace engine

// The framework side, as the engine sees it. All calls come on the main
// thread.
class EngineHost {
 public:
  virtual ~EngineHost() = default;
  // A page invoked a command. The engine fills in the window, web view and
  // origin from what it knows of the page.
  virtual void on_invoke(Invoke invoke) = 0;
  // A page fetched a URL of a registered scheme.
  virtual void on_scheme_request(const std::string& scheme, SchemeRequest request, SchemeResponder responder) = 0;
  // A page emitted an event.
  virtual void on_page_event(const Event& event) = 0;
  // A web view is about to navigate; false refuses.
  virtual bool on_navigation(const std::string& webview, const std::string& url) = 0;
  // A page closed its end of a channel.
  virtual void on_channel_closed(std::uint64_t id) = 0;
  // A handle for callbacks that take one (tray and menu handlers).
  virtual AppHandle app_handle() = 0;
  // The names of the URI schemes the app registered; an engine that must
  // declare schemes before its first page loads reads them here.
  virtual std::vector<std::string> uri_schemes() const { return {}; }
  // The local files the pages may load (framework/api/asset_scope.h); none:
  // no file is served.
  virtual const AssetScope* asset_scope() const { return nullptr; }
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual void attach(EngineHost& host) = 0;
  // Runs the loop on the calling thread, which becomes the main thread;
  // `ready` runs on it first. Returns the code given to `request_exit`.
  virtual int run_loop(std::function<void()> ready) = 0;
  // Any thread. False when the loop has ended.
  virtual bool post(std::function<void()> job) = 0;
  virtual bool is_main_thread() const = 0;
  virtual void request_exit(int code) = 0;
  // After the loop has ended: drops windows, trays and their handlers.
  virtual void release() = 0;

  // Main thread only. The returned objects are used on the main thread only;
  // the framework wraps them for other threads. The framework has checked
  // the declaration's label (not empty, not taken) and the item's id (not
  // empty).
  virtual Result<std::shared_ptr<engine::WindowImpl>> create_window(const WindowDeclaration& declaration) = 0;
  virtual Result<MenuItem> create_menu_item(MenuItem item) = 0;
  virtual Result<Menu> create_menu(std::vector<MenuItem> items) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> create_tray(TrayDeclaration declaration) = 0;
  // Whether the display has a system tray for icons now (on X11, a client
  // that owns the system tray selection of the screen).
  virtual bool system_tray_present() const = 0;
  // Delivers an event to the pages of every window (`target` "*") or of one.
  virtual Result<> deliver_event(const Event& event) = 0;
  virtual Result<> deliver_channel_message(const std::string& webview, std::uint64_t id, ChannelMessage message) = 0;

  virtual Result<std::filesystem::path> home_dir() const = 0;
  // Starts the program again; the caller then ends the process.
  virtual Result<> relaunch(const std::vector<std::string>& args) = 0;
};

}  // namespace melvra::fw
