/*
 * Forwards each call on a window or web-view handle to the engine's object on the main thread. The
 * path is the same nearly everywhere: member() packs a method with its arguments, carry_out()
 * checks there that the target still lives and then runs it, and the outcome returns to the caller
 * as a Result. Operations that answer later go through start_on_main(), which makes sure their
 * callback also hears of a failed start. Labels are read once at construction, so asking for them
 * needs no trip to the main thread.
 */
#include "framework/api/window.h"

#include <functional>

#include "framework/api/app_core.h"
#include "core/url/url.h"
#include "framework/api/errors.h"

namespace melvra::fw {

namespace {

// Why an engine's window or web view takes no more calls; empty while it does.
std::string_view gone(const engine::WindowImpl& window) { return window.destroyed() ? kWindowNotFound : ""; }
// Must stay in step with the overload for windows: carry_out() takes an empty text as leave to go
// on and any other text as the error to return.
std::string_view gone(const engine::WebviewImpl& webview) { return webview.closed() ? kWebviewClosed : ""; }

// What a handle returns for an engine operation that returns `T`.
template <typename T>
struct Outcome {
  using type = Result<T>;
};
// Keeps an engine method that already returns a Result from being wrapped twice: bool becomes
// Result<bool>, and Result<bool> stays Result<bool>.
template <typename T>
struct Outcome<Result<T>> {
  using type = Result<T>;
};

// Runs `operation` on the engine's window or web view on the main thread,
// once it is known to still be there.
template <typename Engine, typename Operation>
auto carry_out(const std::weak_ptr<AppCore>& app, const std::shared_ptr<Engine>& target, Operation operation) {
  using Out = typename Outcome<std::invoke_result_t<Operation, Engine&>>::type;
  // The lambda holds references to this call's locals, which works because the outcome is needed
  // here before the function can return. A job that could run after that would have to own its
  // captures.
  return run_on_main_of(app, [&]() -> Out {
    // Checked inside the main-thread job, not before it is handed over, since the window may go
    // away while the job waits for its turn.
    if (const std::string_view reason = gone(*target); !reason.empty()) return fail(reason);
    return operation(*target);
  });
}

// An operation that is a plain member of the engine's object, with its
// arguments.
template <typename Method, typename... Args>
auto member(Method method, Args... args) {
  // Arguments are copied or moved into the closure and moved out again when it runs, so each
  // closure is good for one call. A second call would pass moved-from strings and callbacks.
  return [method, args...](auto& target) mutable { return std::invoke(method, target, std::move(args)...); };
}

using V = engine::WebviewImpl;
using W = engine::WindowImpl;

// Starts an engine operation that answers `done` later. When the operation
// cannot start (the web view is gone, the loop has ended), `done` hears why
// at once.
template <typename Outcome, typename Start>
void start_on_main(const std::weak_ptr<AppCore>& app, const std::shared_ptr<V>& view,
                   std::function<void(Outcome)> done, Start start) {
  // The callback lives in shared storage so that both the job and the code after it can reach it.
  // Whoever finds it filled has the duty to answer.
  auto pending = std::make_shared<std::function<void(Outcome)>>(std::move(done));
  auto started = carry_out(app, view, [pending, &start](V& target) -> Result<> {
    // Exchange leaves the stored callback definitely empty, which a plain move of a std::function
    // does not promise. Below, empty means that the engine has taken over the answer.
    start(target, std::exchange(*pending, {}));
    return {};
  });
  // Reached with a filled callback when the job never ran or found the web view closed. The error
  // then goes to the callback on the calling thread, as these operations return nothing.
  if (!started && *pending) (*pending)(std::unexpected(std::move(started.error())));
}

}  // namespace

// ---------------------------------------------------------------- web view

Webview::Webview(std::weak_ptr<AppCore> app, std::shared_ptr<engine::WebviewImpl> engine)
    : app_(std::move(app)),
      engine_(std::move(engine)),
      label_(engine_->label()),
      window_label_(engine_->window_label()) {}

// The returned Result covers only the start. If the web view is closed, the error comes back here
// and `done` is dropped uncalled, unlike the cookie operations, which report through their
// callback.
Result<> Webview::eval(std::string script, std::function<void(Result<>)> done) {
  return carry_out(app_, engine_, member(&V::eval, std::move(script), std::move(done)));
}

Result<> Webview::set_zoom(double factor) {
  return carry_out(app_, engine_, [factor](V& view) -> Result<> {
    // Written as a negated comparison so that NaN is refused along with 0 and -1; `factor <= 0.0`
    // would let NaN through. A closed web view is reported before a bad factor.
    if (!(factor > 0.0)) return fail(kInvalidZoomFactor);
    return view.set_zoom(factor);
  });
}

Result<std::string> Webview::url() const { return carry_out(app_, engine_, member(&V::url)); }
Result<> Webview::navigate(std::string url) {
  // Parsed on the calling thread, before the trip to the main one, so a bad URL is reported as
  // such even when the web view is already closed.
  if (!core::url::parse(url)) return fail(kInvalidUrl);
  return carry_out(app_, engine_, [&url](V& view) { return view.navigate(url); });
}

void Webview::cookies(CookiesDone done) const {
  start_on_main(app_, engine_, std::move(done), [](V& view, CookiesDone answer) { view.cookies(std::move(answer)); });
}

void Webview::delete_cookies(std::string name, std::function<void(Result<>)> done) const {
  // `name` can be captured by reference because the start function runs, if at all, before
  // start_on_main() returns. Only the callback outlives this call.
  start_on_main(app_, engine_, std::move(done),
                [&name](V& view, std::function<void(Result<>)> answer) { view.delete_cookies(name, std::move(answer)); });
}

// A failure of any kind, such as a closed web view or an ended loop, counts as not being an app
// page.
bool Webview::is_app_page() const { return carry_out(app_, engine_, member(&V::is_app_page)).value_or(false); }
Result<WebviewSettings> Webview::settings() const { return carry_out(app_, engine_, member(&V::settings)); }

Result<> Webview::with_settings(std::function<void(WebviewSettings&)> change) {
  return carry_out(app_, engine_, member(&V::with_settings, std::move(change)));
}

// ---------------------------------------------------------------- window

Window::Window(std::weak_ptr<AppCore> app, std::shared_ptr<engine::WindowImpl> engine)
    : app_(std::move(app)), engine_(std::move(engine)), label_(engine_->label()) {
  // An engine window without a web view leaves webview_ null, so callers of webview() must be
  // ready for that.
  if (auto view = engine_->webview()) webview_ = std::make_shared<Webview>(app_, std::move(view));
}

Result<> Window::show() { return carry_out(app_, engine_, member(&W::show)); }
Result<> Window::hide() { return carry_out(app_, engine_, member(&W::hide)); }
Result<> Window::close() { return carry_out(app_, engine_, member(&W::close)); }
Result<> Window::destroy() { return carry_out(app_, engine_, member(&W::destroy)); }
Result<> Window::set_focus() { return carry_out(app_, engine_, member(&W::set_focus)); }
Result<> Window::minimize() { return carry_out(app_, engine_, member(&W::minimize)); }
Result<> Window::unminimize() { return carry_out(app_, engine_, member(&W::unminimize)); }
Result<> Window::maximize() { return carry_out(app_, engine_, member(&W::maximize)); }
Result<> Window::unmaximize() { return carry_out(app_, engine_, member(&W::unmaximize)); }
Result<> Window::toggle_maximize() { return carry_out(app_, engine_, member(&W::toggle_maximize)); }
Result<> Window::set_fullscreen(bool on) { return carry_out(app_, engine_, member(&W::set_fullscreen, on)); }
Result<> Window::set_always_on_top(bool on) { return carry_out(app_, engine_, member(&W::set_always_on_top, on)); }
Result<> Window::set_skip_taskbar(bool skip) { return carry_out(app_, engine_, member(&W::set_skip_taskbar, skip)); }
Result<> Window::set_shadow(bool on) { return carry_out(app_, engine_, member(&W::set_shadow, on)); }
Result<> Window::set_min_size(std::optional<Size> size) {
  return carry_out(app_, engine_, member(&W::set_min_size, size));
}
Result<> Window::set_position(Position position) {
  return carry_out(app_, engine_, member(&W::set_position, position));
}
Result<> Window::start_dragging() { return carry_out(app_, engine_, member(&W::start_dragging)); }
Result<> Window::set_effects(Json effects) {
  return carry_out(app_, engine_, member(&W::set_effects, std::move(effects)));
}

Result<> Window::set_size(Size size) {
  return carry_out(app_, engine_, [size](W& window) -> Result<> {
    // One zero side is enough to refuse: 800 by 0 fails and 1 by 1 passes. A destroyed window
    // gives its own error first, as carry_out() checks that before this runs.
    if (size.width == 0 || size.height == 0) return fail(kInvalidWindowSize);
    return window.set_size(size);
  });
}

// Queries make the same trip as commands, so two in a row from another thread are two separate
// jobs, and the window may change between them.
Result<bool> Window::is_visible() const { return carry_out(app_, engine_, member(&W::is_visible)); }
Result<bool> Window::is_minimized() const { return carry_out(app_, engine_, member(&W::is_minimized)); }
Result<bool> Window::is_maximized() const { return carry_out(app_, engine_, member(&W::is_maximized)); }
Result<bool> Window::is_fullscreen() const { return carry_out(app_, engine_, member(&W::is_fullscreen)); }
Result<bool> Window::is_focused() const { return carry_out(app_, engine_, member(&W::is_focused)); }
Result<Size> Window::inner_size() const { return carry_out(app_, engine_, member(&W::inner_size)); }
Result<Size> Window::outer_size() const { return carry_out(app_, engine_, member(&W::outer_size)); }
Result<Position> Window::inner_position() const { return carry_out(app_, engine_, member(&W::inner_position)); }
Result<Position> Window::outer_position() const { return carry_out(app_, engine_, member(&W::outer_position)); }
Result<double> Window::scale_factor() const { return carry_out(app_, engine_, member(&W::scale_factor)); }
Result<bool> Window::is_always_on_top() const { return carry_out(app_, engine_, member(&W::is_always_on_top)); }
Result<std::string> Window::title() const { return carry_out(app_, engine_, member(&W::title)); }
// Two layers to tell apart: an error means the window could not be asked, while a success holding
// no value means that there is no theme to report. The monitor queries below that return an
// optional work the same way.
Result<std::optional<Theme>> Window::theme() const { return carry_out(app_, engine_, member(&W::theme)); }
Result<Json> Window::effects() const { return carry_out(app_, engine_, member(&W::effects)); }
Result<std::optional<Monitor>> Window::current_monitor() const {
  return carry_out(app_, engine_, member(&W::current_monitor));
}
Result<std::optional<Monitor>> Window::primary_monitor() const {
  return carry_out(app_, engine_, member(&W::primary_monitor));
}
Result<std::vector<Monitor>> Window::available_monitors() const {
  return carry_out(app_, engine_, member(&W::available_monitors));
}
Result<Position> Window::cursor_position() const { return carry_out(app_, engine_, member(&W::cursor_position)); }

// Goes to the main thread directly instead of through carry_out(), so there is no check for a
// destroyed window. The outcome is discarded, and the caller does not learn whether the handler
// was added.
void Window::on_event(WindowEventHandler handler) {
  (void)run_on_main_of(app_, [&]() -> Result<> {
    engine_->on_event(std::move(handler));
    return {};
  });
}

}  // namespace melvra::fw
