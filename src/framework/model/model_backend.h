// The in-process back end: a queue-driven main loop, windows and web views
// whose state is kept in memory and can be inspected, a tray model, an event
// log and failures that tests can inject. It behaves as an engine does where
// that matters to callers: scripts finish after `eval` returns, scheme
// responses may come later, window operations run on the main thread only.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/api/app.h"
#include "framework/api/backend.h"

namespace melvra::fw::model {

class ModelBackend;

class ModelWebview final : public engine::WebviewImpl {
 public:
  ModelWebview(ModelBackend& backend, std::string label, std::string url, bool ipc);
  const std::string& label() const override { return label_; }
  const std::string& window_label() const override { return label_; }
  bool closed() const override { return closed_; }
  Result<> eval(std::string script, std::function<void(Result<>)> done) override;
  Result<> set_zoom(double factor) override;
  std::string url() const override { return url_; }
  Result<> navigate(const std::string& url) override;
  void cookies(CookiesDone done) override;
  void delete_cookies(const std::string& name, std::function<void(Result<>)> done) override;
  bool is_app_page() const override;
  Result<> with_settings(std::function<void(WebviewSettings&)> change) override;
  WebviewSettings settings() const override { return settings_; }

  const std::vector<std::string>& scripts() const { return scripts_; }
  double zoom() const { return zoom_; }
  bool ipc() const { return ipc_; }
  // A navigation as a page or the user starts it: the hooks may refuse it,
  // and then the page stays. Returns whether it was allowed.
  bool user_navigate(const std::string& url);
  // Goes with its window.
  void close() { closed_ = true; }

 private:
  ModelBackend& backend_;
  std::string label_;
  std::string url_;
  bool ipc_;
  bool closed_ = false;
  std::vector<std::string> scripts_;
  WebviewSettings settings_;
  double zoom_ = 1.0;
};

struct ModelWindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  Size size;
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  Position position;
  double scale_factor = 1.0;
  std::string title;
  std::optional<Theme> theme;
  Json effects = nullptr;
};

class ModelWindow final : public engine::WindowImpl {
 public:
  ModelWindow(ModelBackend& backend, const WindowDeclaration& declaration);
  const std::string& label() const override { return label_; }
  bool destroyed() const override { return destroyed_; }
  Result<> show() override;
  Result<> hide() override;
  Result<> close() override;
  Result<> destroy() override;
  Result<> set_focus() override;
  Result<> minimize() override;
  Result<> unminimize() override;
  Result<> maximize() override;
  Result<> unmaximize() override;
  Result<> toggle_maximize() override;
  Result<> set_fullscreen(bool on) override;
  Result<> set_always_on_top(bool on) override;
  Result<> set_skip_taskbar(bool skip) override;
  Result<> set_shadow(bool on) override;
  Result<> set_size(Size size) override;
  Result<> set_min_size(std::optional<Size> size) override;
  Result<> set_position(Position position) override;
  Result<> start_dragging() override;
  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_maximized() const override;
  Result<bool> is_fullscreen() const override;
  Result<bool> is_focused() const override;
  Result<Size> inner_size() const override;
  Result<Size> outer_size() const override;
  Result<Position> inner_position() const override;
  Result<Position> outer_position() const override;
  Result<double> scale_factor() const override;
  Result<bool> is_always_on_top() const override;
  Result<std::string> title() const override;
  Result<std::optional<Theme>> theme() const override;
  Result<> set_effects(Json effects) override;
  Result<Json> effects() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<std::optional<Monitor>> primary_monitor() const override;
  Result<std::vector<Monitor>> available_monitors() const override;
  Result<Position> cursor_position() const override;
  void on_event(WindowEventHandler handler) override { handlers_.push_back(std::move(handler)); }
  std::shared_ptr<engine::WebviewImpl> webview() const override { return webview_; }

  // What the user does to the window, with the events an engine would send.
  void user_close();
  void user_minimize();
  void user_maximize();
  void user_unmaximize();
  void user_restore();
  void user_fullscreen(bool on);
  void user_focus(bool focused);
  void user_resize(Size size);
  void user_move(Position position);
  void user_scale(double factor);
  void user_drop(std::vector<std::string> paths, Position position = {});

  const ModelWindowState& state() const { return state_; }
  std::shared_ptr<ModelWebview> model_webview() const { return webview_; }
  // The app's end: handlers that hold their window would keep it alive.
  void drop_handlers() { handlers_.clear(); }

 private:
  // A failure a test injected for `operation`, else success.
  Result<> check(std::string_view operation) const;
  template <typename T>
  Result<T> query(std::string_view operation, const T& value) const {
    if (auto ok = check(operation); !ok) return std::unexpected(ok.error());
    return value;
  }
  void fire(WindowEvent::Kind kind);
  ModelBackend& backend_;
  std::string label_;
  ModelWindowState state_;
  bool destroyed_ = false;
  std::vector<WindowEventHandler> handlers_;
  std::shared_ptr<ModelWebview> webview_;
};

class ModelTray final : public TrayIcon {
 public:
  explicit ModelTray(TrayDeclaration declaration) : declaration_(std::move(declaration)) {}
  Result<> set_menu(Menu menu) override;
  Result<> set_tooltip(std::optional<std::string> tooltip) override;
  const TrayDeclaration& declaration() const { return declaration_; }

 private:
  TrayDeclaration declaration_;
};

// What the engine reports outwards, for the headless driver and tests.
struct ModelObserver {
  std::function<void(const Event&)> on_event;
  std::function<void(const std::string& webview, std::uint64_t id, const ChannelMessage&)> on_channel;
  std::function<void(const std::vector<std::string>& args)> on_relaunch;
};

class ModelBackend final : public Backend {
 public:
  // The constructing thread is the main thread.
  ModelBackend();

  // ---- Backend ----
  void attach(EngineHost& host) override { host_ = &host; }
  int run_loop(std::function<void()> ready) override;
  bool post(std::function<void()> job) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void request_exit(int code) override;
  void release() override;
  Result<std::shared_ptr<engine::WindowImpl>> create_window(const WindowDeclaration& declaration) override;
  Result<MenuItem> create_menu_item(MenuItem item) override;
  Result<Menu> create_menu(std::vector<MenuItem> items) override;
  Result<std::shared_ptr<TrayIcon>> create_tray(TrayDeclaration declaration) override;
  // The modelled desktop always has a tray.
  bool system_tray_present() const override { return true; }
  Result<> deliver_event(const Event& event) override;
  Result<> deliver_channel_message(const std::string& webview, std::uint64_t id, ChannelMessage message) override;
  Result<std::filesystem::path> home_dir() const override;
  Result<> relaunch(const std::vector<std::string>& args) override;

  // ---- test and driver surface (main thread) ----
  void set_observer(ModelObserver observer);
  // The next call of `operation` fails with `error`. Operations are named
  // like "window.show", "webview.eval", "menu.item", "menu", "tray".
  void fail_next(std::string operation, std::string error);
  Result<> take_failure(std::string_view operation);

  EngineHost& host() { return *host_; }
  std::shared_ptr<ModelWindow> model_window(std::string_view label) const;
  std::vector<std::shared_ptr<ModelWindow>> model_windows() const;
  const std::vector<std::shared_ptr<ModelTray>>& trays() const { return trays_; }
  const std::vector<Event>& event_log() const { return event_log_; }
  // The session's cookies, shared by every web view as an engine's network
  // session is. A cookie replaces one with the same name, domain and path.
  void set_cookie(Cookie cookie);
  const std::vector<Cookie>& cookie_jar() const { return cookies_; }
  // The displays and the pointer that windows report. One 1920x1080 display
  // at the origin until a test sets others; the first one is the primary.
  void set_monitors(std::vector<Monitor> monitors) { monitors_ = std::move(monitors); }
  const std::vector<Monitor>& monitors() const { return monitors_; }
  void set_cursor_position(Position position) { cursor_ = position; }
  Position cursor_position() const { return cursor_; }

  Json inspect(std::string_view what) const;

 private:
  friend class ModelWindow;
  friend class ModelWebview;
  void forget_window(const std::string& label);

  std::thread::id main_thread_;
  EngineHost* host_ = nullptr;

  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  bool running_ = false;
  bool ended_ = false;

  std::vector<std::shared_ptr<ModelWindow>> windows_;
  std::vector<std::shared_ptr<ModelTray>> trays_;
  std::vector<Event> event_log_;
  std::vector<Cookie> cookies_;
  std::vector<Monitor> monitors_{Monitor{"model-0", {1920, 1080}, {0, 0}, 1.0}};
  Position cursor_;
  std::multimap<std::string, std::string> failures_;
  mutable std::mutex observer_mutex_;
  ModelObserver observer_;
};

}  // namespace melvra::fw::model
