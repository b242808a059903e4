// Process start: crash log, fatal-signal log, browser switches, shell
// identity, the labelling thread, logging and the start-up task runtime.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/identity.h"
#include "core/runtime.h"

namespace melvra::main {

inline constexpr std::string_view kAppUserModelId = config::kIdentifier;
inline constexpr const char* kBrowserArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

// The switches that hold until `run` replaces them, joined by blanks.
std::string first_browser_args();

// Sets the browser-switch variable; failing to is fatal.
void set_browser_args_env(std::string_view args);

// The application body, on the main thread: assembles the app on its window
// engine, builds it and runs its event loop. `startup` keeps running beside
// it. Returns the exit code the loop ended with.
using RunBody = int (*)(core::Runtime& startup, std::vector<std::string> args);

// The program's entry: prepares the process, then hands over to `run`;
// returns the process exit code.
int process_main(int argc, char** argv, RunBody run);

}  // namespace melvra::main
