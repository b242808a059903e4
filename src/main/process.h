// Process start: crash log, fatal-signal log, browser switches, shell
// identity, the labelling thread, logging and the start-up task runtime.
#pragma once

#include <string>
#include <string_view>

#include "core/runtime.h"

namespace melvra::main {

inline constexpr std::string_view kAppUserModelId = "com.melvra.app";
inline constexpr const char* kBrowserArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

// The switches that hold until `run` replaces them, joined by blanks.
std::string first_browser_args();

// Sets the browser-switch variable; failing to is fatal.
void set_browser_args_env(std::string_view args);

// The program's entry; returns the process exit code.
int process_main();

// The application body, run on the start-up runtime. Returns the exit code.
core::Task<int> run();

}  // namespace melvra::main
