// Internals shared by the app, its handles and the back end.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "framework/api/app.h"
#include "framework/api/backend.h"
#include "framework/api/errors.h"
#include "framework/api/permissions.h"

namespace melvra::fw {

// Flattens the outcome of a main-thread call that itself can fail.
template <typename T>
Result<T> flatten(Result<Result<T>> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}

class AppCore : public EngineHost, public std::enable_shared_from_this<AppCore> {
 public:
  // ---- EngineHost ----
  void on_invoke(Invoke invoke) override;
  void on_scheme_request(const std::string& scheme, SchemeRequest request, SchemeResponder responder) override;
  void on_page_event(const Event& event) override;
  bool on_navigation(const std::string& webview, const std::string& url) override;
  void on_channel_closed(std::uint64_t id) override;
  AppHandle app_handle() override { return handle(); }
  std::vector<std::string> uri_schemes() const override;
  const AssetScope* asset_scope() const override { return &local_files; }

  AppHandle handle() { return AppHandle(shared_from_this()); }
  core::Runtime& runtime();
  Result<std::shared_ptr<Window>> create_window(const WindowDeclaration& declaration);  // main thread
  void dispatch_native(const Event& event);
  Result<> emit(Event event);
  // Hands the paths of a drop that a window took to every drop handler.
  void files_dropped(const std::vector<std::string>& paths);
  // Drops everything registered with the app, after the loop has ended.
  void release();

  // Set while building.
  std::shared_ptr<Backend> backend;
  Context context;
  std::vector<Plugin> plugins;
  std::map<std::string, SchemeHandler> schemes;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  InvokeHandler invoke_handler;
  SetupHook setup_hook;
  std::vector<std::string> args;
  PermissionAuthority authority;

  std::mutex windows_mutex;
  std::vector<std::pair<std::string, std::shared_ptr<Window>>> windows;  // creation order
  std::map<std::string, WindowDeclaration> window_declarations;

  std::mutex listeners_mutex;
  std::map<ListenerId, std::pair<std::string, EventHandler>> listeners;
  ListenerId next_listener = 1;

  std::mutex channels_mutex;
  std::map<std::uint64_t, std::string> open_channels;  // id -> web view

  AssetScope local_files;  // what the asset scheme may serve

  std::mutex drop_mutex;
  std::vector<FilesDroppedHandler> drop_handlers;

  std::once_flag runtime_once;
  std::unique_ptr<core::Runtime> task_runtime;
};

// Runs `f`, which returns a `Result`, on the main thread of an app that
// handles hold weakly: windows and trays are held by the app, so a strong
// reference in them would keep it alive for ever.
template <typename F>
auto run_on_main_of(const std::weak_ptr<AppCore>& app, F f) -> std::invoke_result_t<F> {
  auto core = app.lock();
  if (!core) return fail(kAppEnded);
  return flatten(AppHandle(std::move(core)).run_on_main(std::move(f)));
}

}  // namespace melvra::fw
