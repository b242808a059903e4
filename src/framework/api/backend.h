// What an engine back end implements. App code never includes this; the
// framework calls it, and the back end calls back through `EngineHost`.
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
  // the framework wraps them for other threads.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowDeclaration& declaration) = 0;
  virtual Result<MenuItem> create_menu_item(MenuItem item) = 0;
  virtual Result<Menu> create_menu(std::vector<MenuItem> items) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> create_tray(TrayDeclaration declaration) = 0;
  // Delivers an event to the pages of every window (`target` "*") or of one.
  virtual Result<> deliver_event(const Event& event) = 0;
  virtual Result<> deliver_channel_message(const std::string& webview, std::uint64_t id, ChannelMessage message) = 0;

  virtual Result<std::filesystem::path> home_dir() const = 0;
  // Starts the program again; the caller then ends the process.
  virtual Result<> relaunch(const std::vector<std::string>& args) = 0;
};

}  // namespace melvra::fw
