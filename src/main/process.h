// Process start: crash log, fatal-signal log, browser switches, shell
// identity, the labelling thread, logging and the start-up task runtime.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"

namespace melvra::main {

inline constexpr std::string_view kAppUserModelId = "com.melvra.app";
inline constexpr const char* kBrowserArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

// The switches that hold until `run` replaces them, joined by blanks.
std::string first_browser_args();

// Sets the browser-switch variable; failing to is fatal.
void set_browser_args_env(std::string_view args);

// The program's entry; returns the process exit code.
int process_main(int argc, char** argv);

// The application body, on the main thread: assembles the app, builds it and
// runs its event loop. `startup` keeps running beside it. Returns the exit
// code the loop ended with.
int run(core::Runtime& startup, std::vector<std::string> args);

}  // namespace melvra::main
