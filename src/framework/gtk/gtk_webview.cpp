/*
 * Wraps one WebKitGTK view for a window of the app and turns its signals into decisions: the host
 * judges navigations, media access depends on the page's address, and menus and dialogs follow
 * `settings_`. Scripts given to `eval` wait in `pending_` until the first page has committed or
 * failed, then run in order. Asynchronous calls share `cancellable_` and keep their state on the
 * heap instead of in the object, so their callbacks may arrive after the view is gone. `teardown`
 * disconnects the signals, cancels those calls and answers the scripts still waiting.
 */
#include "framework/gtk/gtk_webview.h"

#include <memory>

#include "core/log.h"
#include "core/url/url.h"
#include "framework/api/errors.h"
#include "framework/gtk/gobject_ref.h"

namespace melvra::fw::gtk {

GtkWebviewImpl::GtkWebviewImpl(GtkBackend::Impl& backend, const WindowDeclaration& declaration)
    : backend_(backend), label_(declaration.label), initial_url_(page_url(declaration.url)), ipc_(declaration.ipc) {
  // A copy, so that the window's own arguments change nothing for other windows. They can add
  // autoplay but not take it away, while a hardware acceleration choice replaces the process's:
  // with acceleration on for the process and off for the window, this view gets off.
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
    // Injected at document start, so the API is there before the page's own scripts run. The
    // content manager keeps its own reference to the script, so ours is dropped right after.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, declaration.javascript_disabled ? FALSE : TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Only makes the capture API available to pages; whether a page gets a device is decided in
  // `on_permission`.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mock_capture_devices(settings, backend.options.mock_capture_devices ? TRUE : FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, switches.autoplay_without_gesture ? FALSE : TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without an answer WebKit's own default policy stays in place.
  if (const auto acceleration = hardware_acceleration_for(switches.hardware_acceleration, backend.gpu)) {
    webkit_settings_set_hardware_acceleration_policy(
        settings, *acceleration ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The app's pages never go back to a page they left: a page kept alive
  // for that is memory held for nothing.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  // `play()` without a gesture is refused unless the view is built with an
  // autoplay policy that allows it; the setting above alone is not enough.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", switches.autoplay_without_gesture ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND,
      nullptr);

  // An incognito window gets an ephemeral view, which keeps its website data in memory only. The
  // view takes its own references to the objects passed in, so ours are released below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.context, "user-content-manager",
                                       content, "settings", settings, "website-policies", policies, "is-ephemeral",
                                       declaration.incognito ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_object_unref(policies);
  // A new widget has a floating reference that the first container would take over. Sinking it
  // makes this object an owner, and the view stays valid until `teardown` whatever happens to its
  // container.
  g_object_ref_sink(view_);
  // One cancellable for the scripts and cookie calls of this view, so that `teardown` can end them
  // together.
  cancellable_ = g_cancellable_new();

  if (declaration.transparent) {
    const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  // The handlers get a raw pointer to this object, which `teardown` uses to find and disconnect
  // them. They are connected before the load below, so the first page passes through the
  // navigation check and its commit is seen.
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
  // Comes first, so that nothing below can call back into an object that is half taken down.
  g_signal_handlers_disconnect_by_data(view_, this);
  // Cancelled calls still report, with an error, to their callbacks, which do not use this object.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  cancellable_ = nullptr;
  // The list is moved out before the callbacks run: one that calls `eval` would otherwise add to
  // the list being walked.
  auto pending = std::move(pending_);
  for (auto& [script, done] : pending) {
    if (done) done(fail(kWebviewClosed));
  }
  // Channels are reported closed only while there is a host that can still hear of it.
  if (backend_.host != nullptr && !backend_.ended) {
    for (const auto id : channels_) backend_.host->on_channel_closed(id);
  }
  channels_.clear();
  g_object_unref(view_);
  view_ = nullptr;
}

// Before WebKit has an address of its own to report, the page the window was declared with counts
// as the current one. After `teardown` the result is empty.
std::string GtkWebviewImpl::url() const {
  if (view_ == nullptr) return {};
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr ? std::string(uri) : initial_url_;
}

Result<> GtkWebviewImpl::navigate(const std::string& url) {
  // The load goes through the navigation policy like any other.
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

// Taken from the view's own data manager, so an incognito window sees its own cookies and not
// those of the others. The pointer is borrowed: whoever needs it for longer must take a reference,
// as `delete_cookies` does.
WebKitCookieManager* GtkWebviewImpl::cookie_manager() const {
  return webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(view_));
}

namespace {

// Copies the strings, because the soup cookie is freed with WebKit's list. A missing domain
// becomes empty and a missing path becomes `/`.
Cookie cookie_of(SoupCookie* cookie) {
  const char* domain = soup_cookie_get_domain(cookie);
  const char* path = soup_cookie_get_path(cookie);
  return {.name = soup_cookie_get_name(cookie),
          .value = soup_cookie_get_value(cookie),
          .domain = domain != nullptr ? domain : "",
          .path = path != nullptr ? path : "/"};
}

// Every cookie of the session, handed to `take` as WebKit's list (freed
// after `take` returns), or the engine's error.
void read_all_cookies(WebKitCookieManager* manager, GCancellable* cancellable,
                      std::function<void(Result<GList*>)> take) {
  // A C callback carries just one pointer, so `take` is moved to the heap and passed as the data.
  // The `unique_ptr` in the callback frees it on the error path as well.
  webkit_cookie_manager_get_all_cookies(
      manager, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<GList*>)>> finish(
            static_cast<std::function<void(Result<GList*>)>*>(data));
        GError* error = nullptr;
        GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        if (error != nullptr) {
          (*finish)(std::unexpected(std::string(error->message)));
          g_error_free(error);
          return;
        }
        (*finish)(list);
        // Frees the cookies together with the list, so `take` has to copy what it wants to keep.
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
      },
      new std::function<void(Result<GList*>)>(std::move(take)));
}

}  // namespace

// `done` is called once, with the cookies or with the error. The lambda does not hold this object,
// so an answer after `teardown` does no harm to it.
void GtkWebviewImpl::cookies(CookiesDone done) {
  read_all_cookies(cookie_manager(), cancellable_, [done = std::move(done)](Result<GList*> list) {
    if (!list) return done(std::unexpected(std::move(list.error())));
    std::vector<Cookie> out;
    for (GList* item = *list; item != nullptr; item = item->next) out.push_back(cookie_of(static_cast<SoupCookie*>(item->data)));
    done(std::move(out));
  });
}

// Reads all cookies first and deletes those whose name matches. Domain and path are not compared,
// so one name can remove several cookies.
void GtkWebviewImpl::delete_cookies(const std::string& name, std::function<void(Result<>)> done) {
  // The deletions start after the web view may have gone: they hold their
  // own references.
  auto manager = std::make_shared<Ref<WebKitCookieManager>>(WEBKIT_COOKIE_MANAGER(g_object_ref(cookie_manager())));
  auto cancellable = std::make_shared<Ref<GCancellable>>(G_CANCELLABLE(g_object_ref(cancellable_)));
  read_all_cookies(manager->get(), cancellable->get(), [manager, cancellable, name, done = std::move(done)](Result<GList*> list) {
    if (!list) return done(std::unexpected(std::move(list.error())));
    // One deletion per matching cookie; `done` hears the first failure, or
    // success once the last one has finished.
    struct Pending {
      // Counts the deletions under way plus one for the loop itself. With two matches it rises
      // from 1 to 3; the end of the loop makes it 2, and the two answers bring it to 0, when
      // `done` is called. With no match it goes from 1 to 0 at once and reports success.
      std::size_t left = 1;  // until every deletion has started
      Result<> outcome;
      std::function<void(Result<>)> done;
      void finish_one() {
        if (--left == 0) done(std::move(outcome));
      }
    };
    // Shared by the callbacks as a raw pointer. Whoever brings the count to zero deletes it, be it
    // the last callback or the loop.
    auto* pending = new Pending{.done = done};
    for (GList* item = *list; item != nullptr; item = item->next) {
      auto* cookie = static_cast<SoupCookie*>(item->data);
      // An exact comparison, with upper and lower case kept apart.
      if (name != soup_cookie_get_name(cookie)) continue;
      ++pending->left;
      webkit_cookie_manager_delete_cookie(
          manager->get(), cookie, cancellable->get(),
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<Pending*>(data);
            GError* error = nullptr;
            if (!webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
              // Only the first failure is kept. The other deletions still run to their end.
              if (state->outcome) state->outcome = std::unexpected(std::string(error != nullptr ? error->message : "cookie not deleted"));
            }
            if (error != nullptr) g_error_free(error);
            // Read before `finish_one`, which changes the count. The state is deleted only
            // afterwards, since `done` is a member of it and runs inside that call.
            const bool last = state->left == 1;
            state->finish_one();
            if (last) delete state;
          },
          pending);
    }
    // True when nothing matched or each deletion has already answered; otherwise the last callback
    // does the reporting and the deleting.
    const bool last = pending->left == 1;
    pending->finish_one();
    if (last) delete pending;
  });
}

bool GtkWebviewImpl::is_app_page() const { return view_ != nullptr && is_app_url(url()); }

// Success here only means the script was accepted. How it went is told to `done`, if one is given.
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

// An empty `done` travels as a null pointer, and the callback then tells nobody. Otherwise the
// heap copy is freed once it has been called.
void GtkWebviewImpl::run_script(const std::string& script, std::function<void(Result<>)> done) {
  auto* callback = done ? new std::function<void(Result<>)>(std::move(done)) : nullptr;
  // The first null selects the default script world, the one the page's own scripts run in; the
  // second gives the script no source address. The explicit length lets the text be passed without
  // relying on its terminator.
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<>)>> finish(static_cast<std::function<void(Result<>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // The script's value is not handed on, so it is released at once.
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

// Called after `committed_` is set, so a script given meanwhile runs directly instead of joining
// the queue. The list is moved out first, which makes each waiting script run once, in the order
// given.
void GtkWebviewImpl::flush_pending() {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [script, done] : pending) run_script(script, std::move(done));
}

// A factor of 1.0 is the normal size, and 1.5 draws the page at 150 percent.
Result<> GtkWebviewImpl::set_zoom(double factor) {
  webkit_web_view_set_zoom_level(view_, factor);
  return {};
}

// `change` edits `settings_` in place. The context menu and dialog handlers read it at each event,
// so a change counts from the next one on without a reload.
Result<> GtkWebviewImpl::with_settings(std::function<void(WebviewSettings&)> change) {
  change(settings_);
  return {};
}


void GtkWebviewImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  // At the commit the new document has replaced the old one. The earlier stages still belong to
  // the old page, and the later ones change nothing here.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document: channels of the one before it can no longer be reached.
  if (self->backend_.host != nullptr) {
    for (const auto id : self->channels_) self->backend_.host->on_channel_closed(id);
  }
  // Emptied before the waiting scripts run, so that a channel opened from now on belongs to the
  // new document.
  self->channels_.clear();
  // Only the first commit releases the queue. The flag is set before the flush, as `eval` checks
  // it.
  if (!self->committed_) {
    self->committed_ = true;
    self->flush_pending();
  }
}

gboolean GtkWebviewImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  MELVRA_WARN(kLogTarget, log::tag::win, "web view {} failed to load {}: {}", self->label_,
              core::url::for_log(uri != nullptr ? uri : ""),
              error != nullptr ? error->message : "");
  // Scripts waiting for the first page would wait for ever otherwise.
  if (!self->committed_) {
    self->committed_ = true;
    self->flush_pending();
  }
  // FALSE leaves the rest to WebKit, which shows its own error page.
  return FALSE;
}

// TRUE tells WebKit the decision was made here; FALSE leaves it to the default handling, which
// lets an ordinary navigation go on.
gboolean GtkWebviewImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Pages never open windows of their own; the app builds its windows.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Decisions about responses are not judged here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // A navigation is refused only when there is a host and it says no. Without a host, or without
  // an address, it goes ahead.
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
  // A microphone request while the view shows an app page is granted. The same request on a remote
  // page is denied, and a location request is denied on both.
  const bool grant = media && is_app_url(url);
  // Media requests are recorded whether granted or not; other kinds leave no entry.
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
  // TRUE stops WebKit's menu from opening, so the menu appears only while the settings ask for the
  // default one.
  return static_cast<GtkWebviewImpl*>(data)->settings_.default_context_menus ? FALSE : TRUE;
}

gboolean GtkWebviewImpl::on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer data) {
  // Handled without showing anything: alert returns, confirm answers false.
  return static_cast<GtkWebviewImpl*>(data)->settings_.default_script_dialogs ? FALSE : TRUE;
}

// Null means no view is made for the new window, so a page's `window.open` gets nothing to work
// with. This holds even where `on_decide_policy` is not asked first.
GtkWidget* GtkWebviewImpl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace melvra::fw::gtk
