/*
 * Carries window geometry between runs through a JSON file and an in-memory map keyed by window
 * label. At setup the file is parsed into the shared store, and each newly built window then looks
 * up its label there and has the matching record applied. A save goes the other way: it copies the
 * map, lets the live windows update their records, merges the result back and writes the file out.
 * The store's mutex guards the map and the file path, and is released before any window is queried
 * or changed.
 */
#include "framework/plugins/window_state.h"

#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "core/files.h"
#include "framework/api/core/paths.h"

namespace melvra::fw::plugins {

namespace {

// Zero, negative, fractional and oversized values all count as absent. The range is checked on 64
// bits before narrowing, so 4294967296 is refused instead of turning into 0.
std::optional<std::uint32_t> dimension(const Json& entry, std::string_view key) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_number_unsigned()) return std::nullopt;
  const auto value = found->get<std::uint64_t>();
  if (value == 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Unlike a dimension, a coordinate may be zero or negative: a display to the left of the primary
// one can put a window at x = -1920.
std::optional<std::int32_t> coordinate(const Json& entry, std::string_view key) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_number_integer()) return std::nullopt;
  const auto value = found->get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// A member of another type counts as missing, so "maximized": 1 gives the fallback.
bool flag(const Json& entry, std::string_view key, bool fallback) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// The right and bottom edges are exclusive: a monitor at x = 1920 with width 1920 holds 1920 to
// 3839, and 3840 falls to its neighbour. The 64-bit edges keep position plus size from
// overflowing.
bool holds(const Monitor& monitor, Position point) {
  const std::int64_t left = monitor.position.x;
  const std::int64_t top = monitor.position.y;
  return point.x >= left && point.x < left + monitor.size.width && point.y >= top &&
         point.y < top + monitor.size.height;
}

// Readers see the old file or the new one, never a part.
Result<> write_whole(const std::filesystem::path& file, const std::string& text) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(error.message());
  return core::replace_file(file, text, 0600);
}

// Far more than any set of windows needs.
constexpr std::uintmax_t kMaxStateBytes = 1 << 20;

// Only a plain file of a sane size is read: a pipe at that path would hold
// the start for ever, a link to a device would fill the memory.
SavedWindows read_saved(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return {};
  const auto size = std::filesystem::file_size(file, error);
  // The size is checked before anything is loaded; a failed size query ends here too, with no
  // records.
  if (error || size > kMaxStateBytes) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_window_state(text.str());
}

// What a window reports now, laid over its earlier record.
SavedWindow observe(const Window& window, SavedWindow record, std::uint32_t flags) {
  // A failed query counts as hidden, so the recorded geometry survives it.
  const bool visible = window.is_visible().value_or(false);
  if ((flags & state_flags::visible) != 0) record.visible = visible;
  // A hidden window's geometry and state say nothing the user chose.
  if (!visible) return record;
  const bool minimized = window.is_minimized().value_or(false);
  const bool maximized = window.is_maximized().value_or(false);
  const bool fullscreen = window.is_fullscreen().value_or(false);
  if ((flags & state_flags::maximized) != 0) record.maximized = maximized;
  if ((flags & state_flags::fullscreen) != 0) record.fullscreen = fullscreen;
  // The state flags are already updated here, while size and position keep their earlier values. A
  // 1200x800 window maximized to 2560x1440 is recorded as maximized with 1200x800, the size it
  // returns to when unmaximized.
  if (minimized || maximized || fullscreen) return record;
  if ((flags & state_flags::size) != 0) {
    // A zero dimension would be dropped when the file is next parsed, so the earlier size is kept
    // instead.
    if (const auto size = window.inner_size(); size && size->width > 0 && size->height > 0) record.size = *size;
  }
  if ((flags & state_flags::position) != 0) {
    if (const auto position = window.outer_position()) record.position = *position;
  }
  return record;
}

// The order matters: the size is set before the outer size is read for centring, and the normal
// geometry is in place before the window is maximized or made full screen. Results are discarded,
// so one failed step does not stop the later ones.
void restore(const WindowStateSettings& settings, Window& window, const SavedWindow& saved) {
  if (settings.size && saved.size) (void)window.set_size(*saved.size);
  if (settings.position && saved.position) {
    const Size outer = window.outer_size().value_or(saved.size.value_or(Size{}));
    const auto monitors = window.available_monitors().value_or(std::vector<Monitor>{});
    const auto primary = window.primary_monitor().value_or(std::nullopt);
    if (const auto place = restored_position(*saved.position, outer, monitors, primary)) {
      (void)window.set_position(*place);
    }
  }
  if (settings.maximized && saved.maximized) (void)window.maximize();
  if (settings.fullscreen && saved.fullscreen) (void)window.set_fullscreen(true);
  if (settings.visible) (void)(saved.visible ? window.show() : window.hide());
}

}  // namespace

SavedWindows parse_window_state(std::string_view text) {
  SavedWindows out;
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // tests.
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return out;
  for (const auto& [label, entry] : document.items()) {
    if (!entry.is_object()) continue;
    SavedWindow window;
    const auto width = dimension(entry, "width");
    const auto height = dimension(entry, "height");
    // Width and height count only as a pair; one without the other leaves the size unset. The same
    // goes for x and y.
    if (width && height) window.size = Size{*width, *height};
    const auto x = coordinate(entry, "x");
    const auto y = coordinate(entry, "y");
    if (x && y) window.position = Position{*x, *y};
    window.maximized = flag(entry, "maximized", false);
    window.fullscreen = flag(entry, "fullscreen", false);
    // Defaults to true so that an entry lacking this member does not hide its window.
    window.visible = flag(entry, "visible", true);
    out.emplace(label, window);
  }
  return out;
}

std::string window_state_text(const SavedWindows& windows) {
  Json document = Json::object();
  for (const auto& [label, window] : windows) {
    Json entry = {{"maximized", window.maximized}, {"fullscreen", window.fullscreen}, {"visible", window.visible}};
    // An unset size or position is written as no keys at all, which parsing reads back as unset.
    if (window.size) {
      entry["width"] = window.size->width;
      entry["height"] = window.size->height;
    }
    if (window.position) {
      entry["x"] = window.position->x;
      entry["y"] = window.position->y;
    }
    document[label] = std::move(entry);
  }
  // Invalid UTF-8 in a label is replaced rather than making the dump throw.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Only the top-left corner is tested, so a window that hangs over a display's edge still keeps its
// saved place.
std::optional<Position> restored_position(Position saved, Size outer, const std::vector<Monitor>& monitors,
                                          const std::optional<Monitor>& primary) {
  for (const auto& monitor : monitors) {
    if (holds(monitor, saved)) return saved;
  }
  const std::optional<Monitor> target =
      primary ? primary : (monitors.empty() ? std::nullopt : std::optional(monitors.front()));
  if (!target) return std::nullopt;
  const auto centre = [](std::int32_t start, std::uint32_t span, std::uint32_t size) {
    // Start 1920, span 1920 and size 800 give 1920 + 1120 / 2 = 2480. The signed 64-bit difference
    // also allows a window larger than the display: span 1080 and size 1200 give an offset of -60.
    return static_cast<std::int32_t>(start + (static_cast<std::int64_t>(span) - static_cast<std::int64_t>(size)) / 2);
  };
  return Position{centre(target->position.x, target->size.width, outer.width),
                  centre(target->position.y, target->size.height, outer.height)};
}

Plugin window_state(WindowStateSettings settings) {
  // Both hooks and the plugin's managed state share this one store, which is how a save finds what
  // setup loaded.
  auto store = std::make_shared<WindowStateStore>();
  store->settings = settings;
  Plugin plugin{.name = "window-state"};
  plugin.settings = {{"file_name", settings.file_name},     {"size", settings.size},
                     {"position", settings.position},       {"maximized", settings.maximized},
                     {"decorations", settings.decorations}, {"fullscreen", settings.fullscreen},
                     {"visible", settings.visible}};
  plugin.state = store;
  plugin.state_type = std::type_index(typeid(WindowStateStore));
  plugin.setup = [store](const AppHandle& app) -> Result<> {
    // Without a configuration folder windows keep their declared state and
    // saves fail; the app runs on.
    auto folder = base_directory(app, static_cast<int>(BaseDirectory::app_config));
    if (!folder) return {};
    auto file = *folder / store->settings.file_name;
    auto saved = read_saved(file);
    std::lock_guard lock(store->mutex);
    store->file = std::move(file);
    store->saved = std::move(saved);
    return {};
  };
  plugin.on_window_created = [store](const AppHandle&, const std::shared_ptr<Window>& window) {
    std::optional<SavedWindow> saved;
    {
      std::lock_guard lock(store->mutex);
      // The record is copied out so that the window calls in restore run without the lock.
      if (const auto found = store->saved.find(window->label()); found != store->saved.end()) saved = found->second;
    }
    if (saved) restore(store->settings, *window, *saved);
  };
  return plugin;
}

Result<> save_window_state(const AppHandle& app, std::uint32_t flags) {
  const auto store = app.state<WindowStateStore>();
  if (!store) return std::unexpected(std::string("the window-state plugin is not registered"));
  SavedWindows records;
  {
    std::lock_guard lock(store->mutex);
    records = store->saved;
  }
  // The windows are asked without the lock: each question may wait for the
  // main thread.
  for (const auto& window : app.windows()) {
    const auto found = records.find(window->label());
    // A label without a record starts from the defaults. Parts not named in the flags keep their
    // earlier values, so flags of 0 rewrite the file with unchanged records.
    records[window->label()] = observe(*window, found != records.end() ? found->second : SavedWindow{}, flags);
  }
  std::lock_guard lock(store->mutex);
  if (store->file.empty()) return std::unexpected(std::string("there is no configuration folder"));
  // Records of windows that do not exist now stay as they were.
  for (auto& [label, record] : records) store->saved[label] = record;
  // The map is updated before the write, so after a failed write the new records remain in memory
  // for the next save. Holding the lock here keeps two saves from writing at once.
  return write_whole(store->file, window_state_text(store->saved));
}

}  // namespace melvra::fw::plugins
