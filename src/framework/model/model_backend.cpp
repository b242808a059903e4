/*
 * Models a desktop engine in memory, so that an app can run and be inspected without real windows.
 * Requests arrive through the backend, window and web view interfaces, pass take_failure, and then
 * change plain state. Window calls that mirror a user action share the user_* methods, which store
 * the new state first and then fire the event. Completions and outgoing messages go through the
 * job queue that run_loop drains on one thread, while windows, cookies and failures carry no lock
 * and belong to that main thread. Handlers and the observer must be dropped with release once the
 * loop has ended.
 */
#include "framework/model/model_backend.h"

#include <spawn.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/codec.h"
#include "framework/api/errors.h"

namespace melvra::fw::model {

namespace {

Json size_json(Size size) { return {{"width", size.width}, {"height", size.height}}; }
// An unset size becomes null instead of being left out, so the key is present in the inspected
// object either way.
Json size_json(const std::optional<Size>& size) { return size ? size_json(*size) : Json(nullptr); }


}  // namespace

// ---------------------------------------------------------------- web view

ModelWebview::ModelWebview(ModelBackend& backend, std::string label, std::string url, bool ipc)
    : backend_(backend), label_(std::move(label)), url_(std::move(url)), ipc_(ipc) {}

// The injected failure is taken before anything else and is used up even when no callback was
// given. It decides both whether the script is recorded and what done receives.
Result<> ModelWebview::eval(std::string script, std::function<void(Result<>)> done) {
  auto failure = backend_.take_failure("webview.eval");
  // A script that is made to fail is not recorded, so scripts() lists just those that count as
  // run, in call order.
  if (failure) scripts_.push_back(std::move(script));
  // Like an engine, the outcome arrives after this call has returned.
  if (done) backend_.post([done = std::move(done), failure] { done(failure); });
  // Success here means only that the script was accepted. An injected failure reaches the caller
  // through done alone, so a call without done does not learn of it.
  return {};
}

Result<> ModelWebview::set_zoom(double factor) {
  if (auto failure = backend_.take_failure("webview.zoom"); !failure) return failure;
  zoom_ = factor;
  return {};
}

// Reports success even when the host refuses the navigation; a caller that needs to know must
// compare url() afterwards. Only an injected failure is returned as an error, and then the host is
// not asked at all.
Result<> ModelWebview::navigate(const std::string& url) {
  if (auto failure = backend_.take_failure("webview.navigate"); !failure) return failure;
  (void)user_navigate(url);
  return {};
}

bool ModelWebview::user_navigate(const std::string& url) {
  // The host is asked before url_ changes, so during on_navigation the web view still reports the
  // old page. With no host attached every navigation is allowed.
  if (backend_.host_ != nullptr && !backend_.host_->on_navigation(label_, url)) return false;
  url_ = url;
  return true;
}

// The jar is copied at the time of the call, so a cookie set or deleted before the posted job runs
// does not alter the answer. The callback must be callable, since it is invoked without a check.
void ModelWebview::cookies(CookiesDone done) {
  Result<std::vector<Cookie>> outcome = backend_.cookies_;
  // take_failure yields a result without a value, so only its error text can be carried over into
  // the cookie result.
  if (auto failure = backend_.take_failure("webview.cookies"); !failure) outcome = std::unexpected(failure.error());
  backend_.post([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
}

// Cookies leave the shared jar at once and only the report is deferred. Matching is by name alone:
// deleting "sid" removes it for all domains and paths, in every web view. An injected failure
// leaves the jar untouched.
void ModelWebview::delete_cookies(const std::string& name, std::function<void(Result<>)> done) {
  auto outcome = backend_.take_failure("webview.delete_cookies");
  if (outcome) std::erase_if(backend_.cookies_, [&](const Cookie& cookie) { return cookie.name == name; });
  backend_.post([done = std::move(done), outcome] { done(outcome); });
}

// Whatever is neither plain web nor blank counts as the app's own page, including custom schemes
// and relative paths such as "index.html". The prefixes are compared case-sensitively.
bool ModelWebview::is_app_page() const { return !url_.starts_with("http://") && !url_.starts_with("https://") && url_ != "about:blank"; }

// The change runs before this returns and edits the stored settings in place, whereas settings()
// hands out a copy. On an injected failure it is not called.
Result<> ModelWebview::with_settings(std::function<void(WebviewSettings&)> change) {
  if (auto failure = backend_.take_failure("webview.settings"); !failure) return failure;
  change(settings_);
  return {};
}

// ---------------------------------------------------------------- window

ModelWindow::ModelWindow(ModelBackend& backend, const WindowDeclaration& declaration)
    : backend_(backend), label_(declaration.label) {
  state_.visible = declaration.visible;
  // A window that starts hidden cannot hold the focus: visible = false with focus = true gives
  // focused = false.
  state_.focused = declaration.visible && declaration.focus;
  state_.always_on_top = declaration.always_on_top;
  state_.skip_taskbar = declaration.skip_taskbar;
  state_.shadow = declaration.shadow;
  state_.size = declaration.size;
  state_.min_size = declaration.min_size;
  state_.max_size = declaration.max_size;
  state_.title = declaration.title;
  state_.theme = declaration.theme;
  // The web view takes the window's label, which is why label() and window_label() agree and one
  // label finds both.
  webview_ = std::make_shared<ModelWebview>(backend, declaration.label, declaration.url, declaration.ipc);
}

// The methods are const, yet a call uses up the failure, because backend_ is a reference to a
// mutable object. An injected "window.is_visible" therefore fails one query and the next one
// succeeds.
Result<> ModelWindow::check(std::string_view operation) const {
  return backend_.take_failure(fmt::format("window.{}", operation));
}

void ModelWindow::fire(WindowEvent::Kind kind) {
  const WindowEvent event{std::move(kind)};
  // Iterating over the copy also keeps the loop valid when a handler destroys the window, which
  // clears handlers_. A handler added during an event is first called for the next one.
  const auto handlers = handlers_;  // a handler may add another
  for (const auto& handler : handlers) handler(event);
}


Result<> ModelWindow::show() {
  if (auto ok = check("show"); !ok) return ok;
  state_.visible = true;
  return {};
}
// A hidden window loses the focus without a Focused event, and showing it again does not give the
// focus back.
Result<> ModelWindow::hide() {
  if (auto ok = check("hide"); !ok) return ok;
  state_.visible = false;
  state_.focused = false;
  return {};
}
// Goes the way of a user's close, so handlers can prevent it and the result is still success. Use
// destroy to skip that question.
Result<> ModelWindow::close() {
  if (auto ok = check("close"); !ok) return ok;
  user_close();
  return {};
}
Result<> ModelWindow::destroy() {
  if (auto ok = check("destroy"); !ok) return ok;
  // Set before the event is fired, so a handler that calls user_close on this window returns at
  // once instead of starting a second teardown.
  destroyed_ = true;
  state_.visible = false;
  webview_->close();
  // Handlers must hear of the end before they are cleared. Clearing them then releases whatever
  // they captured, including references to this window.
  fire(WindowEvent::Destroyed{});
  handlers_.clear();
  // Drops the backend's own reference, so it comes last. From here on the window lives only as
  // long as others hold it, and model_window no longer finds it.
  backend_.forget_window(label_);
  return {};
}
Result<> ModelWindow::set_focus() {
  if (auto ok = check("set_focus"); !ok) return ok;
  // Focusing a window that already has the focus is silent, so handlers see changes and not
  // repeated requests.
  if (!state_.focused) {
    state_.focused = true;
    fire(WindowEvent::Focused{true});
  }
  return {};
}
Result<> ModelWindow::minimize() {
  if (auto ok = check("minimize"); !ok) return ok;
  user_minimize();
  return {};
}
Result<> ModelWindow::unminimize() {
  if (auto ok = check("unminimize"); !ok) return ok;
  if (state_.minimized) user_restore();
  return {};
}
Result<> ModelWindow::maximize() {
  if (auto ok = check("maximize"); !ok) return ok;
  user_maximize();
  return {};
}
Result<> ModelWindow::unmaximize() {
  if (auto ok = check("unmaximize"); !ok) return ok;
  user_unmaximize();
  return {};
}
// Uses its own failure name, so a failure injected for "window.maximize" does not stop a toggle.
Result<> ModelWindow::toggle_maximize() {
  if (auto ok = check("toggle_maximize"); !ok) return ok;
  if (state_.maximized) user_unmaximize(); else user_maximize();
  return {};
}
Result<> ModelWindow::set_fullscreen(bool on) {
  if (auto ok = check("set_fullscreen"); !ok) return ok;
  user_fullscreen(on);
  return {};
}
Result<> ModelWindow::set_always_on_top(bool on) {
  if (auto ok = check("set_always_on_top"); !ok) return ok;
  state_.always_on_top = on;
  return {};
}
Result<> ModelWindow::set_skip_taskbar(bool skip) {
  if (auto ok = check("set_skip_taskbar"); !ok) return ok;
  state_.skip_taskbar = skip;
  return {};
}
Result<> ModelWindow::set_shadow(bool on) {
  if (auto ok = check("set_shadow"); !ok) return ok;
  state_.shadow = on;
  return {};
}
Result<> ModelWindow::set_size(Size size) {
  if (auto ok = check("set_size"); !ok) return ok;
  user_resize(size);
  return {};
}
// Changing the bound does not touch the current size and fires no event.
Result<> ModelWindow::set_min_size(std::optional<Size> size) {
  if (auto ok = check("set_min_size"); !ok) return ok;
  state_.min_size = size;
  return {};
}
Result<> ModelWindow::set_position(Position position) {
  if (auto ok = check("set_position"); !ok) return ok;
  user_move(position);
  return {};
}
// There is no drag to model: the call succeeds unless a failure was injected, and the position
// changes only through user_move or set_position.
Result<> ModelWindow::start_dragging() { return check("start_dragging"); }

Result<bool> ModelWindow::is_visible() const { return query("is_visible", state_.visible); }
Result<bool> ModelWindow::is_minimized() const { return query("is_minimized", state_.minimized); }
Result<bool> ModelWindow::is_maximized() const { return query("is_maximized", state_.maximized); }
Result<bool> ModelWindow::is_fullscreen() const { return query("is_fullscreen", state_.fullscreen); }
Result<bool> ModelWindow::is_focused() const { return query("is_focused", state_.focused); }
Result<Size> ModelWindow::inner_size() const { return query("inner_size", state_.size); }
// No frame or title bar is modelled, so outer and inner size are the same value, as are the two
// positions. They differ only in the failure name that can be injected.
Result<Size> ModelWindow::outer_size() const { return query("outer_size", state_.size); }
Result<Position> ModelWindow::inner_position() const { return query("inner_position", state_.position); }
Result<Position> ModelWindow::outer_position() const { return query("outer_position", state_.position); }
Result<double> ModelWindow::scale_factor() const { return query("scale_factor", state_.scale_factor); }
Result<bool> ModelWindow::is_always_on_top() const { return query("is_always_on_top", state_.always_on_top); }
Result<std::string> ModelWindow::title() const { return query("title", state_.title); }
Result<std::optional<Theme>> ModelWindow::theme() const { return query("theme", state_.theme); }
Result<Json> ModelWindow::effects() const { return query("effects", state_.effects); }

Result<> ModelWindow::set_effects(Json effects) {
  if (auto ok = check("set_effects"); !ok) return ok;
  state_.effects = std::move(effects);
  return {};
}

Result<std::optional<Monitor>> ModelWindow::current_monitor() const {
  if (auto ok = check("current_monitor"); !ok) return std::unexpected(ok.error());
  // The display that holds the window's top-left corner, else the primary.
  const auto& monitors = backend_.monitors();
  for (const auto& monitor : monitors) {
    // The edges are summed in 64 bits so that a display far from the origin cannot wrap around in
    // a narrower type.
    const auto right = static_cast<std::int64_t>(monitor.position.x) + monitor.size.width;
    const auto bottom = static_cast<std::int64_t>(monitor.position.y) + monitor.size.height;
    // The right and bottom edges are exclusive, so a corner on the border of two adjacent displays
    // belongs to just one. With 1920x1080 at the origin, x = 1919 is on it and x = 1920 is not.
    if (state_.position.x >= monitor.position.x && state_.position.x < right && state_.position.y >= monitor.position.y &&
        state_.position.y < bottom) {
      return std::optional<Monitor>(monitor);
    }
  }
  // With no displays at all the call still succeeds and holds an empty optional; an error is
  // reserved for injected failures. front() needs this check.
  if (monitors.empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(monitors.front());
}

Result<std::optional<Monitor>> ModelWindow::primary_monitor() const {
  if (auto ok = check("primary_monitor"); !ok) return std::unexpected(ok.error());
  const auto& monitors = backend_.monitors();
  if (monitors.empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(monitors.front());
}

Result<std::vector<Monitor>> ModelWindow::available_monitors() const {
  return query("available_monitors", backend_.monitors());
}

Result<Position> ModelWindow::cursor_position() const { return query("cursor_position", backend_.cursor_position()); }

void ModelWindow::user_close() {
  if (destroyed_) return;
  WindowEvent::CloseRequested request;
  // Each handler receives the request inside an event built from a copy, so the answer is read
  // back through the prevent pointer, which is kept here and shared with that copy.
  const auto prevent = request.prevent;
  fire(request);
  // One handler setting the flag is enough to keep the window. The result of destroy is dropped,
  // so a failure injected for "window.destroy" leaves the window open without a report.
  if (!*prevent) (void)destroy();
}

// Minimizing takes the focus away but reports only StateChanged, with no Focused event. A repeated
// call changes and fires nothing.
void ModelWindow::user_minimize() {
  if (state_.minimized) return;
  state_.minimized = true;
  state_.focused = false;
  fire(WindowEvent::StateChanged{});
}

void ModelWindow::user_maximize() {
  if (state_.maximized) return;
  state_.maximized = true;
  fire(WindowEvent::StateChanged{});
  // The stored size is not altered by maximizing; the event repeats it so that handlers that react
  // to Resized still run. It follows StateChanged, in the same order as for unmaximize and
  // fullscreen.
  fire(WindowEvent::Resized{state_.size});
}

void ModelWindow::user_unmaximize() {
  if (!state_.maximized) return;
  state_.maximized = false;
  fire(WindowEvent::StateChanged{});
  fire(WindowEvent::Resized{state_.size});
}

void ModelWindow::user_restore() {
  if (!state_.minimized) return;
  state_.minimized = false;
  // Restoring also shows a window that was hidden while minimized. The focus stays as it is.
  state_.visible = true;
  fire(WindowEvent::StateChanged{});
}

void ModelWindow::user_fullscreen(bool on) {
  if (state_.fullscreen == on) return;
  state_.fullscreen = on;
  fire(WindowEvent::StateChanged{});
  fire(WindowEvent::Resized{state_.size});
}

void ModelWindow::user_focus(bool focused) {
  if (state_.focused == focused) return;
  state_.focused = focused;
  fire(WindowEvent::Focused{focused});
}

// Stores the size as given, without applying min_size or max_size, and fires even when the size is
// the same as before.
void ModelWindow::user_resize(Size size) {
  state_.size = size;
  fire(WindowEvent::Resized{size});
}

void ModelWindow::user_move(Position position) {
  state_.position = position;
  fire(WindowEvent::Moved{position});
}

void ModelWindow::user_scale(double factor) {
  state_.scale_factor = factor;
  // The size is sent along unchanged: a new factor does not rescale the stored size.
  fire(WindowEvent::ScaleChanged{factor, state_.size});
}

// Nothing is stored, so a drop is visible only to handlers registered at that moment.
void ModelWindow::user_drop(std::vector<std::string> paths, Position position) {
  fire(WindowEvent::FilesDropped{std::move(paths), position});
}

// ---------------------------------------------------------------- tray

Result<> ModelTray::set_menu(Menu menu) {
  // The whole menu is replaced, not merged, and inspect("tray") shows the new one from then on.
  declaration_.menu = std::move(menu);
  return {};
}

Result<> ModelTray::set_tooltip(std::optional<std::string> tooltip) {
  declaration_.tooltip = std::move(tooltip);
  return {};
}

// ---------------------------------------------------------------- back end

ModelBackend::ModelBackend() : main_thread_(std::this_thread::get_id()) {}

int ModelBackend::run_loop(std::function<void()> ready) {
  {
    std::lock_guard lock(queue_mutex_);
    // The thread that runs the loop becomes the main thread, even if another one constructed the
    // backend.
    main_thread_ = std::this_thread::get_id();
    running_ = true;
    // Placed ahead of jobs posted before the loop started, so ready runs first and those jobs find
    // the app set up.
    queue_.push_front(std::move(ready));
  }
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue_mutex_);
      // The condition is tested before sleeping, so jobs or an exit that came earlier are not
      // missed, and a spurious wakeup goes back to waiting.
      queue_ready_.wait(lock, [this] { return exit_code_.has_value() || !queue_.empty(); });
      // The exit wins over waiting jobs: with three jobs queued and an exit code set, none of the
      // three runs. An exit requested before the loop starts even skips ready.
      if (exit_code_) {
        running_ = false;
        ended_ = true;
        queue_.clear();
        return *exit_code_;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, because a job may itself call post or request_exit, which take the
    // same mutex.
    job();
  }
}

// May be called from any thread and also before run_loop, in which case the job waits. It returns
// false only once the loop has ended, and the job is then discarded.
bool ModelBackend::post(std::function<void()> job) {
  std::lock_guard lock(queue_mutex_);
  if (ended_) return false;
  queue_.push_back(std::move(job));
  queue_ready_.notify_one();
  return true;
}

void ModelBackend::request_exit(int code) {
  std::lock_guard lock(queue_mutex_);
  // The first code stands: request_exit(3) followed by request_exit(0) makes run_loop return 3.
  // The job that is running is finished first.
  if (!exit_code_) exit_code_ = code;
  queue_ready_.notify_one();
}

void ModelBackend::release() {
  // Trays stay for inspection: their handlers take the app as an argument.
  for (const auto& window : windows_) window->drop_handlers();
  windows_.clear();
  std::lock_guard lock(observer_mutex_);
  observer_ = {};
}

// The window is owned jointly by windows_ and the caller. Labels are not checked for duplicates
// here, so callers keep them unique: forget_window removes every match and model_window returns
// the first.
Result<std::shared_ptr<engine::WindowImpl>> ModelBackend::create_window(const WindowDeclaration& declaration) {
  if (auto failure = take_failure("window.create"); !failure) return std::unexpected(failure.error());
  auto window = std::make_shared<ModelWindow>(*this, declaration);
  windows_.push_back(window);
  return std::shared_ptr<engine::WindowImpl>(window);
}

void ModelBackend::forget_window(const std::string& label) {
  std::erase_if(windows_, [&](const auto& window) { return window->label() == label; });
}

Result<MenuItem> ModelBackend::create_menu_item(MenuItem item) {
  if (auto failure = take_failure("menu.item"); !failure) return std::unexpected(failure.error());
  return item;
}

Result<Menu> ModelBackend::create_menu(std::vector<MenuItem> items) {
  if (auto failure = take_failure("menu"); !failure) return std::unexpected(failure.error());
  return Menu{std::move(items)};
}

Result<std::shared_ptr<TrayIcon>> ModelBackend::create_tray(TrayDeclaration declaration) {
  if (auto failure = take_failure("tray"); !failure) return std::unexpected(failure.error());
  auto tray = std::make_shared<ModelTray>(std::move(declaration));
  trays_.push_back(tray);
  return std::shared_ptr<TrayIcon>(tray);
}

Result<> ModelBackend::deliver_event(const Event& event) {
  // The event is copied into the job, since the caller's reference may be gone when it runs.
  // Logging inside the job keeps event_log_ on the loop's thread and in delivery order.
  const bool queued = post([this, event] {
    event_log_.push_back(event);
    std::lock_guard lock(observer_mutex_);
    // The callback runs with observer_mutex_ held, so it must not call set_observer or relaunch,
    // which lock it again.
    if (observer_.on_event) observer_.on_event(event);
  });
  // Reached only after the loop has ended. Before it starts, the event is queued and counts as
  // delivered.
  if (!queued) return fail(kLoopNotRunning);
  return {};
}

Result<> ModelBackend::deliver_channel_message(const std::string& webview, std::uint64_t id, ChannelMessage message) {
  const bool queued = post([this, webview, id, message = std::move(message)] {
    std::lock_guard lock(observer_mutex_);
    if (observer_.on_channel) observer_.on_channel(webview, id, message);
  });
  if (!queued) return fail(kLoopNotRunning);
  return {};
}

Result<std::filesystem::path> ModelBackend::home_dir() const {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like a missing one, as it would otherwise give an empty path.
  if (home == nullptr || *home == '\0') return std::unexpected(std::string("HOME is not set"));
  return std::filesystem::path(home);
}

Result<> ModelBackend::relaunch(const std::vector<std::string>& args) {
  // The model never starts processes: it reports what it would start.
  std::lock_guard lock(observer_mutex_);
  // Called directly on the caller's thread, not through the queue, and under the observer lock.
  if (observer_.on_relaunch) observer_.on_relaunch(args);
  return {};
}

void ModelBackend::set_cookie(Cookie cookie) {
  // All three fields form the key: "sid" for path "/" and "sid" for path "/app" are two cookies. A
  // replacement keeps the old one's place in the list.
  const auto same = std::ranges::find_if(cookies_, [&](const Cookie& kept) {
    return kept.name == cookie.name && kept.domain == cookie.domain && kept.path == cookie.path;
  });
  if (same != cookies_.end()) *same = std::move(cookie);
  else cookies_.push_back(std::move(cookie));
}

void ModelBackend::set_observer(ModelObserver observer) {
  std::lock_guard lock(observer_mutex_);
  observer_ = std::move(observer);
}

void ModelBackend::fail_next(std::string operation, std::string error) {
  failures_.emplace(std::move(operation), std::move(error));
}

// Each injected failure is used once: injecting "tray" twice makes two create_tray calls fail and
// lets the third succeed. Names must match exactly, and one that is not asked for stays in the
// map.
Result<> ModelBackend::take_failure(std::string_view operation) {
  const auto found = failures_.find(std::string(operation));
  if (found == failures_.end()) return {};
  std::string error = std::move(found->second);
  failures_.erase(found);
  return std::unexpected(std::move(error));
}

std::shared_ptr<ModelWindow> ModelBackend::model_window(std::string_view label) const {
  for (const auto& window : windows_) {
    if (window->label() == label) return window;
  }
  return nullptr;
}

// Returns a copy of the list, so a caller can destroy windows while walking it.
std::vector<std::shared_ptr<ModelWindow>> ModelBackend::model_windows() const { return windows_; }

// Builds a fresh snapshot of one area. An unknown name gives null, which differs from the empty
// object or array of a known area with no entries.
Json ModelBackend::inspect(std::string_view what) const {
  if (what == "windows") {
    Json out = Json::object();
    for (const auto& window : windows_) {
      const auto& s = window->state();
      out[window->label()] = {
          {"visible", s.visible},         {"minimized", s.minimized},         {"maximized", s.maximized},
          {"fullscreen", s.fullscreen},   {"focused", s.focused},             {"always_on_top", s.always_on_top},
          {"skip_taskbar", s.skip_taskbar}, {"shadow", s.shadow},             {"size", size_json(s.size)},
          {"position", {{"x", s.position.x}, {"y", s.position.y}}},           {"scale_factor", s.scale_factor},
          {"url", window->model_webview()->url()},               {"zoom", window->model_webview()->zoom()},
          {"effects", s.effects},         {"min_size", size_json(s.min_size)}, {"max_size", size_json(s.max_size)},
      };
    }
    return out;
  }
  if (what == "scripts") {
    Json out = Json::object();
    for (const auto& window : windows_) out[window->label()] = window->model_webview()->scripts();
    return out;
  }
  if (what == "settings") {
    Json out = Json::object();
    for (const auto& window : windows_) {
      const auto s = window->model_webview()->settings();
      out[window->label()] = {{"default_context_menus", s.default_context_menus},
                              {"default_script_dialogs", s.default_script_dialogs},
                              {"zoom_control", s.zoom_control},
                              {"status_bar", s.status_bar}};
    }
    return out;
  }
  if (what == "tray") {
    // Trays have no label to serve as a key, so they are listed in the order of creation.
    Json out = Json::array();
    for (const auto& tray : trays_) {
      const auto& d = tray->declaration();
      Json items = Json::array();
      for (const auto& item : d.menu.items) {
        items.push_back({{"id", item.id}, {"label", item.label}, {"enabled", item.enabled},
                         {"accelerator", item.accelerator ? Json(*item.accelerator) : Json(nullptr)}});
      }
      Json sizes = Json::array();
      for (const auto& size : d.icon_sizes) sizes.push_back({{"width", size.width}, {"height", size.height}});
      out.push_back({{"icon", {{"width", d.icon.width}, {"height", d.icon.height}}},
                     {"icon_sizes", sizes},
                     {"menu", items},
                     {"tooltip", d.tooltip ? Json(*d.tooltip) : Json(nullptr)}});
    }
    return out;
  }
  if (what == "cookies") {
    Json out = Json::array();
    for (const auto& c : cookies_) {
      out.push_back({{"name", c.name}, {"value", c.value}, {"domain", c.domain}, {"path", c.path}});
    }
    return out;
  }
  if (what == "events") {
    Json out = Json::array();
    for (const auto& event : event_log_) out.push_back({{"event", event.name}, {"payload", event.payload}, {"to", event.target}});
    return out;
  }
  return nullptr;
}

}  // namespace melvra::fw::model
