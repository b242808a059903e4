// Runs an Asio loop on the calling thread, as the runtime's workers do.
#pragma once

#include <boost/asio/io_context.hpp>

namespace melvra::core {

// Runs `io` until it stops; a panic or exception that escapes a handler is
// logged and ends that handler alone.
void run_loop(boost::asio::io_context& io);

}  // namespace melvra::core
