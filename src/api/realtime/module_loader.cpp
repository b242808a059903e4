// The program's side of the realtime module (module.h): the module is loaded
// on the first command that needs it, on the blocking pool, and a missing or
// unfit module answers that command with the reason instead of a session.
#include <string>

#include "api/realtime/commands.h"
#include "api/realtime/module.h"
#include "api/realtime/session.h"
#include "api/realtime/slot.h"
#include "core/module.h"

namespace melvra::realtime {

namespace {

constinit core::LazyModule<ModuleTable> g_module{kModuleFile, kModuleEntry};

core::Task<std::expected<const ModuleTable*, std::string>> module_for(const fw::AppHandle& app) {
  if (const ModuleTable* table = g_module.loaded()) co_return table;
  // Loading maps and binds dozens of libraries: not on a task worker.
  auto loaded = co_await core::run_blocking(app.blocking(), [] { return g_module.get(); });
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::move(*loaded);
}

}  // namespace

core::Task<fw::Result<fw::Reply>> realtime_command(fw::AppHandle app, fw::Invoke invoke) {
  auto table = co_await module_for(app);
  if (!table) co_return std::unexpected(std::move(table.error()));
  co_return co_await (*table)->realtime_command(std::move(app), std::move(invoke));
}

core::Task<fw::Result<fw::Reply>> realtime_send_command(fw::AppHandle app, fw::Invoke invoke) {
  auto table = co_await module_for(app);
  if (!table) co_return std::unexpected(std::move(table.error()));
  co_return co_await (*table)->realtime_send_command(std::move(app), std::move(invoke));
}

// Without the module there has never been a session.
void stop_realtime() {
  if (const ModuleTable* table = g_module.loaded()) table->stop_realtime();
}

std::size_t realtime_tasks_alive() {
  const ModuleTable* table = g_module.loaded();
  return table != nullptr ? table->realtime_tasks_alive() : 0;
}

}  // namespace melvra::realtime
