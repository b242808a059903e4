// A WebKitGTK web view as the engine's web view: the page's scripts and
// settings, its navigation and permission policy, and the channels its page
// holds. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/api/backend.h"
#include "framework/gtk/gtk_engine.h"

namespace melvra::fw::gtk {

// Presents one WebKitWebView through the engine's web view interface. The window puts view() into
// its widget tree, and the pointer doubles as state: closed() is true exactly while view_ is null.
// WebKit's signals for loads, policy, permissions and dialogs arrive at static handlers, which get
// the object back through their gpointer argument. Scripts in pending_ and ids in channels_ last
// no longer than the view, so teardown() ends them.
class GtkWebviewImpl final : public engine::WebviewImpl {
 public:
  GtkWebviewImpl(GtkBackend::Impl& backend, const WindowDeclaration& declaration);
  // GtkWindowImpl::destroy_widgets() calls teardown() before it destroys the widgets, so this call
  // can be the second one and must then find nothing left to do.
  ~GtkWebviewImpl() override { teardown(); }

  const std::string& label() const override { return label_; }
  // A window holds one web view, so a single label names both.
  const std::string& window_label() const override { return label_; }
  bool closed() const override { return view_ == nullptr; }
  Result<> eval(std::string script, std::function<void(Result<>)> done) override;
  Result<> set_zoom(double factor) override;
  std::string url() const override;
  Result<> navigate(const std::string& url) override;
  void cookies(CookiesDone done) override;
  void delete_cookies(const std::string& name, std::function<void(Result<>)> done) override;
  bool is_app_page() const override;
  Result<> with_settings(std::function<void(WebviewSettings&)> change) override;
  WebviewSettings settings() const override { return settings_; }

  WebKitWebView* view() const { return view_; }
  bool ipc() const { return ipc_; }
  void track_channel(std::uint64_t id) { channels_.insert(id); }
  // Erasing an id that is not in the set does nothing, so a channel may be untracked twice.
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
  WebKitCookieManager* cookie_manager() const;

  GtkBackend::Impl& backend_;
  std::string label_;
  std::string initial_url_;
  bool ipc_;
  WebKitWebView* view_ = nullptr;  // owned by the window's widget tree
  GCancellable* cancellable_ = nullptr;
  bool committed_ = false;
  // Each entry keeps a script together with the callback that takes its result.
  std::vector<std::pair<std::string, std::function<void(Result<>)>>> pending_;
  std::set<std::uint64_t> channels_;
  WebviewSettings settings_;
  Json media_decisions_ = Json::array();
};


}  // namespace melvra::fw::gtk
