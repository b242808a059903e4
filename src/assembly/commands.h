// The command dispatcher: the program's own commands matched by exact name.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "config/identity.h"
#include "core/runtime.h"
#include "framework/api/app.h"

namespace melvra::assembly {

inline constexpr std::string_view kAppVersionText = config::kVersionText;
inline constexpr std::string_view kStreamNotInitialized = "Stream server not initialized";

// A body run as a task: reads its own arguments, does its work, and returns
// the reply or the error text; the dispatcher answers the invoke with it.
using TaskBody = std::function<core::Task<fw::Result<fw::Reply>>(fw::AppHandle, fw::Invoke)>;
// A command answered on the main thread before the dispatcher returns.
using InlineBody = std::function<void(const fw::AppHandle&, fw::Invoke&)>;

struct CommandEntry {
  std::string_view name;
  TaskBody task;      // set for commands that run as tasks
  InlineBody inline_;  // set for commands answered on the spot
};

// The commands built so far, in comparison order.
std::span<const CommandEntry> command_table();

// The framework's invoke handler: true when the name is one of the table's
// (the invoke is then answered, now or by its task), false otherwise.
bool invoke_handler(const fw::AppHandle& app, fw::Invoke invoke);

}  // namespace melvra::assembly
