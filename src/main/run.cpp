#include <csignal>
#include <memory>

#include <boost/asio/signal_set.hpp>

#include "app/app_state.h"
#include "core/log.h"
#include "main/process.h"

namespace melvra::main {

core::Task<int> run() {
  auto state = std::make_shared<app::AppState>();

  // Until the window back end drives the process, it lives until it is asked
  // to stop.
  boost::asio::signal_set stop_signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
  const int signal_number = co_await stop_signals.async_wait(boost::asio::use_awaitable);
  MELVRA_INFO("melvra", log::tag::sys, "stopping on signal {}", signal_number);
  co_return 0;
}

}  // namespace melvra::main
