/*
 * Holds the GTK engine's public entry points, many of which forward to one shared Impl. The Impl
 * keeps the windows, trays, pending requests and web context; new windows and trays are added to
 * its lists, and web views are found by walking the windows. Events and channel messages are
 * posted as jobs that look up their views when they run. release() empties this state in a fixed
 * order, and the destructor calls it if windows, trays or the context remain.
 */
#include "framework/gtk/gtk_backend.h"

#include <glib/gstdio.h>

#include <cstdlib>

#include <cairo.h>

#include <fmt/format.h>

#include "framework/api/errors.h"
#include "framework/gtk/gtk_engine.h"
#include "framework/gtk/gtk_tray.h"
#include "framework/gtk/gtk_webview.h"
#include "framework/gtk/gtk_window.h"

namespace melvra::fw::gtk {

// A 16 by 16 icon must bring 16 * 16 * 4 = 1024 bytes; a zero side or any other length gives an
// empty Ref. The width is widened to size_t before multiplying, so the product does not wrap at a
// narrower type.
Ref<GdkPixbuf> pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return {};
  }
  // A pixbuf made from data uses the pixels in place, so it gets its own copy, which the callback
  // frees with it; the icon may go away earlier.
  auto* copy = static_cast<guchar*>(g_memdup2(icon.rgba.data(), icon.rgba.size()));
  return Ref(gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                      static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
                                      [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr));
}

// Takes over the error: the message is copied out before the error is freed, so the caller must
// not use it again.
std::string error_text(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

Result<std::shared_ptr<engine::WindowImpl>> GtkBackend::Impl::create_window(const WindowDeclaration& declaration) {
  ensure_context();
  auto window = std::make_shared<GtkWindowImpl>(*this, declaration);
  // The list shares ownership with the caller, so the window stays alive until forget_window() or
  // release() drops this reference and the caller drops its own.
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
    // The flag is set and the queue emptied under one lock, so a thread that takes the same lock
    // cannot see one change without the other.
    std::lock_guard lock(queue_mutex);
    ended = true;
    queue.clear();
  }
  for (auto& [id, request] : pending) {
    finish_ended(request);
    g_object_unref(request);
  }
  pending.clear();
  // Moved out first, so a teardown that calls back into forget_window() finds an empty list rather
  // than changing the one being walked. The trays below are handled the same way.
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
  // Dropped after the windows and nulled in the same step, so a second release() does not unref it
  // again.
  if (context != nullptr) g_object_unref(std::exchange(context, nullptr));
  // Let GTK finish the destruction it queued while the loop still can.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

namespace {

bool machine_has_gpu() {
  const char* always_software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  // An unset variable is passed as nullopt, which keeps it apart from one set to an empty string.
  return gpu_present("/dev/dri",
                     always_software != nullptr ? std::optional<std::string_view>(always_software) : std::nullopt);
}

}  // namespace

void prepare_engine_environment() {
  // The engine plays HLS playlists (the stream proxy's rewritten ones) only
  // with GStreamer's HLS demuxer, which it leaves out unless told: a
  // playlist then fails as a source it cannot play.
  ::setenv("WEBKIT_GST_ENABLE_HLS_SUPPORT", "1", 0);
  // The HLS setting above applies to every machine, those below to one without a GPU. The final 0
  // in each setenv call leaves an existing value alone.
  if (machine_has_gpu()) return;
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // Nothing in this process draws with GL then, yet GTK's display set-up
  // probes GLX and the engine asks EGL for the render device to hand its web
  // processes: each brings up the software GL driver here (its relocated
  // pages alone about 9 MiB). GTK skips the probe when told, and the engine
  // asks nothing when given a device; one that does not exist leaves the web
  // processes without one, as they are on this machine anyway.
  ::setenv("GDK_GL", "disable", 0);
  ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/none", 0);
}

// ---------------------------------------------------------------- GtkBackend

Result<std::shared_ptr<GtkBackend>> GtkBackend::create(Options options) {
  // GTK is initialised once per process: the first caller's app_id counts, and a failed first
  // attempt makes each later create() fail too.
  static std::once_flag once;
  static bool initialised = false;
  std::call_once(once, [&options] {
    // Set before gtk_init_check, which reads the program name during its set-up.
    if (!options.app_id.empty()) g_set_prgname(options.app_id.c_str());
    initialised = gtk_init_check(nullptr, nullptr) != FALSE;
    // GTK makes the class of the name with its first letter in capitals, for
    // the windows that it creates from now on.
    if (initialised && !options.app_id.empty()) gdk_set_program_class(options.app_id.c_str());
  });
  if (!initialised) return std::unexpected(std::string("cannot open a display for GTK"));
  auto impl = std::make_shared<Impl>(std::move(options));
  impl->process_switches = parse_browser_switches(impl->options.browser_args);
  impl->gpu = machine_has_gpu();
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
  auto tray = GtkTrayImpl::create(*impl_, std::move(declaration));
  if (!tray) return std::unexpected(std::move(tray.error()));
  impl_->trays.push_back(*tray);
  return std::shared_ptr<TrayIcon>(std::move(*tray));
}

bool GtkBackend::system_tray_present() const { return system_tray_on(gdk_display_get_default()); }

// Success means that the job was queued, not that a page received the event. The event is copied
// because the caller's may be gone when the job runs, and the weak pointer keeps a waiting job
// from prolonging the Impl's life.
Result<> GtkBackend::deliver_event(const Event& event) {
  std::weak_ptr<Impl> weak = impl_;
  const bool queued = impl_->post([weak, event] {
    auto self = weak.lock();
    if (!self) return;
    const std::string script =
        event.record ? event_script(event.name, *event.record) : event_script(event.name, event.payload);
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
    // Looked up when the job runs, since the window may have gone after the message was posted;
    // the message is then dropped without an error.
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

// Starts a second instance and returns; this process keeps running until its owner ends it.
Result<> GtkBackend::relaunch(const std::vector<std::string>& args) {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  std::vector<gchar*> argv;
  // The array borrows its strings from `executable` and `args`, which both outlive the call. The
  // closing null pointer marks its end for GLib.
  argv.push_back(const_cast<gchar*>(executable.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<gchar*>(arg.c_str()));
  argv.push_back(nullptr);
  GError* spawn_error = nullptr;
  if (g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &spawn_error) == FALSE) {
    return std::unexpected(error_text(spawn_error, "cannot start the program"));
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
    // Array positions are the indexes that activate_tray_item() takes.
    for (const auto& tray : impl_->trays) out.push_back(tray->inspect());
    return out;
  }
  return nullptr;
}

// An unknown label is reported in the return value and `done` is not called. Otherwise the return
// value says just that the snapshot was started, and the outcome goes to `done`.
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
          outcome = std::unexpected(error_text(error, "no snapshot"));
        } else {
          if (cairo_surface_write_to_png(surface, pending->png.c_str()) != CAIRO_STATUS_SUCCESS) {
            outcome = std::unexpected(std::string("cannot write the PNG file"));
          }
          // The finish call handed over the surface, so it is released whether or not the file was
          // written.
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
  // Null marks a label with no web view.
  return view != nullptr ? view->media_decisions() : Json(nullptr);
}


}  // namespace melvra::fw::gtk
