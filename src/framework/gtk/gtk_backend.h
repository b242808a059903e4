// The real engine back end: GTK3 windows holding WebKitGTK 4.1 web views.
//
// Pages of the app come from `melvra-app://localhost/` through the asset
// source given here; invokes, page events and channel closes are POSTs to
// `melvra-ipc://localhost/`; every scheme the app registered (the backend
// bridge among them) is routed to the host; `melvra-asset://localhost/<path>`
// serves local files inside the app's asset scope (framework/api/asset_scope.h)
// to the app's own pages. App pages of windows with IPC
// receive `window.__MELVRA_HOST__` before their first script runs.
//
// No GTK or WebKit type appears here: code outside this folder never sees
// them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/api/app.h"
#include "framework/api/backend.h"

namespace melvra::fw::gtk {

// How long after it is made a tray icon has to reach the desktop's tray
// service on the session bus (or to fall back to the X11 system tray) before
// the back end registers it with the service itself (gtk_tray.h says why).
inline constexpr std::chrono::milliseconds kTrayRegistrationGrace{3000};

struct AppAsset {
  Bytes bytes;
  std::string content_type;  // module scripts need a JavaScript type
};

// Looks up a page of the app by the request URL's path as the page asked for
// it: leading "/", percent escapes kept, no query. None when there is no such
// file (the page gets a 404).
using AssetSource = std::function<std::optional<AppAsset>(std::string_view url_path)>;

struct Options {
  // The desktop's name for the program, set once by the first engine: the
  // class of its windows and the program name GTK gives the display server
  // (its Wayland app id), by which the desktop ties the windows to the
  // desktop entry of that name. Empty: GTK's own, from the program file's name.
  std::string app_id;
  AssetSource assets;
  // Switches for every web view, read before each window's own.
  std::string browser_args;
  // Where the engine keeps its storage and cache; empty: WebKit's own
  // folders in the user's data and cache folders.
  std::filesystem::path data_directory;
  std::filesystem::path cache_directory;
  // The engine's fake camera and microphone, for tests on machines without
  // capture devices.
  bool mock_capture_devices = false;
  // Server certificates (PEM) that pages may load from a host although no
  // trusted root signed them: test servers on this machine.
  std::vector<std::pair<std::string, std::string>> allowed_certificates;  // host, certificate
};

// Sets what the web engine reads from the environment at its start; call it
// while the process has its only thread. Media elements play HLS playlists
// through GStreamer's HLS demuxer. Without a GPU, the engine's UI side
// takes finished frames in shared memory rather than bringing up GL (the
// CPU's emulation of it) to receive them: the web processes start sooner;
// and neither GTK nor the engine loads a GL driver into this process.
// A value the user set is kept.
void prepare_engine_environment();

class GtkBackend final : public Backend {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread.
  // Fails when no display can be opened.
  static Result<std::shared_ptr<GtkBackend>> create(Options options);
  ~GtkBackend() override;

  // ---- Backend ----
  void attach(EngineHost& host) override;
  int run_loop(std::function<void()> ready) override;
  bool post(std::function<void()> job) override;
  bool is_main_thread() const override;
  void request_exit(int code) override;
  void release() override;
  Result<std::shared_ptr<engine::WindowImpl>> create_window(const WindowDeclaration& declaration) override;
  Result<MenuItem> create_menu_item(MenuItem item) override;
  Result<Menu> create_menu(std::vector<MenuItem> items) override;
  Result<std::shared_ptr<TrayIcon>> create_tray(TrayDeclaration declaration) override;
  bool system_tray_present() const override;
  Result<> deliver_event(const Event& event) override;
  Result<> deliver_channel_message(const std::string& webview, std::uint64_t id, ChannelMessage message) override;
  Result<std::filesystem::path> home_dir() const override;
  Result<> relaunch(const std::vector<std::string>& args) override;

  // ---- inspection and user actions (main thread) ----
  // "windows": per label what GTK reports (size, minimum size, decorated,
  // rgba visual, always on top, skip taskbar, resizable, position, url);
  // "tray": icon size, tooltip and menu of each tray icon.
  Json inspect(std::string_view what) const;
  // Saves what the window's web view shows as a PNG; `done` runs on the main
  // thread once the file is written or the snapshot failed.
  Result<> save_snapshot(std::string_view window, std::filesystem::path png,
                         std::function<void(Result<>)> done);
  // Activates a tray menu item as the user's click would.
  Result<> activate_tray_item(std::size_t tray, std::string_view item_id);
  // Whether the web view's engine granted camera and microphone requests so
  // far: the page URLs it granted and refused, in order.
  Json media_decisions(std::string_view window) const;

  struct Impl;

 private:
  explicit GtkBackend(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace melvra::fw::gtk
