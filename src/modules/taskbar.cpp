#include "modules/taskbar.h"

namespace melvra::modules {

std::atomic<TaskbarSubclassData*>& taskbar_subclass_data() {
  static std::atomic<TaskbarSubclassData*> data{nullptr};
  return data;
}

fw::Result<> set_taskbar_playing(const fw::AppHandle& app, bool playing) {
  TaskbarSubclassData* data = taskbar_subclass_data().load();
  if (data == nullptr) return {};
  data->is_playing = playing;
  if (!app.window("main")) return {};
  // The buttons are drawn from `is_playing` by the platform's taskbar layer.
  return {};
}

}  // namespace melvra::modules
