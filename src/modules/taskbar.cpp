#include "modules/taskbar.h"

#include "core/log.h"
#include "modules/media.h"

namespace melvra::modules {

namespace {
constexpr const char* kTarget = "melvra_lib::modules::taskbar";

// Button ids as the taskbar reports them.
const char* action_of(int id) {
  switch (id) {
    case 1: return "previous";
    case 2: return "toggle";
    case 3: return "next";
    default: return nullptr;
  }
}
}  // namespace

std::atomic<TaskbarSubclassData*>& taskbar_subclass_data() {
  static std::atomic<TaskbarSubclassData*> data{nullptr};
  return data;
}

std::expected<platform::taskbar::Icons, std::string> create_taskbar_icons() { return platform::taskbar::create_icons(); }

fw::Result<> add_taskbar_buttons(const std::string& window, const TaskbarSubclassData& data) {
  return platform::taskbar::set_buttons(window, data.icons, data.is_playing.load());
}

void release_taskbar_icons(TaskbarSubclassData* data) {
  if (data == nullptr) return;
  TaskbarSubclassData* expected = data;
  taskbar_subclass_data().compare_exchange_strong(expected, nullptr);
  platform::taskbar::destroy_icons(data->icons);
  delete data;
}

void on_taskbar_button(const fw::AppHandle& app, const std::string& action) { emit_media_button(app, action); }

fw::Result<> setup_taskbar_controls(const fw::AppHandle& app, const std::string& window) {
  const std::uint32_t message = platform::taskbar::button_created_message();
  auto icons = create_taskbar_icons();
  if (!icons) return std::unexpected(icons.error());
  auto* data = new TaskbarSubclassData();
  data->on_button = [app](const std::string& action) { on_taskbar_button(app, action); };
  data->icons = *icons;
  data->button_created_message = message;
  auto installed = platform::taskbar::install_subclass(window, [data](int id) {
    if (const char* action = action_of(id)) data->on_button(action);
  });
  if (!installed) {
    release_taskbar_icons(data);
    return std::unexpected(std::string("failed to install taskbar window subclass"));
  }
  taskbar_subclass_data().exchange(data);
  if (auto added = add_taskbar_buttons(window, *data); !added) {
    MELVRA_ERROR(kTarget, log::tag::win, "taskbar controls setup failed: {}", added.error());
  }
  return {};
}

fw::Result<> set_taskbar_playing(const fw::AppHandle& app, bool playing) {
  TaskbarSubclassData* data = taskbar_subclass_data().load();
  if (data == nullptr) return {};
  data->is_playing = playing;
  if (!app.window("main")) return {};
  return add_taskbar_buttons("main", *data);
}

}  // namespace melvra::modules
