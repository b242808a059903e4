// The application: builder, handle and the run of its event loop.
//
// App code talks to windows, pages, the tray and its own state only through
// this surface; an engine back end (the in-process model, GTK + WebKit)
// implements `Backend` underneath.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "core/runtime.h"
#include "framework/api/acl.h"
#include "framework/api/asset_scope.h"
#include "framework/api/errors.h"
#include "framework/api/invoke.h"
#include "framework/api/scheme.h"
#include "framework/api/tray.h"
#include "framework/api/types.h"
#include "framework/api/window.h"

namespace melvra::fw {

// An event between native code and pages. `target` is "*" for every window
// or the label of one.
struct Event {
  std::string name;
  Json payload;
  std::string target = "*";
  // A record whose members reach the pages in the order they were written
  // (`payload` holds the same value for native listeners).
  std::optional<OrderedJson> record{};
};

using EventHandler = std::function<void(const Event&)>;
using ListenerId = std::uint64_t;

// The compiled application context, read-only once the app is built.
struct Context {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowDeclaration> windows;
  Icon default_window_icon;
  // The same icon in every size the program has it in, for windows and the
  // tray, which the desktop draws in sizes of its own; empty when the
  // default icon is the only one.
  std::vector<Icon> window_icons;
  // Commands of the program itself that its own pages may invoke.
  std::vector<std::string> app_commands;
  std::vector<std::string> deep_link_schemes;
  // The folders whose files the asset scheme serves to the app's own pages,
  // as "$VARIABLE[/sub/path]/**" patterns (framework/api/asset_scope.h).
  std::vector<std::string> asset_scope;
  // Who may call which plugin command; none: every plugin command is refused.
  std::shared_ptr<const acl::Tables> acl;
};

class AppHandle;

struct Plugin {
  std::string name;
  // What the program configured the plugin with, for inspection.
  Json settings = Json::object();
  // The plugin's own state, handed to the app's managed state under its type.
  std::shared_ptr<void> state;
  std::optional<std::type_index> state_type;
  // Runs on the main thread while the app is built; an error fails the build.
  std::function<Result<>(const AppHandle&)> setup;
  // Sees each navigation of a web view; returning false refuses it.
  std::function<bool(const AppHandle&, const std::string& webview, const std::string& url)> on_navigation;
  // Runs when the program is about to start itself again, on the thread
  // that asked, to give up what the new process must find free.
  std::function<void(const AppHandle&)> on_restart;
  // Runs on the main thread with each window once it is built, before the
  // code that built it gets it.
  std::function<void(const AppHandle&, const std::shared_ptr<Window>&)> on_window_created;
  // Commands the pages reach as "plugin:<name>|<command>", once the
  // permission authority grants them. Run on the thread of the invoke.
  std::map<std::string, std::function<void(const AppHandle&, Invoke&)>, std::less<>> commands;
};

using FilesDroppedHandler = std::function<void(const std::vector<std::string>& paths)>;

using InvokeHandler = std::function<bool(const AppHandle&, Invoke)>;
using SetupHook = std::function<Result<>(const AppHandle&)>;

class AppCore;
class Backend;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // ---- threads ----
  bool on_main_thread() const;
  // Queues `job` for the main thread; false when the loop has ended.
  bool post(std::function<void()> job) const;
  // Runs `f` on the main thread and returns its value: inline when already
  // there, otherwise queued and waited for. Never call it holding a lock.
  template <typename F>
  auto run_on_main(F f) const -> Result<std::invoke_result_t<F>>;

  core::Runtime& runtime() const;
  template <typename Factory>
  void spawn(Factory&& factory) const {
    runtime().spawn(std::forward<Factory>(factory));
  }
  core::BlockingPool& blocking() const { return runtime().blocking(); }

  // ---- state and context ----
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_of(typeid(T)));
  }
  const Context& context() const;
  Result<std::filesystem::path> home_dir() const;
  Result<std::filesystem::path> executable_path() const;
  const std::vector<std::string>& args() const;

  // ---- windows ----
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  std::vector<std::shared_ptr<Webview>> webviews() const;
  Result<std::shared_ptr<Window>> build_window(WindowDeclaration declaration) const;

  // ---- events ----
  Result<> emit(std::string name, Json payload = nullptr) const;
  Result<> emit_to(std::string target, std::string name, Json payload = nullptr) const;
  // `emit` for a record that the pages receive in field order.
  Result<> emit_record(std::string name, OrderedJson record) const;
  ListenerId listen(std::string name, EventHandler handler) const;
  void unlisten(ListenerId id) const;

  // ---- access ----
  // The global scope of a plugin from the compiled tables (empty when none).
  acl::ResolvedScope global_scope(std::string_view plugin) const;
  // Called on the main thread with the paths of every drop of files that a
  // window takes (its declaration enables drag and drop).
  void on_files_dropped(FilesDroppedHandler handler) const;
  // What the asset scheme may serve: the context's folders, compiled when
  // the app is built, and what the program hands over later.
  AssetScope& asset_scope() const;

  // ---- menus and tray ----
  Result<MenuItem> menu_item(std::string id, std::string label, bool enabled,
                             std::optional<std::string> accelerator) const;
  Result<Menu> menu(std::vector<MenuItem> items) const;
  Result<std::shared_ptr<TrayIcon>> build_tray(TrayDeclaration declaration) const;
  const Icon* default_window_icon() const;
  // Whether the display has a system tray that shows icons now; false when
  // the loop has ended.
  bool system_tray_present() const;

  // ---- process ----
  // Ends the event loop; the process exits with `code`.
  void exit(int code) const;
  // Starts this executable again with this start's arguments, then ends the
  // process at once with code 0.
  [[noreturn]] void restart() const;

  AppCore& core() const { return *core_; }

 private:
  std::shared_ptr<void> state_of(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop on the calling thread, which becomes the main thread:
  // creates the start-up windows, runs the set-up hook, then serves until an
  // exit is asked for. Returns the exit code.
  int run();

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(Plugin plugin);
  Builder& register_asynchronous_uri_scheme_protocol(std::string scheme, SchemeHandler handler);
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  // The command-line arguments of this start, program path first.
  Builder& args(std::vector<std::string> args);

  // Errors: a plugin whose set-up failed, a start-up window that could not be
  // created.
  Result<App> build(Context context, std::shared_ptr<Backend> backend);

  const std::vector<Plugin>& plugins() const;

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<AppCore> core_;
};

// ---- implementation details of the template above ----

namespace detail {
bool post_to_main(AppCore& core, std::function<void()> job);
bool is_main_thread(AppCore& core);
}  // namespace detail

template <typename F>
auto AppHandle::run_on_main(F f) const -> Result<std::invoke_result_t<F>> {
  using Value = std::invoke_result_t<F>;
  if (detail::is_main_thread(*core_)) {
    if constexpr (std::is_void_v<Value>) {
      f();
      return {};
    } else {
      return f();
    }
  }
  // The job alone holds the promise: a job that the ending loop drops breaks
  // it, and the wait below ends with the loop.
  auto promise = std::make_shared<std::promise<Value>>();
  auto future = promise->get_future();
  const bool queued = detail::post_to_main(*core_, [promise = std::move(promise), f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<Value>) {
        f();
        promise->set_value();
      } else {
        promise->set_value(f());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!queued) return fail(kLoopNotRunning);
  try {
    if constexpr (std::is_void_v<Value>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    return fail(kLoopEndedBeforeCall);
  }
}

}  // namespace melvra::fw
