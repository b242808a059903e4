#include "app/setup.h"

#include <chrono>

#include <pthread.h>

#include "app/ducking.h"
#include "core/log.h"
#include "core/storage.h"
#include "core/thread.h"
#include "framework/plugins/plugins.h"
#include "modules/deeplinks.h"
#include "modules/media.h"
#include "modules/tray.h"
#include "modules/taskbar.h"
#include "modules/window_events.h"
#include "platform/autolaunch.h"
#include "platform/window_frame.h"
#include "stream/state.h"

namespace melvra::app {

namespace {

constexpr const char* kSetupTarget = "melvra::app::setup";
constexpr const char* kWindowTarget = "melvra_lib::modules::window";

core::HomeResolver home_of(const fw::AppHandle& app) {
  return [app] { return app.home_dir(); };
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Creates the data folder again, in case something removed it after start;
// the outcome does not matter to anyone.
core::Task<void> stats_ready_task(fw::AppHandle app) {
  const auto data_dir = core::app_data_dir(home_of(app));
  if (!data_dir) co_return;
  auto job = [path = *data_dir] {
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
  };
  (void)co_await core::run_blocking(app.blocking(), std::move(job));
}

core::Task<void> log_autolaunch_state(std::string app_id) {
  const auto state = platform::autolaunch_state(app_id);
  if (state) MELVRA_INFO(kSetupTarget, log::tag::autolaunch, "autolaunch state at startup: {}", *state ? "on" : "off");
  co_return;
}

void apply_webview_settings(fw::WebviewSettings& settings) {
  settings.default_context_menus = false;
  settings.default_script_dialogs = true;
  settings.zoom_control = false;
  settings.status_bar = false;
}

// Dark frame, rounded corners, no border or caption colour, and the system
// menu style; each result is ignored.
void style_frame(const std::string& window) {
  constexpr std::uint32_t kNoColour = 0xFFFFFFFE;
  (void)platform::window_frame::set_attribute(window, 20, 1);  // immersive dark mode
  (void)platform::window_frame::set_attribute(window, 19, 1);  // its number before Windows 10 20H1
  (void)platform::window_frame::set_attribute(window, 33, 2);  // rounded corners
  (void)platform::window_frame::set_attribute(window, 34, kNoColour);  // border colour
  (void)platform::window_frame::set_attribute(window, 35, kNoColour);  // caption colour
  (void)platform::window_frame::add_system_menu_style(window);
}

void start_ducking_thread(const fw::AppHandle& app) {
  auto ducking = core::start_thread([app] {
    ::pthread_setname_np(::pthread_self(), "audio-ducking");
    duck_notification_thread(app);
  });
  if (ducking) {
    ducking->detach();
  } else {
    MELVRA_ERROR(kDuckingLogTarget, log::tag::audio, "failed to start audio ducking thread: {}", ducking.error());
  }
}

}  // namespace

StartupFiles collect_startup_files(const std::vector<std::string>& args) {
  StartupFiles files;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.ends_with(".melvrapreset")) {
      MELVRA_INFO("melvra_lib::modules::deeplinks", log::tag::io, "startup preset: {}", arg);
      files.presets.push_back(arg);
    } else if (arg.ends_with(".melvraplaylist")) {
      MELVRA_INFO("melvra_lib::modules::deeplinks", log::tag::io, "startup playlist: {}", arg);
      files.playlists.push_back(arg);
    }
  }
  return files;
}

fw::Result<> setup_app(const fw::AppHandle& app, const modules::SharedAppState& state) {
  // The data folders first: without them nothing can be kept, so start-up
  // ends here when they cannot be made.
  const auto data_dir = core::app_data_dir(home_of(app));
  if (!data_dir) return std::unexpected(data_dir.error());
  if (auto made = core::ensure_directory(*data_dir); !made) return made;
  if (auto made = core::ensure_directory(*data_dir / "audio"); !made) return made;

  // Every web view learns the stream port and gets its native settings
  // before the main window is shown below.
  const auto server = app.state<stream::StreamState>();
  for (const auto& webview : app.webviews()) {
    if (server) (void)webview->eval(fmt::format("window.__MELVRA_STREAM__ = {{ port: {} }};", server->port));
    (void)webview->with_settings(&apply_webview_settings);
  }

  // The system's media buttons reach the pages from now on. The media plugin
  // is part of every assembly, so its absence is a broken build.
  const auto media = app.state<fw::plugins::MediaSessionState>();
  if (!media) crash::panic("the media session plugin is not registered");
  {
    auto last_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::lock_guard lock(media->mutex);
    media->handler = [app, last_ms](int action) {
      // The desktop's player applet asks to see the program.
      if (action == platform::kMediaRaiseAction) return modules::show_main_window(app);
      modules::emit_media_action(app, *last_ms, action, now_ms());
    };
  }

  // The program's link schemes are registered for the user (a failure is
  // logged and the start goes on); links that come later arrive as events.
  if (const auto links = app.state<fw::plugins::DeepLinkState>()) {
    for (const auto& scheme : app.context().deep_link_schemes) {
      auto registered = links->register_scheme ? links->register_scheme(scheme) : fw::Result<>{};
      if (!registered) {
        MELVRA_ERROR(kSetupTarget, log::tag::net, "deep link registration failed: {}", registered.error());
        break;
      }
      std::lock_guard lock(links->mutex);
      links->registered.push_back(scheme);
    }
  }
  app.listen(std::string(fw::plugins::kDeepLinkEvent), [app](const fw::Event& event) { modules::on_open_url(app, event); });

  // Preset and playlist files named on the command line go to the pages
  // from a task, a second after the start.
  auto files = collect_startup_files(app.args());
  if (!files.presets.empty() || !files.playlists.empty()) {
    app.spawn(modules::emit_deferred_startup_files(app, std::move(files.presets), std::move(files.playlists)));
  }

  // What needs nothing of the windows starts once the set-up is over, as
  // none of it is needed to take the first command, and on a short thread,
  // so that the main loop takes commands meanwhile: the tasks that keep the
  // data folder for statistics and log the autostart state (the first task
  // starts the task runtime's workers), and the audio-ducking thread, which
  // watches for calls for the life of the process. The tasks go first:
  // connecting to the sound server loads its client libraries, and no
  // thread can start while the loader is at it.
  const auto after_setup = [app] {
    app.spawn(stats_ready_task(app));
    MELVRA_INFO(kSetupTarget, log::tag::stats, "stats system ready");
    app.spawn(log_autolaunch_state(app.context().identifier));
    start_ducking_thread(app);
  };
  const auto start_after_setup = [after_setup] {
    auto starter = core::start_thread(after_setup);
    if (starter) starter->detach();
    else after_setup();
  };
  if (!app.post(start_after_setup)) start_after_setup();

  // The main window comes last, once everything its pages may ask for is in
  // place: shown, with its taskbar buttons, frame and event handler.
  const auto main = app.window("main");
  if (!main) return {};
  if (auto shown = main->show(); !shown) {
    MELVRA_ERROR(kWindowTarget, log::tag::win, "failed to show main window: {}", shown.error());
  }
  if (auto taskbar = modules::setup_taskbar_controls(app, main->label()); !taskbar) {
    MELVRA_ERROR(kWindowTarget, log::tag::win, "failed to setup taskbar controls: {}", taskbar.error());
  }
  (void)main->set_shadow(false);
  style_frame(main->label());
  auto flags = std::make_shared<modules::MainWindowFlags>();
  main->on_event([app, main, state, flags](const fw::WindowEvent& event) {
    modules::handle_main_window_event(app, main, state, *flags, event);
  });
  return {};
}

}  // namespace melvra::app
