#include "gui/engine.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "api/realtime/session.h"
#include "api/realtime/slot.h"
#include "core/log.h"
#include "framework/gtk/gtk_dialogs.h"
#include "framework/gtk/x11_shortcuts.h"
#include "assembly/assembly.h"
#include "stream/state.h"

namespace melvra::gui {

int run(core::Runtime& startup, assembly::StartEnvironment environment, std::vector<std::string> args) {
  assembly::Assembled assembled = assembly::assemble(startup, std::move(environment), std::move(args));
  // Process start has put the browser switches in the environment; the
  // engine's main thread is this one.
  auto backend = create_engine();
  if (!backend) {
    MELVRA_ERROR("melvra", log::tag::sys, "cannot start the window engine: {}", backend.error());
    std::fprintf(stderr, "melvra: cannot start the window engine: %s\n", backend.error().c_str());
    return 1;
  }
  assembled.builder.manage<fw::DialogHost>(fw::gtk::make_dialog_host());
  if (auto shortcuts = fw::gtk::X11ShortcutHost::create()) {
    assembled.builder.manage<fw::ShortcutHost>(std::move(*shortcuts));
  } else {
    MELVRA_WARN("melvra", log::tag::sys, "global shortcuts are not available: {}", shortcuts.error());
  }
  fw::App app = assembly::build_app(std::move(assembled), std::move(*backend));

  // A stop signal ends the program as a quit from the tray would.
  boost::asio::signal_set stop_signals(startup.io(), SIGINT, SIGTERM);
  stop_signals.async_wait([handle = app.handle()](const boost::system::error_code& error, int signal_number) {
    if (error) return;
    MELVRA_INFO("melvra", log::tag::sys, "stopping on signal {}", signal_number);
    handle.exit(0);
  });
  const int code = app.run();
  stop_signals.cancel();
  // The stream server's state is shared by the app and the server's
  // connections on the start-up runtime; its client belongs to that runtime
  // and goes before the runtime ends.
  if (const auto server = app.handle().state<stream::StreamState>()) server->client.set(nullptr);
  // Likewise the realtime session: stopped, and given a moment to let go of
  // its stream, so that no late gRPC callback reaches an ended runtime.
  realtime::stop_realtime();
  for (int waited = 0; realtime::realtime_tasks_alive() > 0 && waited < 200; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return code;
}

}  // namespace melvra::gui
