#include "main/process.h"

#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "core/crash.h"
#include "core/log.h"
#include "core/thread.h"
#include "platform/app_identity.h"
#include "platform/audio_sessions.h"

namespace melvra::main {

namespace {

constexpr std::string_view kFirstBrowserArgs[] = {
    "--app-name=Melvra",
    "--app-user-model-id=" MELVRA_APP_IDENTIFIER,
    "--disable-features=HardwareMediaKeyHandling,MediaSessionService,GlobalMediaControls,"
    "CalculateNativeWinOcclusion,AudioServiceOutOfProcess,AudioServiceSandbox",
    "--autoplay-policy=no-user-gesture-required",
    "--disable-extensions",
    "--disable-component-extensions-with-background-pages",
    "--disable-dev-shm-usage",
    "--disable-logging",
    "--use-fake-ui-for-media-stream",
    "--enable-gpu-rasterization",
    "--enable-zero-copy",
    "--ignore-gpu-blocklist",
};

[[noreturn]] void on_terminate() {
  // An exception that nothing caught, or a noexcept boundary it crossed: log it
  // as a fatal error before the process aborts.
  crash::report_escaped(std::current_exception());
  std::abort();
}

}  // namespace

std::string first_browser_args() { return fmt::format("{}", fmt::join(kFirstBrowserArgs, " ")); }

void set_browser_args_env(std::string_view args) {
  if (::setenv(kBrowserArgsVariable, std::string(args).c_str(), 1) != 0) {
    crash::panic(fmt::format("failed to set {}", kBrowserArgsVariable));
  }
}

int process_main(int argc, char** argv, RunBody run) {
  // 1-2: the crash log for fatal errors and fatal signals.
  std::set_terminate(&on_terminate);
  crash::install_fatal_signal_handlers();

  // The library search-path restrictions of the Windows loader have no
  // counterpart here: the dynamic loader only searches the system paths and
  // the program's own run path.

  set_browser_args_env(first_browser_args());
  platform::set_app_user_model_id(kAppUserModelId);

  auto labelling = core::start_thread(&platform::label_audio_sessions_loop);
  if (!labelling) crash::panic("failed to spawn thread: " + labelling.error());
  labelling->detach();

  if (!log::init_from_env()) crash::panic("failed to install the logger: a logger is already installed");

  auto runtime = core::Runtime::create({.workers = 2, .stack_size = 2 * 1024 * 1024});
  if (!runtime) crash::panic(runtime.error());

  const int code = run(**runtime, std::vector<std::string>(argv, argv + argc));
  (*runtime)->shutdown();
  return code;
}

}  // namespace melvra::main
