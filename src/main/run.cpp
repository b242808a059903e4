#include <csignal>
#include <memory>

#include <boost/asio/signal_set.hpp>

#include "core/log.h"
#include "framework/model/model_backend.h"
#include "main/assembly.h"
#include "main/process.h"

namespace melvra::main {

int run(core::Runtime& startup, std::vector<std::string> args) {
  // Created first: the engine's main thread is this one.
  auto backend = std::make_shared<fw::model::ModelBackend>();
  fw::App app = build_app(assemble(startup, std::move(args)), backend);

  // Until the window back end drives the process, it runs headless and ends
  // when it is asked to stop, as a quit from the tray would.
  boost::asio::signal_set stop_signals(startup.io(), SIGINT, SIGTERM);
  stop_signals.async_wait([handle = app.handle()](const boost::system::error_code& error, int signal_number) {
    if (error) return;
    MELVRA_INFO("melvra", log::tag::sys, "stopping on signal {}", signal_number);
    handle.exit(0);
  });
  const int code = app.run();
  stop_signals.cancel();
  return code;
}

}  // namespace melvra::main
