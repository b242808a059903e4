// The stream proxy alone in a process, so that a script can load it with
// wrk and curl and read its memory from /proc. It runs the server as the
// program does (same runtime size, no proxy of the user's), except that the
// warm-up is off and loopback addresses may be fetched: the origin of a
// benchmark is a local server.
//
//   melvra_stream_bench_proxy [--workers N] [--timeout-ms MS]
//
// Prints the listening port and, on a second line, the upstream client's
// read size in bytes (a fair reference reads as much at a time), then serves
// until its standard input reaches its end or it gets SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "stream/server.h"
#include "stream/target.h"
#include "stream/upstream.h"

namespace {

using namespace melvra;

struct Settings {
  // The program's start-up runtime, which the server lives on, has two.
  std::size_t workers = 2;
  std::chrono::milliseconds stream_timeout = std::chrono::seconds(60);
};

std::optional<std::size_t> parse_count(const char* text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value == 0) return std::nullopt;
  return value;
}

std::optional<Settings> parse_arguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const auto value = parse_count(argv[++i]);
    if (!value) return std::nullopt;
    if (name == "--workers") settings.workers = *value;
    else if (name == "--timeout-ms") settings.stream_timeout = std::chrono::milliseconds(*value);
    else return std::nullopt;
  }
  return settings;
}

// The product's rule, less loopback: everything else private stays refused,
// so a target that strays off this machine is still caught.
stream::TargetGuard loopback_guard() {
  stream::TargetGuard guard = stream::TargetGuard::system();
  guard.forbidden = [](const stream::Address& address) {
    return !address.is_loopback() && stream::is_forbidden_ip(address);
  };
  return guard;
}

}  // namespace

int main(int argc, char** argv) {
  const auto settings = parse_arguments(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "usage: %s [--workers N] [--timeout-ms MS]\n", argv[0]);
    return 2;
  }
  log::init_from_env();

  // Every thread started from here on inherits the mask, so the stop signals
  // reach only the sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto runtime = core::Runtime::create({.workers = settings->workers, .stack_size = 2 * 1024 * 1024});
  if (!runtime) {
    std::fprintf(stderr, "runtime: %s\n", runtime.error().c_str());
    return 1;
  }
  stream::ServerOptions options;
  options.warm_up = false;
  options.guard = loopback_guard();
  options.stream_timeout = settings->stream_timeout;
  auto state = stream::start_stream_server(**runtime, std::nullopt, std::move(options));
  if (!state) {
    std::fprintf(stderr, "bind: %s\n", state.error().c_str());
    return 1;
  }
  std::printf("%u\n%zu\n", static_cast<unsigned>((*state)->port), stream::kStreamReadSize);
  std::fflush(stdout);

  // The end of standard input stands for a stop signal, so a script that
  // dies without cleaning up still takes the server with it.
  std::thread([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::kill(::getpid(), SIGUSR1);
  }).detach();

  int received = 0;
  sigwait(&stop, &received);
  (*runtime)->shutdown();
  // exit, not a return: the stdin reader may still be blocked in read, and
  // the exit handlers (the allocator's statistics among them) should run.
  std::exit(0);
}
