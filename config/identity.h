// The program's identifier and version. Both are settings of the build,
// written once in the top CMakeLists.txt (MELVRA_APP_IDENTIFIER and
// project(VERSION)) and handed to every user of the build-settings library as
// compile definitions; code that needs them as literals (to join them into
// longer ones) uses the macros, everything else these constants.
#pragma once

#include <string_view>

#if !defined(MELVRA_APP_IDENTIFIER) || !defined(MELVRA_VERSION) || !defined(MELVRA_VERSION_TAGGED)
#error "the program's identifier and version are defined by the build: link melvra_build_settings"
#endif

namespace melvra::config {

// Reverse-DNS, e.g. "com.example.app".
inline constexpr std::string_view kIdentifier = MELVRA_APP_IDENTIFIER;
// "<major>.<minor>.<patch>.<revision>": what the pages and the backend are told.
inline constexpr std::string_view kVersionText = MELVRA_VERSION;
// "<major>.<minor>.<patch>+rev.<revision>": the compiled context's version.
inline constexpr std::string_view kVersion = MELVRA_VERSION_TAGGED;

}  // namespace melvra::config
