// The realtime session is built as a module of its own (melvra-realtime.so),
// so that grpc++ and its many libraries are loaded on the first `realtime`
// or `realtime_send` invoke and not at every start of the program.
//
// The program links module_loader.cpp, which holds the four functions that
// the rest of the program calls (the two command bodies of commands.h,
// `stop_realtime` of slot.h and `realtime_tasks_alive` of session.h) and
// forwards them to the module's table. The module holds the session itself;
// its own definitions of those four stay inside it.
#pragma once

#include <cstddef>

#include "core/runtime.h"
#include "framework/api/app.h"
#include "framework/api/invoke.h"

namespace melvra::realtime {

inline constexpr const char* kModuleFile = "melvra-realtime.so";
inline constexpr const char* kModuleEntry = "melvra_realtime_module";

// The module and the program of one build share the table's layout (the
// build stamp sees to it).
struct ModuleTable {
  core::Task<fw::Result<fw::Reply>> (*realtime_command)(fw::AppHandle app, fw::Invoke invoke) = nullptr;
  core::Task<fw::Result<fw::Reply>> (*realtime_send_command)(fw::AppHandle app, fw::Invoke invoke) = nullptr;
  void (*stop_realtime)() = nullptr;
  std::size_t (*realtime_tasks_alive)() = nullptr;
};

}  // namespace melvra::realtime
