#include "framework/gtk/gtk_backend.h"

#include "core/url/url.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "framework/api/errors.h"
#include "framework/gtk/page_glue.h"

namespace melvra::fw::gtk {

namespace {

constexpr std::string_view kLogTarget = "melvra_lib::framework::gtk";

// Owns one GObject reference.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* object) : object_(object) {}  // takes the reference
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  auto* copy = static_cast<guchar*>(g_memdup2(icon.rgba.data(), icon.rgba.size()));
  return gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
                                  [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
}

Headers read_headers(SoupMessageHeaders* headers) {
  Headers out;
  if (headers == nullptr) return out;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer data) {
        static_cast<Headers*>(data)->emplace_back(name, value);
      },
      &out);
  return out;
}

Bytes read_body(WebKitURISchemeRequest* request) {
  Bytes body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    GError* error = nullptr;
    const gssize got = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, &error);
    if (got <= 0) {
      if (error != nullptr) {
        MELVRA_WARN(kLogTarget, log::tag::win, "reading a request body failed: {}", error->message);
        g_error_free(error);
      }
      break;
    }
    body.insert(body.end(), chunk.begin(), chunk.begin() + got);
  }
  g_object_unref(stream);
  return body;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &value;
    }
  }
  return nullptr;
}

// Answers a scheme request. Once a custom header is set, WebKit takes the
// content type only from the header set, so it is added there by hand.
void finish_request(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  g_object_unref(stream);
  const int status = response.status >= 100 && response.status <= 599 ? response.status : 500;
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (const std::string* type = find_header(response.headers, "content-type")) {
    webkit_uri_scheme_response_set_content_type(answer, type->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
}

SchemeResponse text_response(int status, std::string_view type, std::string_view text, bool cors) {
  SchemeResponse response{status, {{"Content-Type", std::string(type)}}, Bytes(text.begin(), text.end())};
  if (cors) {
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    response.headers.emplace_back("Access-Control-Expose-Headers", "Content-Type, Content-Length");
  }
  return response;
}

SchemeResponse json_response(int status, const Json& value) {
  return text_response(status, "application/json", value.dump(-1, ' ', false, Json::error_handler_t::replace), true);
}

}  // namespace

class GtkWebviewImpl;
class GtkWindowImpl;
class GtkTrayImpl;

// What a registered scheme's handler is given: the back end, which may be
// gone by the time WebKit lets go of the scheme, and the scheme's name.
struct SchemeBinding {
  std::weak_ptr<GtkBackend::Impl> impl;
  std::string scheme;
};

struct GtkBackend::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options given) : options(std::move(given)) {}
  ~Impl();

  // ---- loop ----
  bool post(std::function<void()> job);
  static gboolean drain(gpointer self);
  int run_loop(std::function<void()> ready);
  void request_exit(int code);
  bool exit_requested() const { return exit_flag.load(); }

  // ---- engine ----
  void ensure_context();
  Result<std::shared_ptr<engine::WindowImpl>> create_window(const WindowDeclaration& declaration);
  void forget_window(GtkWindowImpl* window);
  GtkWebviewImpl* find_webview(WebKitWebView* view) const;
  GtkWebviewImpl* find_webview(std::string_view label) const;
  void release();

  // ---- schemes ----
  static void on_scheme(WebKitURISchemeRequest* request, gpointer binding);
  void serve_app(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);
  void serve_host_scheme(const std::string& scheme, WebKitURISchemeRequest* request);
  // Keeps a request until an answer comes from any thread.
  std::uint64_t hold(WebKitURISchemeRequest* request);
  void complete(std::uint64_t id, SchemeResponse response);
  std::function<void(SchemeResponse)> completer(std::uint64_t id);

  Options options;
  BrowserSwitches process_switches;
  EngineHost* host = nullptr;
  std::atomic<std::thread::id> main_thread{std::this_thread::get_id()};

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  guint drain_source = 0;
  bool ended = false;
  std::optional<int> exit_code;
  std::atomic<bool> exit_flag{false};

  WebKitWebContext* context = nullptr;
  std::vector<std::shared_ptr<GtkWindowImpl>> windows;
  std::vector<std::shared_ptr<GtkTrayImpl>> trays;
  std::map<std::uint64_t, WebKitURISchemeRequest*> pending;
  std::uint64_t next_request = 1;
  std::string tray_folder;
};

// ---------------------------------------------------------------- web view

class GtkWebviewImpl final : public engine::WebviewImpl {
 public:
  GtkWebviewImpl(GtkBackend::Impl& backend, const WindowDeclaration& declaration);
  ~GtkWebviewImpl() override { teardown(); }

  const std::string& label() const override { return label_; }
  const std::string& window_label() const override { return label_; }
  bool closed() const override { return view_ == nullptr; }
  Result<> eval(std::string script, std::function<void(Result<>)> done) override;
  Result<> set_zoom(double factor) override;
  std::string url() const override;
  bool is_app_page() const override;
  Result<> with_settings(std::function<void(WebviewSettings&)> change) override;
  WebviewSettings settings() const override { return settings_; }

  WebKitWebView* view() const { return view_; }
  bool ipc() const { return ipc_; }
  void track_channel(std::uint64_t id) { channels_.insert(id); }
  void untrack_channel(std::uint64_t id) { channels_.erase(id); }
  const Json& media_decisions() const { return media_decisions_; }
  // Ends the web view: pending scripts fail, channels close.
  void teardown();

 private:
  void run_script(const std::string& script, std::function<void(Result<>)> done);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  void flush_pending();

  GtkBackend::Impl& backend_;
  std::string label_;
  std::string initial_url_;
  bool ipc_;
  WebKitWebView* view_ = nullptr;  // owned by the window's widget tree
  GCancellable* cancellable_ = nullptr;
  bool committed_ = false;
  std::vector<std::pair<std::string, std::function<void(Result<>)>>> pending_;
  std::set<std::uint64_t> channels_;
  WebviewSettings settings_;
  Json media_decisions_ = Json::array();
};

GtkWebviewImpl::GtkWebviewImpl(GtkBackend::Impl& backend, const WindowDeclaration& declaration)
    : backend_(backend), label_(declaration.label), initial_url_(page_url(declaration.url)), ipc_(declaration.ipc) {
  BrowserSwitches switches = backend.process_switches;
  if (declaration.additional_browser_args) {
    const BrowserSwitches own = parse_browser_switches(*declaration.additional_browser_args);
    switches.autoplay_without_gesture = switches.autoplay_without_gesture || own.autoplay_without_gesture;
    if (own.hardware_acceleration) switches.hardware_acceleration = own.hardware_acceleration;
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (ipc_) {
    // Only the app's own top-level pages: a remote page or frame never sees
    // the API. The script checks the origin again itself.
    const char* allow[] = {"melvra-app://localhost/*", nullptr};
    const std::string source(page_api_script());
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, declaration.javascript_disabled ? FALSE : TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mock_capture_devices(settings, backend.options.mock_capture_devices ? TRUE : FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, switches.autoplay_without_gesture ? FALSE : TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (switches.hardware_acceleration) {
    webkit_settings_set_hardware_acceleration_policy(
        settings, *switches.hardware_acceleration ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                  : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // `play()` without a gesture is refused unless the view is built with an
  // autoplay policy that allows it; the setting above alone is not enough.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", switches.autoplay_without_gesture ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND,
      nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.context, "user-content-manager",
                                       content, "settings", settings, "website-policies", policies, "is-ephemeral",
                                       declaration.incognito ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_object_unref(policies);
  g_object_ref_sink(view_);
  cancellable_ = g_cancellable_new();

  if (declaration.transparent) {
    const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  webkit_web_view_load_uri(view_, initial_url_.c_str());
}

void GtkWebviewImpl::teardown() {
  if (view_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  cancellable_ = nullptr;
  auto pending = std::move(pending_);
  for (auto& [script, done] : pending) {
    if (done) done(fail(kWebviewClosed));
  }
  if (backend_.host != nullptr && !backend_.ended) {
    for (const auto id : channels_) backend_.host->on_channel_closed(id);
  }
  channels_.clear();
  g_object_unref(view_);
  view_ = nullptr;
}

std::string GtkWebviewImpl::url() const {
  if (view_ == nullptr) return {};
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr ? std::string(uri) : initial_url_;
}

bool GtkWebviewImpl::is_app_page() const { return view_ != nullptr && is_app_url(url()); }

Result<> GtkWebviewImpl::eval(std::string script, std::function<void(Result<>)> done) {
  // Before the first page commits there is no document to run in: a script
  // given now would be lost, so it waits.
  if (!committed_) {
    pending_.emplace_back(std::move(script), std::move(done));
    return {};
  }
  run_script(script, std::move(done));
  return {};
}

void GtkWebviewImpl::run_script(const std::string& script, std::function<void(Result<>)> done) {
  auto* callback = done ? new std::function<void(Result<>)>(std::move(done)) : nullptr;
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<>)>> finish(static_cast<std::function<void(Result<>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        Result<> outcome;
        // A script whose value cannot cross to the UI process (a promise, a
        // DOM node) still ran: only an exception counts as a failure.
        if (error != nullptr && !g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
          outcome = std::unexpected(std::string(error->message));
        }
        if (error != nullptr) g_error_free(error);
        if (finish) (*finish)(std::move(outcome));
      },
      callback);
}

void GtkWebviewImpl::flush_pending() {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [script, done] : pending) run_script(script, std::move(done));
}

Result<> GtkWebviewImpl::set_zoom(double factor) {
  webkit_web_view_set_zoom_level(view_, factor);
  return {};
}

Result<> GtkWebviewImpl::with_settings(std::function<void(WebviewSettings&)> change) {
  change(settings_);
  return {};
}


void GtkWebviewImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document: channels of the one before it can no longer be reached.
  if (self->backend_.host != nullptr) {
    for (const auto id : self->channels_) self->backend_.host->on_channel_closed(id);
  }
  self->channels_.clear();
  if (!self->committed_) {
    self->committed_ = true;
    self->flush_pending();
  }
}

gboolean GtkWebviewImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  MELVRA_WARN(kLogTarget, log::tag::win, "web view {} failed to load {}: {}", self->label_, uri != nullptr ? uri : "",
              error != nullptr ? error->message : "");
  // Scripts waiting for the first page would wait for ever otherwise.
  if (!self->committed_) {
    self->committed_ = true;
    self->flush_pending();
  }
  return FALSE;
}

gboolean GtkWebviewImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Pages never open windows of their own; the app builds its windows.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (self->backend_.host != nullptr && uri != nullptr && !self->backend_.host->on_navigation(self->label_, uri)) {
    MELVRA_INFO(kLogTarget, log::tag::win, "navigation of {} refused", self->label_);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean GtkWebviewImpl::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  const bool media = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
  // Camera and microphone only for the app's own pages; nothing else (location,
  // notifications, pointer lock...) for anyone.
  const std::string url = self->url();
  const bool grant = media && is_app_url(url);
  if (media) self->media_decisions_.push_back({{"url", url}, {"granted", grant}});
  if (grant) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean GtkWebviewImpl::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                         gpointer data) {
  return static_cast<GtkWebviewImpl*>(data)->settings_.default_context_menus ? FALSE : TRUE;
}

gboolean GtkWebviewImpl::on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer data) {
  // Handled without showing anything: alert returns, confirm answers false.
  return static_cast<GtkWebviewImpl*>(data)->settings_.default_script_dialogs ? FALSE : TRUE;
}

GtkWidget* GtkWebviewImpl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---------------------------------------------------------------- window

class GtkWindowImpl final : public engine::WindowImpl {
 public:
  GtkWindowImpl(GtkBackend::Impl& backend, const WindowDeclaration& declaration);
  ~GtkWindowImpl() override { teardown(); }

  const std::string& label() const override { return label_; }
  bool destroyed() const override { return window_ == nullptr; }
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
  Result<bool> is_always_on_top() const override { return always_on_top_; }
  Result<std::string> title() const override;
  Result<std::optional<Theme>> theme() const override;
  Result<> set_effects(Json effects) override;
  Result<Json> effects() const override { return effects_; }
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<std::optional<Monitor>> primary_monitor() const override;
  Result<std::vector<Monitor>> available_monitors() const override;
  Result<Position> cursor_position() const override;
  void on_event(WindowEventHandler handler) override { handlers_.push_back(std::move(handler)); }
  std::shared_ptr<engine::WebviewImpl> webview() const override { return webview_; }

  std::shared_ptr<GtkWebviewImpl> gtk_webview() const { return webview_; }
  GtkWidget* widget() const { return window_; }
  Json inspect() const;
  // Destroys the widgets without events, when the app ends.
  void teardown();

 private:
  void fire(WindowEvent::Kind kind);
  void apply_min_size();
  // GTK's units times the window's scale factor.
  Size physical_size(int width, int height) const {
    const int scale = window_ != nullptr ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1;
    return Size{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  }
  Position physical_position(int x, int y) const {
    const int scale = window_ != nullptr ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1;
    return Position{x * scale, y * scale};
  }
  // A window that cannot be resized takes its size from its content's
  // request, not from the default size, so the web view asks for it.
  void fix_size(Size size) {
    if (!resizable_ && webview_) {
      gtk_widget_set_size_request(GTK_WIDGET(webview_->view()), static_cast<int>(size.width),
                                  static_cast<int>(size.height));
    }
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  void take_file_drops();
  Position drag_position(int x, int y) const;
  bool takes_drag(GtkWidget* widget, GdkDragContext* context) const;
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self);
  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                           guint info, guint time, gpointer self);
  static gboolean on_drag_left(gpointer self);

  // A drag of files from outside, taken from the web view. GTK sends
  // "leave" just before "drop", so a leave is reported only when no drop
  // follows in the same turn of the loop.
  struct FileDrag {
    bool asked = false;     // the paths were asked for on the first motion
    bool entered = false;   // the paths arrived and "enter" was reported
    bool dropping = false;  // dropped: the paths were asked for again
    bool leave_pending = false;
    Position position;
  };
  guint leave_source_ = 0;
  FileDrag drag_;

  GtkBackend::Impl& backend_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<GtkWebviewImpl> webview_;
  std::vector<WindowEventHandler> handlers_;
  std::optional<Size> min_size_;
  bool always_on_top_ = false;
  std::optional<Theme> theme_;
  Json effects_ = nullptr;
  bool resizable_ = true;
  bool shadow_ = true;
  bool minimized_ = false;
  bool fullscreen_ = false;
  bool focused_ = false;
  Size last_size_;
  Position last_position_;
  int last_scale_ = 1;
};

GtkWindowImpl::GtkWindowImpl(GtkBackend::Impl& backend, const WindowDeclaration& declaration)
    : backend_(backend), label_(declaration.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_widget_set_name(window_, label_.c_str());
  gtk_window_set_title(window, declaration.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(declaration.size.width), static_cast<int>(declaration.size.height));
  gtk_window_set_resizable(window, declaration.resizable ? TRUE : FALSE);
  resizable_ = declaration.resizable;
  gtk_window_set_deletable(window, declaration.closable ? TRUE : FALSE);
  gtk_window_set_decorated(window, declaration.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(window, declaration.always_on_top ? TRUE : FALSE);
  gtk_window_set_keep_below(window, declaration.always_on_bottom ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, declaration.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window, declaration.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, declaration.focus ? TRUE : FALSE);
  gtk_window_set_accept_focus(window, declaration.focusable ? TRUE : FALSE);
  if (declaration.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (declaration.visible_on_all_workspaces) gtk_window_stick(window);
  always_on_top_ = declaration.always_on_top;
  theme_ = declaration.theme;
  shadow_ = declaration.shadow;
  last_size_ = declaration.size;
  min_size_ = declaration.min_size;
  apply_min_size();
  if (declaration.transparent) {
    // Only what the page paints shows; without a compositor the visual is
    // still ARGB, the desktop behind just does not shine through.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  if (backend.host != nullptr) {
    if (const Icon* icon = backend.host->app_handle().default_window_icon()) {
      if (GdkPixbuf* pixbuf = pixbuf_of(*icon)) {
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
      }
    }
  }
  webview_ = std::make_shared<GtkWebviewImpl>(backend, declaration);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_->view()));
  gtk_widget_show(GTK_WIDGET(webview_->view()));
  fix_size(declaration.size);

  gtk_widget_add_events(window_, GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  if (declaration.drag_drop_enabled) take_file_drops();

  if (declaration.maximized) gtk_window_maximize(window);
  if (declaration.fullscreen) gtk_window_fullscreen(window);
  last_scale_ = gtk_widget_get_scale_factor(window_);
  if (declaration.visible) gtk_widget_show(window_);
}

void GtkWindowImpl::teardown() {
  if (window_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  if (leave_source_ != 0) g_source_remove(leave_source_);
  leave_source_ = 0;
  if (webview_ && webview_->view() != nullptr) g_signal_handlers_disconnect_by_data(webview_->view(), this);
  if (webview_) webview_->teardown();
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  window_ = nullptr;
}

void GtkWindowImpl::fire(WindowEvent::Kind kind) {
  const WindowEvent event{std::move(kind)};
  const auto handlers = handlers_;  // a handler may add another
  for (const auto& handler : handlers) handler(event);
}

void GtkWindowImpl::apply_min_size() {
  if (window_ == nullptr) return;
  if (min_size_) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(min_size_->width);
    geometry.min_height = static_cast<int>(min_size_->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  } else {
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, nullptr, static_cast<GdkWindowHints>(0));
  }
}

Result<> GtkWindowImpl::show() {
  gtk_widget_show(window_);
  return {};
}

Result<> GtkWindowImpl::hide() {
  gtk_widget_hide(window_);
  return {};
}

Result<> GtkWindowImpl::close() {
  WindowEvent::CloseRequested request;
  const auto prevent = request.prevent;
  fire(request);
  if (*prevent || window_ == nullptr) return {};
  return destroy();
}

Result<> GtkWindowImpl::destroy() {
  // Held here: the back end's list drops its reference on the way.
  std::shared_ptr<GtkWindowImpl> keep;
  for (const auto& window : backend_.windows) {
    if (window.get() == this) keep = window;
  }
  teardown();
  fire(WindowEvent::Destroyed{});
  backend_.forget_window(this);
  return {};
}

Result<> GtkWindowImpl::set_focus() {
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

Result<> GtkWindowImpl::minimize() {
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}

Result<> GtkWindowImpl::unminimize() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

Result<> GtkWindowImpl::maximize() {
  gtk_window_maximize(GTK_WINDOW(window_));
  return {};
}

Result<> GtkWindowImpl::unmaximize() {
  gtk_window_unmaximize(GTK_WINDOW(window_));
  return {};
}

Result<> GtkWindowImpl::toggle_maximize() {
  return gtk_window_is_maximized(GTK_WINDOW(window_)) ? unmaximize() : maximize();
}

Result<> GtkWindowImpl::set_fullscreen(bool on) {
  if (on) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
  return {};
}

Result<> GtkWindowImpl::set_always_on_top(bool on) {
  gtk_window_set_keep_above(GTK_WINDOW(window_), on ? TRUE : FALSE);
  always_on_top_ = on;
  return {};
}

Result<> GtkWindowImpl::set_skip_taskbar(bool skip) {
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip ? TRUE : FALSE);
  return {};
}

Result<> GtkWindowImpl::set_shadow(bool on) {
  // On X11 the shadow of an undecorated window belongs to the compositor;
  // the setting is kept for queries.
  shadow_ = on;
  return {};
}

Result<> GtkWindowImpl::set_size(Size size) {
  // Sizes and positions through this interface are physical pixels; GTK
  // counts in its own units, one per scale step.
  const auto scale = static_cast<std::uint32_t>(std::max(1, gtk_widget_get_scale_factor(window_)));
  const Size units{std::max<std::uint32_t>(1, size.width / scale), std::max<std::uint32_t>(1, size.height / scale)};
  fix_size(units);
  gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(units.width), static_cast<int>(units.height));
  return {};
}

Result<> GtkWindowImpl::set_min_size(std::optional<Size> size) {
  min_size_ = size;
  apply_min_size();
  return {};
}

Result<> GtkWindowImpl::set_position(Position position) {
  const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
  gtk_window_move(GTK_WINDOW(window_), position.x / scale, position.y / scale);
  return {};
}

Result<> GtkWindowImpl::start_dragging() {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::unexpected(std::string("no pointer to drag with"));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

Result<bool> GtkWindowImpl::is_visible() const {
  return gtk_widget_get_visible(window_) != FALSE;
}
Result<bool> GtkWindowImpl::is_minimized() const { return minimized_; }
Result<bool> GtkWindowImpl::is_maximized() const {
  return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE;
}
Result<bool> GtkWindowImpl::is_fullscreen() const { return fullscreen_; }
Result<bool> GtkWindowImpl::is_focused() const {
  return focused_ || gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
}

Result<Size> GtkWindowImpl::inner_size() const {
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return physical_size(width, height);
}

Result<Size> GtkWindowImpl::outer_size() const {
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return physical_size(frame.width, frame.height);
  }
  return inner_size();
}

Result<Position> GtkWindowImpl::inner_position() const {
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    return physical_position(x, y);
  }
  return outer_position();
}

Result<Position> GtkWindowImpl::outer_position() const {
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return physical_position(x, y);
}

Result<double> GtkWindowImpl::scale_factor() const {
  return static_cast<double>(gtk_widget_get_scale_factor(window_));
}

Result<std::string> GtkWindowImpl::title() const {
  const char* title = gtk_window_get_title(GTK_WINDOW(window_));
  return std::string(title != nullptr ? title : "");
}

Result<std::optional<Theme>> GtkWindowImpl::theme() const {
  if (theme_) return theme_;
  GtkSettings* settings = gtk_widget_get_settings(window_);
  if (settings == nullptr) return std::optional<Theme>();
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme_name = name != nullptr ? name : "";
  g_free(name);
  for (auto& c : theme_name) c = static_cast<char>(g_ascii_tolower(c));
  // Dark variants of GTK themes are named "<Theme>-dark" by convention.
  const bool dark = prefer_dark != FALSE || theme_name.ends_with("-dark") || theme_name.ends_with(":dark");
  return std::optional<Theme>(dark ? Theme::dark : Theme::light);
}

Result<> GtkWindowImpl::set_effects(Json effects) {
  // GTK draws no material effects behind a window: the request is kept so
  // that the page reads back what it asked for.
  effects_ = std::move(effects);
  return {};
}

namespace {

Monitor monitor_of(GdkMonitor* monitor, int index) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  const char* model = gdk_monitor_get_model(monitor);
  Monitor out;
  out.name = model != nullptr && *model != '\0' ? std::string(model) : fmt::format("monitor-{}", index);
  out.size = Size{static_cast<std::uint32_t>(std::max(0, area.width * scale)),
                  static_cast<std::uint32_t>(std::max(0, area.height * scale))};
  out.position = Position{area.x * scale, area.y * scale};
  out.scale_factor = static_cast<double>(scale);
  return out;
}

int monitor_index(GdkDisplay* display, GdkMonitor* monitor) {
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  }
  return 0;
}

}  // namespace

Result<std::optional<Monitor>> GtkWindowImpl::current_monitor() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(monitor, monitor_index(display, monitor)));
}

Result<std::optional<Monitor>> GtkWindowImpl::primary_monitor() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(monitor, monitor_index(display, monitor)));
}

Result<std::vector<Monitor>> GtkWindowImpl::available_monitors() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  std::vector<Monitor> out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(monitor, i));
  }
  return out;
}

Result<Position> GtkWindowImpl::cursor_position() const {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::unexpected(std::string("no pointer on this display"));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
  return Position{x * scale, y * scale};
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The user's close asks the app first, exactly like `close()`.
  auto* self = static_cast<GtkWindowImpl*>(data);
  (void)self->close();
  return TRUE;
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(self->window_), &width, &height);
  const Size size = self->physical_size(width, height);
  const Position position = self->physical_position(event->x, event->y);
  if (size != self->last_size_) {
    self->last_size_ = size;
    self->fire(WindowEvent::Resized{size});
  }
  if (self->window_ != nullptr && position != self->last_position_) {
    self->last_position_ = position;
    self->fire(WindowEvent::Moved{position});
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  constexpr auto kWatched = static_cast<GdkWindowState>(GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED |
                                                       GDK_WINDOW_STATE_FULLSCREEN);
  self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if ((event->changed_mask & kWatched) != 0) self->fire(WindowEvent::StateChanged{});
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->focused_) {
    self->focused_ = true;
    self->fire(WindowEvent::Focused{true});
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->focused_) {
    self->focused_ = false;
    self->fire(WindowEvent::Focused{false});
  }
  return FALSE;
}

void GtkWindowImpl::on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const int scale = gtk_widget_get_scale_factor(self->window_);
  if (scale == self->last_scale_) return;
  self->last_scale_ = scale;
  self->fire(WindowEvent::ScaleChanged{static_cast<double>(scale), self->last_size_});
}

namespace {
GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }
}  // namespace

void GtkWindowImpl::take_file_drops() {
  // WebKit's own handlers run after these: a drag this window takes is
  // stopped here, any other drag (text or a link dragged inside the page)
  // still reaches the page as usual.
  GtkWidget* view = GTK_WIDGET(webview_->view());
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), this);
}

Position GtkWindowImpl::drag_position(int x, int y) const {
  const int scale = window_ != nullptr ? gtk_widget_get_scale_factor(window_) : 1;
  return {x * scale, y * scale};
}

bool GtkWindowImpl::takes_drag(GtkWidget* widget, GdkDragContext* context) const {
  if (gtk_drag_get_source_widget(context) == widget) return false;  // the page's own drag
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
  }
  return false;
}

gboolean GtkWindowImpl::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                       gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->takes_drag(widget, context)) return FALSE;
  self->drag_.leave_pending = false;
  self->drag_.position = self->drag_position(x, y);
  if (!self->drag_.asked) {
    self->drag_.asked = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else if (self->drag_.entered) {
    self->fire(WindowEvent::DragMoved{self->drag_.position});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean GtkWindowImpl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                     gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->takes_drag(widget, context)) return FALSE;
  self->drag_.leave_pending = false;
  self->drag_.dropping = true;
  self->drag_.position = self->drag_position(x, y);
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void GtkWindowImpl::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->drag_.asked) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (self->drag_.leave_pending) return;
  self->drag_.leave_pending = true;
  self->leave_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_drag_left, self, nullptr);
}

gboolean GtkWindowImpl::on_drag_left(gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  self->leave_source_ = 0;
  if (!self->drag_.leave_pending || self->drag_.dropping) return G_SOURCE_REMOVE;
  const bool entered = self->drag_.entered;
  self->drag_ = {};
  if (entered) self->fire(WindowEvent::DragLeft{});
  return G_SOURCE_REMOVE;
}

void GtkWindowImpl::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                 guint, guint time, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->drag_.asked || gtk_selection_data_get_target(selection) != uri_list_atom()) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // Only local files count; a link dragged in from a browser carries none.
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  if (!self->drag_.dropping) {
    if (!self->drag_.entered) {
      self->drag_.entered = true;
      self->fire(WindowEvent::DragEntered{std::move(paths), self->drag_.position});
    }
    return;
  }
  const bool taken = !paths.empty();
  const bool entered = self->drag_.entered;
  const Position position = self->drag_.position;
  self->drag_ = {};
  gtk_drag_finish(context, taken ? TRUE : FALSE, FALSE, time);
  if (taken) {
    self->fire(WindowEvent::FilesDropped{std::move(paths), position});
  } else if (entered) {
    self->fire(WindowEvent::DragLeft{});
  }
}

Json GtkWindowImpl::inspect() const {
  if (window_ == nullptr) return nullptr;
  GtkWindow* window = GTK_WINDOW(window_);
  const Size size = *inner_size();
  const Position position = *outer_position();
  GdkVisual* visual = gtk_widget_get_visual(window_);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
  Json min = nullptr;
  if (min_size_) min = {{"width", min_size_->width}, {"height", min_size_->height}};
  return {
      {"title", gtk_window_get_title(window) != nullptr ? gtk_window_get_title(window) : ""},
      {"visible", gtk_widget_get_visible(window_) != FALSE},
      {"size", {{"width", size.width}, {"height", size.height}}},
      {"min_size", min},
      {"position", {{"x", position.x}, {"y", position.y}}},
      {"decorated", gtk_window_get_decorated(window) != FALSE},
      {"resizable", gtk_window_get_resizable(window) != FALSE},
      {"rgba_visual", rgba != nullptr && visual == rgba},
      {"always_on_top", always_on_top_},
      {"skip_taskbar", gtk_window_get_skip_taskbar_hint(window) != FALSE},
      {"shadow", shadow_},
      {"url", webview_ ? webview_->url() : std::string()},
  };
}

// ---------------------------------------------------------------- tray

// The tray icon as an application indicator. The indicator protocol shows
// the menu on a click and reports only menu choices: clicks on the icon
// itself never reach `on_icon`.
class GtkTrayImpl final : public TrayIcon {
 public:
  GtkTrayImpl(GtkBackend::Impl& backend, TrayDeclaration declaration, std::string icon_path, std::string id)
      : backend_(backend), declaration_(std::move(declaration)), icon_path_(std::move(icon_path)) {
    indicator_ = app_indicator_new(id.c_str(), icon_path_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    (void)set_tooltip(declaration_.tooltip);
    (void)set_menu(declaration_.menu);
  }
  ~GtkTrayImpl() override { teardown(); }

  Result<> set_menu(Menu menu) override {
    if (indicator_ == nullptr) return std::unexpected(std::string("the tray icon was removed"));
    GtkWidget* widget = gtk_menu_new();
    items_.clear();
    for (const auto& item : menu.items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(entry, item.enabled ? TRUE : FALSE);
      g_object_set_data_full(G_OBJECT(entry), "melvra-item", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(on_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
      items_.emplace_back(item.id, entry);
    }
    gtk_widget_show_all(widget);
    app_indicator_set_menu(indicator_, GTK_MENU(widget));
    declaration_.menu = std::move(menu);
    return {};
  }

  Result<> set_tooltip(std::optional<std::string> tooltip) override {
    if (indicator_ == nullptr) return std::unexpected(std::string("the tray icon was removed"));
    app_indicator_set_title(indicator_, tooltip ? tooltip->c_str() : "");
    declaration_.tooltip = std::move(tooltip);
    return {};
  }

  Result<> activate(std::string_view id) {
    for (const auto& [item_id, widget] : items_) {
      if (item_id != id) continue;
      if (gtk_widget_get_sensitive(widget) == FALSE) return std::unexpected(std::string("the menu item is disabled"));
      gtk_menu_item_activate(GTK_MENU_ITEM(widget));
      return {};
    }
    return std::unexpected(fmt::format("no menu item `{}`", id));
  }

  Json inspect() const {
    Json items = Json::array();
    for (const auto& item : declaration_.menu.items) {
      items.push_back({{"id", item.id}, {"label", item.label}, {"enabled", item.enabled}});
    }
    return {{"icon", {{"width", declaration_.icon.width}, {"height", declaration_.icon.height}}},
            {"icon_file", icon_path_},
            {"tooltip", declaration_.tooltip ? Json(*declaration_.tooltip) : Json(nullptr)},
            {"title", indicator_ != nullptr && app_indicator_get_title(indicator_) != nullptr
                          ? Json(app_indicator_get_title(indicator_))
                          : Json(nullptr)},
            {"menu", items}};
  }

  void teardown() {
    if (indicator_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(indicator_, this);
    for (const auto& [id, widget] : items_) g_signal_handlers_disconnect_by_data(widget, this);
    items_.clear();
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
    if (!icon_path_.empty()) g_remove(icon_path_.c_str());
  }

 private:
  static void on_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkTrayImpl*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "melvra-item"));
    if (id == nullptr || !self->declaration_.on_menu || self->backend_.host == nullptr) return;
    self->declaration_.on_menu(self->backend_.host->app_handle(), id);
  }

  GtkBackend::Impl& backend_;
  TrayDeclaration declaration_;
  std::string icon_path_;
  AppIndicator* indicator_ = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items_;  // owned by the menu
};

// ---------------------------------------------------------------- back end: loop

GtkBackend::Impl::~Impl() {
  std::lock_guard lock(queue_mutex);
  if (drain_source != 0) g_source_remove(drain_source);
  drain_source = 0;
}

bool GtkBackend::Impl::post(std::function<void()> job) {
  std::lock_guard lock(queue_mutex);
  if (ended) return false;
  queue.push_back(std::move(job));
  // One idle source drains the whole queue, so jobs run in the order posted
  // (separate idle sources of one priority carry no such promise).
  if (drain_source == 0) drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  return true;
}

gboolean GtkBackend::Impl::drain(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(self->queue_mutex);
    jobs.swap(self->queue);
    self->drain_source = 0;
  }
  for (auto& job : jobs) {
    if (self->exit_requested()) break;
    job();
  }
  return G_SOURCE_REMOVE;
}

int GtkBackend::Impl::run_loop(std::function<void()> ready) {
  main_thread.store(std::this_thread::get_id());
  {
    std::lock_guard lock(queue_mutex);
    queue.push_front(std::move(ready));
    if (drain_source == 0) drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  }
  // Iterating by hand rather than with a GMainLoop: an exit asked for before
  // the loop started, or from another thread, is never lost.
  while (!exit_requested()) g_main_context_iteration(nullptr, TRUE);
  std::lock_guard lock(queue_mutex);
  ended = true;
  queue.clear();
  if (drain_source != 0) g_source_remove(drain_source);
  drain_source = 0;
  return exit_code.value_or(0);
}

void GtkBackend::Impl::request_exit(int code) {
  {
    std::lock_guard lock(queue_mutex);
    if (!exit_code) exit_code = code;
  }
  exit_flag.store(true);
  g_main_context_wakeup(nullptr);
}

// ---------------------------------------------------------------- back end: engine

void GtkBackend::Impl::ensure_context() {
  if (context != nullptr) return;
  WebKitWebsiteDataManager* data = nullptr;
  if (!options.data_directory.empty() || !options.cache_directory.empty()) {
    const std::string data_dir = options.data_directory.string();
    const std::string cache_dir = options.cache_directory.string();
    data = webkit_website_data_manager_new("base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
                                           "base-cache-directory", cache_dir.empty() ? nullptr : cache_dir.c_str(),
                                           nullptr);
  } else {
    data = webkit_website_data_manager_new(nullptr);
  }
  if (process_switches.proxy) {
    // As the Chromium switch does, loopback addresses go direct: the stream
    // server lives there.
    const char* ignore[] = {"localhost", "127.0.0.1", "::1", nullptr};
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(process_switches.proxy->c_str(), ignore);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  std::vector<std::string> schemes{std::string(kAppScheme), std::string(kIpcScheme), std::string(kAssetScheme)};
  if (host != nullptr) {
    for (auto& name : host->uri_schemes()) {
      if (std::ranges::find(schemes, name) == schemes.end()) schemes.push_back(std::move(name));
    }
  }
  for (const auto& scheme : schemes) {
    // Secure and CORS-enabled, never local: a local scheme breaks same-origin
    // module scripts, and a secure one makes the page a secure context.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(), &Impl::on_scheme, new SchemeBinding{weak_from_this(), scheme},
        [](gpointer binding) { delete static_cast<SchemeBinding*>(binding); });
  }
}

void GtkBackend::Impl::on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* binding = static_cast<const SchemeBinding*>(data);
  auto self = binding->impl.lock();
  if (!self || self->ended) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, std::string(kAppEnded).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  if (binding->scheme == kAppScheme) return self->serve_app(request);
  if (binding->scheme == kIpcScheme) return self->serve_ipc(request);
  if (binding->scheme == kAssetScheme) return self->serve_asset(request);
  self->serve_host_scheme(binding->scheme, request);
}

std::uint64_t GtkBackend::Impl::hold(WebKitURISchemeRequest* request) {
  const std::uint64_t id = next_request++;
  pending.emplace(id, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  return id;
}

void GtkBackend::Impl::complete(std::uint64_t id, SchemeResponse response) {
  const auto found = pending.find(id);
  if (found == pending.end()) return;
  WebKitURISchemeRequest* request = found->second;
  pending.erase(found);
  finish_request(request, response);
  g_object_unref(request);
}

std::function<void(SchemeResponse)> GtkBackend::Impl::completer(std::uint64_t id) {
  std::weak_ptr<Impl> weak = weak_from_this();
  return [weak, id](SchemeResponse response) {
    auto self = weak.lock();
    if (!self) return;
    if (self->main_thread.load() == std::this_thread::get_id()) {
      self->complete(id, std::move(response));
      return;
    }
    (void)self->post([weak, id, response = std::move(response)]() mutable {
      if (auto owner = weak.lock()) owner->complete(id, std::move(response));
    });
  };
}

void GtkBackend::Impl::serve_app(WebKitURISchemeRequest* request) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path != nullptr && *raw_path != '\0' ? raw_path : "/";
  std::optional<AppAsset> asset;
  if (options.assets) asset = options.assets(path);
  if (!asset) {
    finish_request(request, text_response(404, "text/plain", "not found", false));
    return;
  }
  SchemeResponse response{200, {{"Content-Type", asset->content_type}}, std::move(asset->bytes)};
  finish_request(request, response);
}

void GtkBackend::Impl::serve_asset(WebKitURISchemeRequest* request) {
  GtkWebviewImpl* view = find_webview(webkit_uri_scheme_request_get_web_view(request));
  if (view == nullptr || !view->is_app_page()) {
    finish_request(request, text_response(403, "text/plain", "Forbidden", false));
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  auto file = resolve_scoped_file(raw_path != nullptr ? raw_path : "", options.asset_scope);
  if (!file) {
    MELVRA_INFO(kLogTarget, log::tag::io, "asset request refused: {}", file.error());
    finish_request(request, text_response(404, "text/plain", "not found", true));
    return;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (g_file_get_contents(file->c_str(), &contents, &length, &error) == FALSE) {
    const std::string text = error != nullptr ? error->message : "unreadable";
    if (error != nullptr) g_error_free(error);
    finish_request(request, text_response(404, "text/plain", text, true));
    return;
  }
  SchemeResponse response = text_response(200, file_content_type(*file), {}, true);
  response.body.assign(reinterpret_cast<const std::uint8_t*>(contents), reinterpret_cast<const std::uint8_t*>(contents) + length);
  g_free(contents);
  finish_request(request, response);
}

void GtkBackend::Impl::serve_ipc(WebKitURISchemeRequest* request) {
  // The handler runs even when CORS would hide the answer from the page, so
  // who asks is checked before anything is done: one of our web views with
  // IPC, showing one of the app's pages, and the app's origin on the request.
  GtkWebviewImpl* view = find_webview(webkit_uri_scheme_request_get_web_view(request));
  const Headers headers = read_headers(webkit_uri_scheme_request_get_http_headers(request));
  const std::string* origin = find_header(headers, "origin");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (view == nullptr || !view->ipc() || !view->is_app_page() || origin == nullptr || *origin != kAppOrigin ||
      method == nullptr || std::string_view(method) != "POST") {
    MELVRA_WARN(kLogTarget, log::tag::win, "IPC request refused from {}",
                view != nullptr ? view->url() : std::string("an unknown web view"));
    finish_request(request, text_response(403, "text/plain", "Forbidden", false));
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw_path != nullptr ? raw_path : "";
  while (path.starts_with('/')) path.remove_prefix(1);
  Bytes body = read_body(request);

  if (path == "host/emit" || path == "host/close-channel") {
    const Json message = Json::parse(body.begin(), body.end(), nullptr, false);
    if (!message.is_object()) {
      finish_request(request, json_response(400, "invalid message"));
      return;
    }
    if (path == "host/emit") {
      if (!message.contains("event") || !message["event"].is_string()) {
        finish_request(request, json_response(400, "invalid event name"));
        return;
      }
      finish_request(request, json_response(200, nullptr));
      host->on_page_event(Event{message["event"].get<std::string>(), message.value("payload", Json()), "*"});
      return;
    }
    const Json& channel = message.contains("channel") ? message["channel"] : Json();
    if (channel.is_number_unsigned()) {
      view->untrack_channel(channel.get<std::uint64_t>());
      host->on_channel_closed(channel.get<std::uint64_t>());
    }
    finish_request(request, json_response(200, nullptr));
    return;
  }

  Invoke invoke;
  invoke.command = core::url::percent_decode(path);
  const std::string* type = find_header(headers, "content-type");
  if (type != nullptr && type->starts_with("application/octet-stream")) {
    invoke.body = std::move(body);
  } else if (body.empty()) {
    invoke.body = Json::object();
  } else {
    Json args = Json::parse(body.begin(), body.end(), nullptr, false);
    if (args.is_discarded()) {
      finish_request(request, json_response(400, fmt::format("invalid JSON arguments for {}", invoke.command)));
      return;
    }
    invoke.body = std::move(args);
  }
  invoke.window = view->window_label();
  invoke.webview = view->label();
  invoke.origin = Origin::app();
  auto respond = completer(hold(request));
  invoke.resolver = Resolver(
      [respond](Result<Json> result) {
        respond(result ? json_response(200, *result) : json_response(400, Json(result.error())));
      },
      [respond](std::string text) { respond(text_response(200, "application/json", text, true)); });
  host->on_invoke(std::move(invoke));
}

void GtkBackend::Impl::serve_host_scheme(const std::string& scheme, WebKitURISchemeRequest* request) {
  GtkWebviewImpl* view = find_webview(webkit_uri_scheme_request_get_web_view(request));
  SchemeRequest forwarded;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  forwarded.method = method != nullptr ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  forwarded.url = uri != nullptr ? uri : "";
  forwarded.headers = read_headers(webkit_uri_scheme_request_get_http_headers(request));
  forwarded.body = read_body(request);
  if (view != nullptr) {
    forwarded.webview = view->label();
    forwarded.origin = view->is_app_page() ? Origin::app() : Origin::remote(view->url());
  } else {
    const std::string* origin = find_header(forwarded.headers, "origin");
    forwarded.origin = Origin::remote(origin != nullptr ? *origin : std::string());
  }
  auto respond = completer(hold(request));
  host->on_scheme_request(scheme, std::move(forwarded), SchemeResponder(std::move(respond)));
}

Result<std::shared_ptr<engine::WindowImpl>> GtkBackend::Impl::create_window(const WindowDeclaration& declaration) {
  ensure_context();
  auto window = std::make_shared<GtkWindowImpl>(*this, declaration);
  windows.push_back(window);
  return std::shared_ptr<engine::WindowImpl>(window);
}

void GtkBackend::Impl::forget_window(GtkWindowImpl* window) {
  std::erase_if(windows, [&](const auto& entry) { return entry.get() == window; });
}

GtkWebviewImpl* GtkBackend::Impl::find_webview(WebKitWebView* view) const {
  if (view == nullptr) return nullptr;
  for (const auto& window : windows) {
    if (auto webview = window->gtk_webview(); webview && webview->view() == view) return webview.get();
  }
  return nullptr;
}

GtkWebviewImpl* GtkBackend::Impl::find_webview(std::string_view label) const {
  for (const auto& window : windows) {
    if (auto webview = window->gtk_webview(); webview && webview->label() == label) return webview.get();
  }
  return nullptr;
}

void GtkBackend::Impl::release() {
  {
    std::lock_guard lock(queue_mutex);
    ended = true;
    queue.clear();
  }
  for (auto& [id, request] : pending) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, std::string(kAppEnded).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
  }
  pending.clear();
  auto dropped = std::move(windows);
  windows.clear();
  for (auto& window : dropped) window->teardown();
  dropped.clear();
  auto dropped_trays = std::move(trays);
  trays.clear();
  for (auto& tray : dropped_trays) tray->teardown();
  if (!tray_folder.empty()) {
    g_rmdir(tray_folder.c_str());
    tray_folder.clear();
  }
  if (context != nullptr) g_object_unref(std::exchange(context, nullptr));
  // Let GTK finish the destruction it queued while the loop still can.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// ---------------------------------------------------------------- GtkBackend

Result<std::shared_ptr<GtkBackend>> GtkBackend::create(Options options) {
  static std::once_flag once;
  static bool initialised = false;
  std::call_once(once, [] { initialised = gtk_init_check(nullptr, nullptr) != FALSE; });
  if (!initialised) return std::unexpected(std::string("cannot open a display for GTK"));
  auto impl = std::make_shared<Impl>(std::move(options));
  impl->process_switches = parse_browser_switches(impl->options.browser_args);
  return std::shared_ptr<GtkBackend>(new GtkBackend(std::move(impl)));
}

GtkBackend::GtkBackend(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkBackend::~GtkBackend() {
  if (impl_->context != nullptr || !impl_->windows.empty() || !impl_->trays.empty()) impl_->release();
}

void GtkBackend::attach(EngineHost& host) { impl_->host = &host; }
int GtkBackend::run_loop(std::function<void()> ready) { return impl_->run_loop(std::move(ready)); }
bool GtkBackend::post(std::function<void()> job) { return impl_->post(std::move(job)); }
bool GtkBackend::is_main_thread() const { return impl_->main_thread.load() == std::this_thread::get_id(); }
void GtkBackend::request_exit(int code) { impl_->request_exit(code); }
void GtkBackend::release() { impl_->release(); }

Result<std::shared_ptr<engine::WindowImpl>> GtkBackend::create_window(const WindowDeclaration& declaration) {
  return impl_->create_window(declaration);
}

Result<MenuItem> GtkBackend::create_menu_item(MenuItem item) { return item; }

Result<Menu> GtkBackend::create_menu(std::vector<MenuItem> items) { return Menu{std::move(items)}; }

Result<std::shared_ptr<TrayIcon>> GtkBackend::create_tray(TrayDeclaration declaration) {
  GdkPixbuf* pixbuf = pixbuf_of(declaration.icon);
  if (pixbuf == nullptr) return std::unexpected(std::string("the tray icon is not a valid RGBA image"));
  // The indicator takes its icon by file name.
  if (impl_->tray_folder.empty()) {
    GError* error = nullptr;
    gchar* folder = g_dir_make_tmp("melvra-tray-XXXXXX", &error);
    if (folder == nullptr) {
      g_object_unref(pixbuf);
      const std::string text = error != nullptr ? error->message : "cannot create a folder";
      if (error != nullptr) g_error_free(error);
      return std::unexpected(text);
    }
    impl_->tray_folder = folder;
    g_free(folder);
  }
  const std::size_t index = impl_->trays.size();
  const std::string path = fmt::format("{}/icon-{}.png", impl_->tray_folder, index);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!saved) {
    const std::string text = error != nullptr ? error->message : "cannot write the icon";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  const std::string id = fmt::format("melvra-tray-{}-{}", static_cast<long>(getpid()), index);
  auto tray = std::make_shared<GtkTrayImpl>(*impl_, std::move(declaration), path, id);
  impl_->trays.push_back(tray);
  return std::shared_ptr<TrayIcon>(tray);
}

Result<> GtkBackend::deliver_event(const Event& event) {
  std::weak_ptr<Impl> weak = impl_;
  const bool queued = impl_->post([weak, event] {
    auto self = weak.lock();
    if (!self) return;
    const std::string script = event_script(event.name, event.payload);
    for (const auto& window : self->windows) {
      if (event.target != "*" && event.target != window->label()) continue;
      const auto view = window->gtk_webview();
      // Only app pages of windows with IPC: a remote page must never hear
      // the app's events.
      if (!view || !view->ipc() || !view->is_app_page()) continue;
      (void)view->eval(script, {});
    }
  });
  if (!queued) return fail(kLoopNotRunning);
  return {};
}

Result<> GtkBackend::deliver_channel_message(const std::string& webview, std::uint64_t id, ChannelMessage message) {
  std::weak_ptr<Impl> weak = impl_;
  const bool queued = impl_->post([weak, webview, id, message = std::move(message)] {
    auto self = weak.lock();
    if (!self) return;
    GtkWebviewImpl* view = self->find_webview(webview);
    if (view == nullptr || !view->ipc() || !view->is_app_page()) return;
    view->track_channel(id);
    (void)view->eval(channel_script(id, message), {});
  });
  if (!queued) return fail(kLoopNotRunning);
  return {};
}

Result<std::filesystem::path> GtkBackend::home_dir() const {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  const char* fallback = g_get_home_dir();
  if (fallback == nullptr || *fallback == '\0') return std::unexpected(std::string("HOME is not set"));
  return std::filesystem::path(fallback);
}

Result<> GtkBackend::relaunch(const std::vector<std::string>& args) {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  std::vector<gchar*> argv;
  argv.push_back(const_cast<gchar*>(executable.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<gchar*>(arg.c_str()));
  argv.push_back(nullptr);
  GError* spawn_error = nullptr;
  if (g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &spawn_error) == FALSE) {
    const std::string text = spawn_error != nullptr ? spawn_error->message : "cannot start the program";
    if (spawn_error != nullptr) g_error_free(spawn_error);
    return std::unexpected(text);
  }
  return {};
}

Json GtkBackend::inspect(std::string_view what) const {
  if (what == "windows") {
    Json out = Json::object();
    for (const auto& window : impl_->windows) out[window->label()] = window->inspect();
    return out;
  }
  if (what == "tray") {
    Json out = Json::array();
    for (const auto& tray : impl_->trays) out.push_back(tray->inspect());
    return out;
  }
  return nullptr;
}

Result<> GtkBackend::save_snapshot(std::string_view label, std::filesystem::path png,
                                   std::function<void(Result<>)> done) {
  GtkWebviewImpl* view = impl_->find_webview(label);
  if (view == nullptr) return fail(kWindowNotFound);
  struct Pending {
    std::filesystem::path png;
    std::function<void(Result<>)> done;
  };
  webkit_web_view_get_snapshot(
      view->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        Result<> outcome;
        if (surface == nullptr) {
          outcome = std::unexpected(std::string(error != nullptr ? error->message : "no snapshot"));
          if (error != nullptr) g_error_free(error);
        } else {
          if (cairo_surface_write_to_png(surface, pending->png.c_str()) != CAIRO_STATUS_SUCCESS) {
            outcome = std::unexpected(std::string("cannot write the PNG file"));
          }
          cairo_surface_destroy(surface);
        }
        if (pending->done) pending->done(std::move(outcome));
      },
      new Pending{std::move(png), std::move(done)});
  return {};
}

Result<> GtkBackend::activate_tray_item(std::size_t tray, std::string_view item_id) {
  if (tray >= impl_->trays.size()) return std::unexpected(std::string("no such tray icon"));
  return impl_->trays[tray]->activate(item_id);
}

Json GtkBackend::media_decisions(std::string_view window) const {
  GtkWebviewImpl* view = impl_->find_webview(window);
  return view != nullptr ? view->media_decisions() : Json(nullptr);
}

}  // namespace melvra::fw::gtk
