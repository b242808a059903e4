// Process start: crash log, fatal-signal log, logging, the environment
// (proxy variables and browser switches), shell identity, the labelling
// thread and the start-up task runtime.
//
// The environment is written only here, before the first thread of the
// process starts: setenv beside threads that read the environment (the C
// library, GLib and libcurl do) is undefined behaviour.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/identity.h"
#include "core/runtime.h"
#include "net/proxy.h"
#include "platform/audio_sessions.h"

namespace melvra::assembly {

inline constexpr std::string_view kAppUserModelId = config::kIdentifier;
inline constexpr const char* kBrowserArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

// The first switches of every window, joined by blanks; the proxy marker
// decides what follows them (proxy_marker.h).
std::string first_browser_args();

// Sets the browser-switch variable; failing to is fatal.
void set_browser_args_env(std::string_view args);

// How the sound settings name the program's streams: "Melvra", with the
// program's identifier as icon name and id.
platform::SoundLabel sound_label();

// Starts the labelling thread (platform/audio_sessions.h) for the life of
// the process; failing to is fatal.
void start_sound_labelling();

// What process start settles before the first thread, for the assembly.
struct StartEnvironment {
  // The proxy an earlier run left behind (proxy_marker.h).
  std::optional<std::string> proxy_url;
  // The proxy variables as the program found them, before the marker's
  // were written. The backend client keeps to these: its proxy is the
  // user's own, never the one the marker names.
  net::ProxyEnvironment inherited_proxies;
};

// Reads the proxy marker, then writes the proxy variables (http_proxy,
// https_proxy and all_proxy, for child processes and the pages) when there
// is a proxy, the browser switches with or without it, and the sound label
// that every sound client of the process tree inherits. Call before any
// thread starts; needs the logger (a marker that holds no proxy URL is
// logged).
StartEnvironment prepare_environment();

// The application body, on the main thread: assembles the app on its window
// engine, builds it and runs its event loop. `startup` keeps running beside
// it. Returns the exit code the loop ended with.
using RunBody = int (*)(core::Runtime& startup, StartEnvironment environment, std::vector<std::string> args);

// What `--help` or `--version` among the arguments (program path first)
// prints: the first of the two decides. None for any other start.
std::optional<std::string> informational_text(const std::vector<std::string>& args);

// The program's entry: prepares the process, then hands over to `run`;
// returns the process exit code. A start that asks for help or the version
// prints it and returns 0 at once: it opens no window and hands nothing to a
// running copy.
int process_main(int argc, char** argv, RunBody run);

}  // namespace melvra::assembly
