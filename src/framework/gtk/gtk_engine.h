// Inside the GTK back end: the state that its windows, web views, tray icons,
// loop and scheme servers share. Each of those has a file of its own
// (gtk_webview, gtk_window, gtk_tray, gtk_loop, gtk_schemes); gtk_backend.cpp
// puts them together behind `GtkBackend`. Main thread only, except where
// a member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/gtk/gobject_ref.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/page_glue.h"

namespace melvra::fw::gtk {

inline constexpr std::string_view kLogTarget = "melvra_lib::framework::gtk";

// The icon as a pixbuf; none when its pixels do not match its size.
Ref<GdkPixbuf> pixbuf_of(const Icon& icon);

// The message of a GLib error, which is freed, or `fallback` when there is
// none.
std::string error_text(GError* error, std::string_view fallback);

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

  // ---- loop (gtk_loop.cpp) ----
  bool post(std::function<void()> job);
  static gboolean drain(gpointer self);
  int run_loop(std::function<void()> ready);
  void request_exit(int code);
  bool exit_requested() const { return exit_flag.load(); }

  // ---- engine ----
  // Makes the web context with the app's schemes registered, once, before
  // the first web view (gtk_schemes.cpp).
  void ensure_context();
  Result<std::shared_ptr<engine::WindowImpl>> create_window(const WindowDeclaration& declaration);
  void forget_window(GtkWindowImpl* window);
  GtkWebviewImpl* find_webview(WebKitWebView* view) const;
  GtkWebviewImpl* find_webview(std::string_view label) const;
  void release();

  // ---- schemes (gtk_schemes.cpp) ----
  static void on_scheme(WebKitURISchemeRequest* request, gpointer binding);
  void serve_app(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);
  void serve_host_scheme(const std::string& scheme, WebKitURISchemeRequest* request);
  // Fails a request because the app has ended.
  static void finish_ended(WebKitURISchemeRequest* request);
  // Keeps a request until an answer comes from any thread.
  std::uint64_t hold(WebKitURISchemeRequest* request);
  void complete(std::uint64_t id, SchemeResponse response);
  std::function<void(SchemeResponse)> completer(std::uint64_t id);

  Options options;
  BrowserSwitches process_switches;
  // Whether a GPU is there to draw with (else GL is software only).
  bool gpu = true;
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

}  // namespace melvra::fw::gtk
