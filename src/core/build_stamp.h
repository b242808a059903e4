// The build stamp: one identifier made at build time that the program and
// every module of the same build carry (see build_stamp.cmake for when it
// changes). The loader (module.h) refuses a module whose stamp differs, so a
// module whose tables may be laid out differently never gets called.
//
// Each file that includes this header is compiled again whenever the stamp
// changes: only the loader and the module entries include it.
#pragma once

#include <string_view>

#include "core/build_stamp_value.h"  // generated: MELVRA_BUILD_STAMP

namespace melvra::core {

inline constexpr std::string_view kBuildStamp = MELVRA_BUILD_STAMP;

// The symbol under which a module carries its stamp: an array of characters
// ending in a zero byte.
inline constexpr const char* kModuleStampSymbol = "melvra_module_stamp";

}  // namespace melvra::core

// Defines the module's stamp; once in each module, beside its entry.
#define MELVRA_MODULE_STAMP() \
  extern "C" __attribute__((visibility("default"), used)) const char melvra_module_stamp[] = MELVRA_BUILD_STAMP
