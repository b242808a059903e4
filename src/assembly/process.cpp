#include "assembly/process.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "core/crash.h"
#include "core/log.h"
#include "core/thread.h"
#include "assembly/proxy_marker.h"
#include "platform/app_identity.h"
#include "platform/audio_sessions.h"

namespace melvra::assembly {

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

void set_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) crash::panic(fmt::format("failed to set {}", name));
}

[[noreturn]] void on_terminate() {
  // An exception that nothing caught, or a noexcept boundary it crossed: log it
  // as a fatal error before the process aborts.
  crash::report_escaped(std::current_exception());
  std::abort();
}

constexpr std::string_view kUsage =
    "Usage: melvra [--help | --version] [FILE | LINK]...\n"
    "The desktop client of the Melvra music service.\n"
    "\n"
    "Preset files (.melvrapreset), playlist files (.melvraplaylist) and melvra:// links\n"
    "given here are opened by the program; when it runs already, they go to the running\n"
    "copy, which comes to the front.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the program's version and exit\n";

}  // namespace

std::optional<std::string> informational_text(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help") return std::string(kUsage);
    if (args[i] == "--version") return fmt::format("melvra {}\n", config::kVersionText);
  }
  return std::nullopt;
}

std::string first_browser_args() { return fmt::format("{}", fmt::join(kFirstBrowserArgs, " ")); }

void set_browser_args_env(std::string_view args) { set_env(kBrowserArgsVariable, std::string(args)); }

platform::SoundLabel sound_label() {
  return {.name = "Melvra", .icon_name = std::string(config::kIdentifier), .id = std::string(config::kIdentifier)};
}

void start_sound_labelling() {
  auto labelling = core::start_thread([] { platform::label_audio_sessions_loop(sound_label().name); });
  if (!labelling) crash::panic("failed to spawn thread: " + labelling.error());
  labelling->detach();
}

StartEnvironment prepare_environment() {
  StartEnvironment out;
  out.inherited_proxies = net::ProxyEnvironment::from_process();
  out.proxy_url = read_proxy_marker();
  if (out.proxy_url) {
    set_env("http_proxy", *out.proxy_url);
    set_env("https_proxy", *out.proxy_url);
    set_env("all_proxy", *out.proxy_url);
    set_browser_args_env(browser_args_with_proxy(*out.proxy_url));
  } else {
    set_browser_args_env(browser_args_without_proxy());
  }
  // The web engine's children play the sound; they and every other sound
  // client below this process carry the program's name and icon from here.
  const char* user_properties = std::getenv(platform::kSoundPropertiesVariable);
  set_env(platform::kSoundPropertiesVariable,
          platform::merge_sound_properties(
              user_properties != nullptr ? std::optional<std::string_view>(user_properties) : std::nullopt,
              sound_label()));
  return out;
}

int process_main(int argc, char** argv, RunBody run) {
  std::vector<std::string> args(argv, argv + argc);
  if (const auto text = informational_text(args)) {
    std::fputs(text->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // The crash log comes first, so that whatever goes wrong from here on,
  // an uncaught error or a fatal signal, is written down.
  std::set_terminate(&on_terminate);
  crash::install_fatal_signal_handlers();

  // The library search-path restrictions of the Windows loader have no
  // counterpart here: the dynamic loader only searches the system paths and
  // the program's own run path.

  // Logging next: reading the proxy marker may log that it was refused.
  if (!log::init_from_env()) crash::panic("failed to install the logger: a logger is already installed");

  // The environment is written while this is still the only thread: the
  // labelling thread, the runtime's workers and every library after them
  // only read it.
  StartEnvironment environment = prepare_environment();
  platform::set_app_user_model_id(kAppUserModelId);

  // Stream labels live as long as the process, on a thread of their own.
  start_sound_labelling();

  // The start-up runtime: a small pool beside the main thread for the
  // stream listener, the backend client and the stop signals
  // (core/runtime.h tells which work runs where).
  auto runtime = core::Runtime::create({.workers = 2, .stack_size = 2 * 1024 * 1024});
  if (!runtime) crash::panic(runtime.error());

  const int code = run(**runtime, std::move(environment), std::move(args));
  (*runtime)->shutdown();
  return code;
}

}  // namespace melvra::assembly
