/*
 * Holds the running application together: Builder fills one shared AppCore, App::run() hands it to
 * the backend's loop, and AppHandle is the face that app code and plugins call. Page commands
 * enter at on_invoke(), pass the authority check and go to a plugin or to the app's handler.
 * Events reach native listeners first and then the pages through the backend. Windows, listeners,
 * drop handlers and channels each have a mutex, and registered handlers are called from copies
 * after it is released. build() must come before run(), and release() undoes the registrations
 * once the loop has ended.
 */
#include "framework/api/app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/crash.h"
#include "framework/api/app_core.h"
#include "framework/api/core_commands.h"

namespace melvra::fw {

namespace {

// Carries every call of a back-end tray icon to the main thread.
class MainThreadTray final : public TrayIcon {
 public:
  // The core is held weakly, so a tray kept by app code does not keep the whole application alive.
  MainThreadTray(const AppHandle& app, std::shared_ptr<TrayIcon> inner)
      : app_(app.core().weak_from_this()), inner_(std::move(inner)) {}
  Result<> set_menu(Menu menu) override {
    // The job borrows `menu` and `this` by reference, so it must be finished when run_on_main_of()
    // returns.
    return run_on_main_of(app_, [&] { return inner_->set_menu(std::move(menu)); });
  }
  Result<> set_tooltip(std::optional<std::string> tooltip) override {
    return run_on_main_of(app_, [&] { return inner_->set_tooltip(std::move(tooltip)); });
  }

 private:
  std::weak_ptr<AppCore> app_;
  std::shared_ptr<TrayIcon> inner_;
};

Json position_json(Position position) { return Json{{"x", position.x}, {"y", position.y}}; }

// The page event for a drag of files, none for any other window event.
std::optional<Event> drag_page_event(const WindowEvent::Kind& kind) {
  // The target stays empty in all of these events; create_window() fills in the window's label.
  // Only entering and dropping carry paths, while moving carries just the position.
  if (const auto* entered = std::get_if<WindowEvent::DragEntered>(&kind)) {
    return Event{std::string(kDragEnterEvent), Json{{"paths", entered->paths}, {"position", position_json(entered->position)}}, {}};
  }
  if (const auto* moved = std::get_if<WindowEvent::DragMoved>(&kind)) {
    return Event{std::string(kDragOverEvent), Json{{"position", position_json(moved->position)}}, {}};
  }
  if (const auto* dropped = std::get_if<WindowEvent::FilesDropped>(&kind)) {
    return Event{std::string(kDragDropEvent), Json{{"paths", dropped->paths}, {"position", position_json(dropped->position)}}, {}};
  }
  if (std::holds_alternative<WindowEvent::DragLeft>(kind)) return Event{std::string(kDragLeaveEvent), nullptr, {}};
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- AppCore

core::Runtime& AppCore::runtime() {
  // Created on first use; threads that arrive at the same time wait here for the one that creates
  // it.
  std::call_once(runtime_once, [this] {
    // Two workers, as a two-processor machine gets: the commands' tasks wait
    // on input and output and hand blocking work to the blocking pool, and
    // every further worker only holds a stack and its allocator's pages.
    auto created = core::Runtime::create({.workers = 2});
    if (!created) crash::panic(created.error());
    task_runtime = std::move(*created);
  });
  return *task_runtime;
}

// Refuses an empty or taken label, lets the backend build the window, wires its events, and only
// then lists it and tells the plugins. A failure before the listing leaves `windows` as it was.
Result<std::shared_ptr<Window>> AppCore::create_window(const WindowDeclaration& declaration) {
  if (declaration.label.empty()) return fail(kWindowNeedsLabel);
  {
    std::lock_guard lock(windows_mutex);
    for (const auto& [label, window] : windows) {
      if (label == declaration.label) {
        return std::unexpected(fmt::format("a window with label `{}` already exists", declaration.label));
      }
    }
  }
  auto created = backend->create_window(declaration);
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<engine::WindowImpl> inner = std::move(*created);
  auto wrapped = std::make_shared<Window>(weak_from_this(), inner);
  // The core owns the window and the window owns this callback, so a strong reference here would
  // be a cycle that keeps both alive.
  std::weak_ptr<AppCore> weak = weak_from_this();
  const std::string label = declaration.label;
  inner->on_event([weak, label, drops = declaration.drag_drop_enabled](const WindowEvent& event) {
    // With drag and drop disabled, drag events produce no page event and the native drop handlers
    // are not called.
    if (drops) {
      if (auto page_event = drag_page_event(event.kind)) {
        if (auto core = weak.lock()) {
          // Native drop handlers see the paths before the page hears of the drop, so whatever they
          // prepare for those files is in place by then.
          if (const auto* dropped = std::get_if<WindowEvent::FilesDropped>(&event.kind)) core->files_dropped(dropped->paths);
          page_event->target = label;
          (void)core->emit(std::move(*page_event));
        }
        return;
      }
    }
    if (!std::holds_alternative<WindowEvent::Destroyed>(event.kind)) return;
    if (auto core = weak.lock()) {
      std::lock_guard lock(core->windows_mutex);
      // Frees the label for a new window. Holders of the shared pointer keep the object itself.
      std::erase_if(core->windows, [&](const auto& entry) { return entry.first == label; });
    }
  });
  {
    std::lock_guard lock(windows_mutex);
    windows.emplace_back(declaration.label, wrapped);
    // Assignment, so a label used again after its window is gone gets the newer declaration.
    window_declarations[declaration.label] = declaration;
  }
  const AppHandle app = handle();
  // Runs after the window is listed and the lock is released, because a hook may call
  // app.window(label), which takes the same mutex.
  for (const auto& plugin : plugins) {
    if (plugin.on_window_created) plugin.on_window_created(app, wrapped);
  }
  return wrapped;
}

void AppCore::on_invoke(Invoke invoke) {
  const Resolver resolver = invoke.resolver;  // kept so that an unknown name can still be rejected
  // The check comes before any lookup, so a refused command gets the authority's error whether or
  // not something would answer it.
  if (auto allowed = authority.check(invoke.command, invoke.window, invoke.webview, invoke.origin); !allowed) {
    resolver.reject(allowed.error());
    return;
  }
  // Copied because `invoke` is moved into the app's handler below, and the rejection after that
  // still prints the name.
  const std::string command = invoke.command;
  // A channel_of supplied by the caller is kept.
  if (!invoke.channel_of) {
    std::weak_ptr<AppCore> weak = weak_from_this();
    invoke.channel_of = [weak, webview = invoke.webview](const Json& argument) -> Result<Channel> {
      // Accepts {"channel": 7}; text, fractions and negative numbers are refused. A number above
      // 2^63-1 turns negative in the signed read and is refused too. The contains() test must come
      // first, since indexing a const object needs the key to exist.
      if (!argument.is_object() || !argument.contains("channel") || !argument["channel"].is_number_integer() ||
          argument["channel"].get<std::int64_t>() < 0) {
        return std::unexpected(std::string("invalid type: expected a channel"));
      }
      const auto id = argument["channel"].get<std::uint64_t>();
      auto core = weak.lock();
      if (!core) return fail(kAppEnded);
      {
        std::lock_guard lock(core->channels_mutex);
        // Marks the id open before the Channel exists, because each send looks it up. Using an id
        // again replaces its webview.
        core->open_channels[id] = webview;
      }
      // Each send checks that the application and the channel are both still there. The lock is
      // released before delivery, so the backend is not called with it held.
      return Channel(id, webview, [weak, webview](std::uint64_t channel_id, ChannelMessage message) -> Result<> {
        auto owner = weak.lock();
        if (!owner) return fail(kAppEnded);
        {
          std::lock_guard lock(owner->channels_mutex);
          if (!owner->open_channels.contains(channel_id)) return std::unexpected(std::string("channel is closed"));
        }
        return owner->backend->deliver_channel_message(webview, channel_id, std::move(message));
      });
    };
  }
  // Names with this prefix end inside this block and do not fall through to the app's own handler.
  if (command.starts_with("plugin:")) {
    // "plugin:<name>|<command>"
    const std::string_view rest = std::string_view(command).substr(7);
    // "plugin:fs|read_file" gives the name "fs" and the part "read_file". Without a bar the part
    // is empty, no plugin is asked and the command is rejected.
    const auto bar = rest.find('|');
    const std::string_view part = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    if (bar != std::string_view::npos) {
      // The search goes on past a plugin of the right name that lacks the command, so several
      // plugins may share a name and the first with the command answers.
      for (const auto& plugin : plugins) {
        if (plugin.name != rest.substr(0, bar)) continue;
        if (const auto found = plugin.commands.find(part); found != plugin.commands.end()) {
          found->second(handle(), invoke);
          return;
        }
      }
    }
    // A granted name that no plugin answers: the text names the command part.
    resolver.reject(fmt::format("Command {} not found", part));
    return;
  }
  // The handler reports false for a name it does not know; only then is the kept resolver used.
  const bool known = invoke_handler && invoke_handler(handle(), std::move(invoke));
  if (!known) resolver.reject(fmt::format("Command {} not found", command));
}

void AppCore::on_scheme_request(const std::string& scheme, SchemeRequest request, SchemeResponder responder) {
  const auto found = schemes.find(scheme);
  if (found == schemes.end()) {
    // A scheme without a handler still gets an answer, an empty 404.
    responder.respond({404, {}, {}});
    return;
  }
  found->second(handle(), std::move(request), std::move(responder));
}

std::vector<std::string> AppCore::uri_schemes() const {
  std::vector<std::string> names;
  for (const auto& entry : schemes) names.push_back(entry.first);
  return names;
}

// Matches by name only and ignores the target, so an event sent to one window also reaches native
// listeners. Handlers run on the calling thread from a copy, which lets them listen, unlisten or
// emit without meeting the held lock. One removed during the dispatch may still be called this
// time.
void AppCore::dispatch_native(const Event& event) {
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(listeners_mutex);
    for (const auto& [id, entry] : listeners) {
      if (entry.first == event.name) handlers.push_back(entry.second);
    }
  }
  for (const auto& handler : handlers) handler(event);
}

// Takes the same path as emit(), but a delivery failure is dropped because the sender is a page
// and no caller waits for it.
void AppCore::on_page_event(const Event& event) {
  dispatch_native(event);
  (void)backend->deliver_event(event);
}

bool AppCore::on_navigation(const std::string& webview, const std::string& url) {
  const AppHandle app = handle();
  for (const auto& plugin : plugins) {
    // The first plugin that says no decides, and later ones are not asked. Plugins without the
    // hook count as consenting.
    if (plugin.on_navigation && !plugin.on_navigation(app, webview, url)) return false;
  }
  return true;
}

void AppCore::on_channel_closed(std::uint64_t id) {
  std::lock_guard lock(channels_mutex);
  // From here on, sends through a Channel with this id fail with "channel is closed". An unknown
  // id changes nothing.
  open_channels.erase(id);
}

Result<> AppCore::emit(Event event) {
  // Native listeners hear it at once; pages receive it through the loop.
  dispatch_native(event);
  // The result speaks only for the pages; when it is an error, the native listeners have already
  // run.
  return backend->deliver_event(event);
}

namespace detail {
bool post_to_main(AppCore& core, std::function<void()> job) { return core.backend->post(std::move(job)); }
bool is_main_thread(AppCore& core) { return core.backend->is_main_thread(); }
}  // namespace detail

// ---------------------------------------------------------------- AppHandle

bool AppHandle::on_main_thread() const { return core_->backend->is_main_thread(); }
bool AppHandle::post(std::function<void()> job) const { return core_->backend->post(std::move(job)); }
core::Runtime& AppHandle::runtime() const { return core_->runtime(); }
const Context& AppHandle::context() const { return core_->context; }
Result<std::filesystem::path> AppHandle::home_dir() const { return core_->backend->home_dir(); }
const std::vector<std::string>& AppHandle::args() const { return core_->args; }

Result<std::filesystem::path> AppHandle::executable_path() const {
  std::error_code error;
  // The kernel's link names the running binary however it was started, which args[0] need not do.
  // The error_code form keeps a failure from throwing.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

std::shared_ptr<void> AppHandle::state_of(std::type_index type) const {
  const auto found = core_->states.find(type);
  // Null when no value of this type was registered. The map is read without a lock, so values
  // belong in it before the application runs.
  return found == core_->states.end() ? nullptr : found->second;
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
  std::lock_guard lock(core_->windows_mutex);
  for (const auto& [name, window] : core_->windows) {
    // The returned pointer keeps the window object alive even if the window is destroyed and
    // unlisted meanwhile.
    if (name == label) return window;
  }
  return nullptr;
}

// Returns a snapshot, so the caller can walk it without the lock while windows come and go.
std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  std::lock_guard lock(core_->windows_mutex);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& entry : core_->windows) out.push_back(entry.second);
  return out;
}

std::vector<std::shared_ptr<Webview>> AppHandle::webviews() const {
  std::vector<std::shared_ptr<Webview>> out;
  // Walks the snapshot, so window->webview() is called with windows_mutex free.
  for (const auto& window : windows()) {
    if (auto view = window->webview()) out.push_back(std::move(view));
  }
  return out;
}

Result<std::shared_ptr<Window>> AppHandle::build_window(WindowDeclaration declaration) const {
  // Window creation belongs on the main thread, so calls from other threads are carried there.
  // flatten() joins the error of getting there with that of create_window().
  return flatten(run_on_main([&] { return core_->create_window(declaration); }));
}

Result<> AppHandle::emit(std::string name, Json payload) const {
  return core_->emit(Event{std::move(name), std::move(payload), "*"});
}

Result<> AppHandle::emit_to(std::string target, std::string name, Json payload) const {
  return core_->emit(Event{std::move(name), std::move(payload), std::move(target)});
}

Result<> AppHandle::emit_record(std::string name, OrderedJson record) const {
  // The payload is built first because `record` is moved into the event in the next statement; the
  // event carries both forms.
  Json payload(record);
  return core_->emit(Event{std::move(name), std::move(payload), "*", std::move(record)});
}

acl::ResolvedScope AppHandle::global_scope(std::string_view plugin) const { return core_->authority.global_scope(plugin); }

AssetScope& AppHandle::asset_scope() const { return core_->local_files; }

void AppHandle::on_files_dropped(FilesDroppedHandler handler) const {
  std::lock_guard lock(core_->drop_mutex);
  core_->drop_handlers.push_back(std::move(handler));
}

void AppCore::files_dropped(const std::vector<std::string>& paths) {
  std::vector<FilesDroppedHandler> handlers;
  {
    std::lock_guard lock(drop_mutex);
    // Works on a copy, so a handler may register another one; the new one hears the next drop.
    handlers = drop_handlers;
  }
  for (const auto& handler : handlers) handler(paths);
}

ListenerId AppHandle::listen(std::string name, EventHandler handler) const {
  std::lock_guard lock(core_->listeners_mutex);
  // Ids only count up, so a stale id cannot remove a later listener.
  const ListenerId id = core_->next_listener++;
  core_->listeners.emplace(id, std::pair{std::move(name), std::move(handler)});
  return id;
}

void AppHandle::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->listeners_mutex);
  // An unknown or already removed id is ignored. A dispatch that has copied the handler may still
  // call it.
  core_->listeners.erase(id);
}

Result<MenuItem> AppHandle::menu_item(std::string id, std::string label, bool enabled,
                                      std::optional<std::string> accelerator) const {
  MenuItem item{std::move(id), std::move(label), enabled, std::move(accelerator)};
  // The return type is spelled out because the two returns have different types, which a lambda
  // cannot deduce.
  return flatten(run_on_main([&]() -> Result<MenuItem> {
    if (item.id.empty()) return fail(kMenuItemNeedsId);
    return core_->backend->create_menu_item(std::move(item));
  }));
}

Result<Menu> AppHandle::menu(std::vector<MenuItem> items) const {
  return flatten(run_on_main([&] { return core_->backend->create_menu(std::move(items)); }));
}

Result<std::shared_ptr<TrayIcon>> AppHandle::build_tray(TrayDeclaration declaration) const {
  auto tray = flatten(run_on_main([&] { return core_->backend->create_tray(std::move(declaration)); }));
  if (!tray) return std::unexpected(tray.error());
  // Creation ran on the main thread, but later calls on the tray may come from elsewhere; the
  // wrapper carries those over as well.
  return std::shared_ptr<TrayIcon>(std::make_shared<MainThreadTray>(*this, std::move(*tray)));
}

const Icon* AppHandle::default_window_icon() const {
  const Icon& icon = core_->context.default_window_icon;
  // An icon without pixels counts as none. The pointer leads into the core's context and is valid
  // only as long as the core.
  return icon.rgba.empty() ? nullptr : &icon;
}

bool AppHandle::system_tray_present() const {
  // Failing to reach the main thread reads as no tray.
  return run_on_main([&] { return core_->backend->system_tray_present(); }).value_or(false);
}

// Only asks the backend to end and returns to the caller, unlike restart(), which ends the process
// on the spot.
void AppHandle::exit(int code) const { core_->backend->request_exit(code); }

void AppHandle::restart() const {
  // The new process must find free what the plugins hold (the instance lock).
  for (const auto& plugin : core_->plugins) {
    if (plugin.on_restart) plugin.on_restart(*this);
  }
  std::vector<std::string> rest;
  // Drops the program name: {"app", "--x"} passes on {"--x"}. The size test keeps begin() + 1
  // valid for an empty list.
  if (core_->args.size() > 1) rest.assign(core_->args.begin() + 1, core_->args.end());
  // A failed start is only reported. The process ends all the same, since the plugins have already
  // given up what they held.
  if (auto started = core_->backend->relaunch(rest); !started) {
    std::fprintf(stderr, "failed to restart the application: %s\n", started.error().c_str());
  }
  std::fflush(stdout);  // not all streams: a reader may hold stdin locked
  std::fflush(stderr);
  // Skips static destructors, exit handlers and release(); it flushes nothing either, hence the
  // two flushes above.
  std::_Exit(0);
}

// ---------------------------------------------------------------- App and Builder

void AppCore::release() {
  // What app code registered often holds app handles; dropping it here
  // breaks those cycles once the loop has ended.
  decltype(listeners) dropped_listeners;
  // The containers are swapped out under their locks and destroyed when this function returns, so
  // destructors of captured objects do not run with a mutex held.
  decltype(windows) dropped_windows;
  decltype(drop_handlers) dropped_handlers;
  {
    std::lock_guard lock(listeners_mutex);
    dropped_listeners.swap(listeners);
  }
  {
    std::lock_guard lock(drop_mutex);
    dropped_handlers.swap(drop_handlers);
  }
  {
    std::lock_guard lock(windows_mutex);
    dropped_windows.swap(windows);
  }
  // Tasks still queued hold app handles too: the runtime goes with them.
  // (Blocking jobs still running are waited for.)
  if (task_runtime) task_runtime->shutdown();
  // Gone before the states and plugins below, because tasks and blocking jobs may use them until
  // the shutdown is over.
  task_runtime.reset();
  schemes.clear();
  invoke_handler = nullptr;
  setup_hook = nullptr;
  states.clear();
  plugins.clear();
  // Last of the calls, since everything dropped above may still need the backend while it goes.
  backend->release();
}

int App::run() {
  AppCore& core = *core_;
  // A guard object, so release() runs on every way out of run(), an exception from the loop
  // included.
  struct Release {
    AppCore& core;
    ~Release() { core.release(); }
  } release{core};
  return core.backend->run_loop([&core] {
    const AppHandle app = core.handle();
    // The declared windows exist before the setup hook runs, so the hook can look them up by
    // label. Those not created at start are left for build_window().
    for (const auto& declaration : core.context.windows) {
      if (!declaration.create_at_start) continue;
      if (auto created = core.create_window(declaration); !created) {
        crash::panic(fmt::format("Failed to start application: {}", created.error()));
      }
    }
    if (core.setup_hook) {
      if (auto done = core.setup_hook(app); !done) crash::panic(fmt::format("Failed to setup app: {}", done.error()));
    }
  });
}

Builder::Builder() : core_(std::make_shared<AppCore>()) {}

Builder& Builder::plugin(Plugin plugin) {
  // Needs both the value and its type. The first state of a type stays, so a second plugin with
  // the same state type does not replace it.
  if (plugin.state && plugin.state_type) core_->states.emplace(*plugin.state_type, plugin.state);
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::register_asynchronous_uri_scheme_protocol(std::string scheme, SchemeHandler handler) {
  // A later handler for the same scheme replaces the earlier one, unlike managed values, where the
  // first stays.
  core_->schemes[std::move(scheme)] = std::move(handler);
  return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  core_->states.emplace(type, std::move(value));  // one value per type: the first stays
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->invoke_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  core_->setup_hook = std::move(hook);
  return *this;
}

Builder& Builder::args(std::vector<std::string> args) {
  core_->args = std::move(args);
  return *this;
}

const std::vector<Plugin>& Builder::plugins() const { return core_->plugins; }

// The order matters: context and authority are filled, then the backend is attached, then the
// plugin list is completed, and only then do setups run. They receive a handle that reaches all of
// these.
Result<App> Builder::build(Context context, std::shared_ptr<Backend> backend) {
  core_->context = std::move(context);
  // Reads the stored context, because the parameter was moved from in the line above.
  core_->authority.allow_app_commands(core_->context.app_commands);
  core_->authority.set_tables(core_->context.acl);
  core_->backend = std::move(backend);
  core_->backend->attach(*core_);
  // The framework's own families come before the registered plugins.
  auto families = core_command_families();
  // Being first in the list, the framework's families are set up first and win in on_invoke() over
  // a plugin with the same name and command.
  core_->plugins.insert(core_->plugins.begin(), std::make_move_iterator(families.begin()),
                        std::make_move_iterator(families.end()));
  const AppHandle app = core_->handle();
  {
    auto folders = folder_environment(app);
    // Compiled before the setups, which can reach it through asset_scope(). If the folders cannot
    // be found, building goes on without them.
    core_->local_files.compile(core_->context.asset_scope,
                               folders ? std::optional(std::move(*folders)) : std::nullopt);
  }
  for (const auto& plugin : core_->plugins) {
    if (!plugin.setup) continue;
    // The first failure ends the build with the plugin's name in the error; setups that already
    // ran are not undone here. The declared windows do not exist yet, as run() creates them.
    if (auto done = plugin.setup(app); !done) {
      return std::unexpected(fmt::format("plugin {} failed to initialize: {}", plugin.name, done.error()));
    }
  }
  return App(core_);
}

}  // namespace melvra::fw
