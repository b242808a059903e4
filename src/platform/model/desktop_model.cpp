/*
 * Models the taskbar and the window frame in memory: the calls in `taskbar` and `window_frame`
 * record what they were asked in one process-wide state, and those in `model` show it as JSON,
 * play the user's or the shell's part, or clear it. That state is guarded by a single mutex, which
 * is released before a window's handler runs. A failure queued by fail_next is used up by the next
 * call of its operation, which then returns the error and changes nothing.
 */
#include "platform/model/desktop_model.h"

#include <mutex>
#include <optional>

#include "core/codec.h"

#include "platform/taskbar.h"
#include "platform/window_frame.h"

namespace melvra::platform {

namespace {

// An entry can exist without handlers, because adding or updating buttons creates it on demand;
// inspect_taskbar therefore judges "subclassed" by the click handler, not by the entry.
struct Subclass {
  taskbar::SubclassHandlers handlers;
  std::optional<taskbar::Buttons> buttons;  // none until added
};

struct Icon {
  std::uint64_t handle = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;  // as 32-bit little-endian values; shown by their SHA-256 when inspected
};

struct Desktop {
  std::mutex mutex;
  // A multimap, so that several failures can wait for the same operation, one for each coming
  // call.
  std::multimap<std::string, std::string> failures;
  // Starts at 1, so 0 is not handed out as a handle, and goes on counting across reset, so an old
  // handle cannot match a new icon.
  std::uint64_t next_icon = 1;
  std::vector<Icon> live_icons;
  std::map<std::string, Subclass> subclasses;
  std::map<std::string, std::map<std::uint32_t, std::uint32_t>> attributes;
  std::map<std::string, bool> system_menu;
};

Desktop& desktop() {
  static Desktop instance;
  return instance;
}

// Caller holds the lock.
std::expected<void, std::string> take_failure(Desktop& d, const std::string& operation) {
  const auto found = d.failures.find(operation);
  if (found == d.failures.end()) return {};
  // Copied out before the erase, which destroys the stored text.
  std::string error = found->second;
  d.failures.erase(found);
  return std::unexpected(std::move(error));
}

}  // namespace

namespace taskbar {

std::expected<std::uint64_t, std::string> create_icon(const IconImage& image) {
  std::string bytes;
  bytes.reserve(image.pixels.size() * 4);
  for (const std::uint32_t pixel : image.pixels) {
    // Lowest byte first whatever the machine's own order: 0x11223344 is stored as 44 33 22 11,
    // which keeps the SHA-256 the same everywhere.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((pixel >> shift) & 0xFFU));
  }
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  // Tested before the counter moves, so a failed call uses up no handle.
  if (auto failed = take_failure(d, "taskbar.icons"); !failed) return std::unexpected(failed.error());
  const std::uint64_t handle = d.next_icon++;
  d.live_icons.push_back({handle, image.width, image.height, std::move(bytes)});
  return handle;
}

void destroy_icons(const Icons& icons) {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  // A handle that is not live, or is listed twice, simply matches nothing.
  for (const auto icon : icons) std::erase_if(d.live_icons, [&](const Icon& live) { return live.handle == icon; });
}

// recreate_taskbar_entry sends this same value, so a handler that compares its message with this
// function's result recognises it.
std::uint32_t button_created_message() { return 0xC0F1; }

std::expected<void, std::string> install_subclass(const std::string& window, SubclassHandlers handlers) {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  if (auto failed = take_failure(d, "taskbar.subclass"); !failed) return failed;
  // Replaces the handlers only; buttons already added to the window stay.
  d.subclasses[window].handlers = std::move(handlers);
  return {};
}

void remove_subclass(const std::string& window) {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  // Takes the window's buttons along with its handlers, so they can be added afresh afterwards.
  d.subclasses.erase(window);
}

// As the shell does: an entry takes its buttons once, and only buttons it
// has can be updated.
std::expected<void, std::string> add_buttons(const std::string& window, const Buttons& buttons) {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  if (auto failed = take_failure(d, "taskbar.add"); !failed) return failed;
  auto& subclass = d.subclasses[window];
  if (subclass.buttons) return std::unexpected(std::string("the buttons were already added"));
  subclass.buttons = buttons;
  return {};
}

std::expected<void, std::string> update_buttons(const std::string& window, const Buttons& buttons) {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  if (auto failed = take_failure(d, "taskbar.update"); !failed) return failed;
  auto& subclass = d.subclasses[window];
  if (!subclass.buttons) return std::unexpected(std::string("there are no buttons to update"));
  // Matched by id: shown buttons that are not mentioned keep their state, and an unknown id adds
  // nothing. If an id comes twice, the later one wins.
  for (auto& shown : *subclass.buttons) {
    for (const auto& button : buttons) {
      if (button.id == shown.id) shown = button;
    }
  }
  return {};
}

}  // namespace taskbar

namespace window_frame {

std::expected<void, std::string> set_attribute(const std::string& window, std::uint32_t attribute, std::uint32_t value) {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  if (auto failed = take_failure(d, "frame.attribute"); !failed) return failed;
  d.attributes[window][attribute] = value;
  return {};
}

std::expected<void, std::string> add_system_menu_style(const std::string& window) {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  d.system_menu[window] = true;
  return {};
}

}  // namespace window_frame

namespace model {

void fail_next(const std::string& operation, const std::string& error) {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  d.failures.emplace(operation, error);
}

bool click_taskbar_button(const std::string& window, int id) {
  // The handler is copied under the lock and called without it. It may well call back into
  // update_buttons, which takes the same non-recursive mutex and would otherwise deadlock.
  std::function<void(std::uint32_t)> handler;
  {
    auto& d = desktop();
    std::lock_guard lock(d.mutex);
    const auto found = d.subclasses.find(window);
    if (found == d.subclasses.end() || !found->second.handlers.clicked) return false;
    handler = found->second.handlers.clicked;
  }
  // The id is passed on without checking that the window shows such a button; true means only that
  // a click handler was called.
  handler(static_cast<std::uint32_t>(id));
  return true;
}

bool recreate_taskbar_entry(const std::string& window) {
  std::function<void(std::uint32_t)> handler;
  {
    auto& d = desktop();
    std::lock_guard lock(d.mutex);
    const auto found = d.subclasses.find(window);
    if (found == d.subclasses.end() || !found->second.handlers.message) return false;
    // Cleared before the handler runs, so that it can call add_buttons at once; with the old
    // buttons in place that call would be refused.
    found->second.buttons.reset();
    handler = found->second.handlers.message;
  }
  handler(taskbar::button_created_message());
  return true;
}

nlohmann::json inspect_taskbar() {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  nlohmann::json windows = nlohmann::json::object();
  for (const auto& [label, subclass] : d.subclasses) {
    // Stays null until buttons are added, which tells that state apart from an added but empty
    // list.
    nlohmann::json buttons = nullptr;
    if (subclass.buttons) {
      buttons = nlohmann::json::array();
      for (const auto& button : *subclass.buttons)
        buttons.push_back({{"id", button.id}, {"icon", button.icon}, {"tooltip", button.tooltip}});
    }
    windows[label] = {{"subclassed", static_cast<bool>(subclass.handlers.clicked)}, {"buttons", std::move(buttons)}};
  }
  nlohmann::json icons = nlohmann::json::array();
  for (const auto& icon : d.live_icons) {
    icons.push_back({{"handle", icon.handle},
                     {"width", icon.width},
                     {"height", icon.height},
                     {"sha256", core::hex_encode(core::sha256(icon.pixels))}});
  }
  return {{"windows", windows}, {"live_icons", d.live_icons.size()}, {"icons", icons}};
}

nlohmann::json inspect_frames() {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [label, attributes] : d.attributes) {
    nlohmann::json listed = nlohmann::json::object();
    // JSON keys are text, so attribute 20 is listed under "20".
    for (const auto& [attribute, value] : attributes) listed[std::to_string(attribute)] = value;
    // Being present is enough, as only true is ever stored.
    out[label] = {{"attributes", listed}, {"system_menu", d.system_menu.contains(label)}};
  }
  return out;
}

// The icon counter is left alone; tests should not expect handles to start again at 1.
void reset() {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  d.failures.clear();
  d.live_icons.clear();
  d.subclasses.clear();
  d.attributes.clear();
  d.system_menu.clear();
}

}  // namespace model

}  // namespace melvra::platform
