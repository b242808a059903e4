// The entry of the realtime module: the session's functions that the
// program reaches through its loader.
#include "api/realtime/commands.h"
#include "api/realtime/module.h"
#include "api/realtime/session.h"
#include "api/realtime/slot.h"
#include "core/build_stamp.h"

MELVRA_MODULE_STAMP();

extern "C" __attribute__((visibility("default"))) const melvra::realtime::ModuleTable* melvra_realtime_module() {
  namespace rt = melvra::realtime;
  static const rt::ModuleTable table{
      .realtime_command = &rt::realtime_command,
      .realtime_send_command = &rt::realtime_send_command,
      .stop_realtime = &rt::stop_realtime,
      .realtime_tasks_alive = &rt::realtime_tasks_alive,
  };
  return &table;
}
