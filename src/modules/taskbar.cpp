/*
 * Puts previous, play/pause and next buttons on a window's taskbar entry and turns clicks into
 * media actions. setup_taskbar_controls draws the icons, fills a heap-allocated
 * TaskbarSubclassData, installs the window subclass and only then publishes the pointer through
 * taskbar_subclass_data, where set_taskbar_playing finds it. The subclass handlers hold the same
 * raw pointer, so the subclass has to go before release_taskbar_icons frees the data. The play
 * state lives in that data, so buttons added again later show the current state.
 */
#include "modules/taskbar.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/log.h"
#include "modules/media.h"

namespace melvra::modules {

namespace {
constexpr const char* kTarget = "melvra_lib::modules::taskbar";

constexpr const char* kPreviousTooltip = "Previous";
constexpr const char* kPlayTooltip = "Play";
constexpr const char* kPauseTooltip = "Pause";
constexpr const char* kNextTooltip = "Next";

// Button ids as the taskbar reports them.
const char* action_of(std::uint32_t id) {
  // These ids must match the ones taskbar_buttons assigns; for any other id the null result makes
  // the click handler do nothing.
  switch (id) {
    case 1: return "previous";
    case 2: return "toggle";
    case 3: return "next";
    default: return nullptr;
  }
}
struct Point {
  double x;
  double y;
};

// Inclusive bounds.
struct Bar {
  double left, right, top, bottom;
  bool holds(Point p) const { return p.x >= left && p.x <= right && p.y >= top && p.y <= bottom; }
};

// The drawn area is the union of the bars and the triangle, in pixel units with y growing
// downwards like the rows.
struct Shape {
  std::vector<Bar> bars;
  std::optional<std::array<Point, 3>> triangle;
};

Shape shape_of(TaskbarIcon icon) {
  switch (icon) {
    case TaskbarIcon::previous:
      return {{{8, 10.75, 9, 23}}, std::array<Point, 3>{{{23.5, 8.5}, {23.5, 23.5}, {11.5, 16}}}};
    case TaskbarIcon::play: return {{}, std::array<Point, 3>{{{12, 8.5}, {12, 23.5}, {23.5, 16}}}};
    case TaskbarIcon::pause: return {{{10, 13.75, 8.5, 23.5}, {18.25, 22, 8.5, 23.5}}, std::nullopt};
    case TaskbarIcon::next: return {{{21.25, 24, 9, 23}}, std::array<Point, 3>{{{8.5, 8.5}, {8.5, 23.5}, {20.5, 16}}}};
  }
  // Reached only by a value outside the enumerators; the empty shape draws a fully transparent
  // icon.
  return {};
}

// Signed area of `p` against the edge from `a` to `b`.
double edge(Point a, Point b, Point p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

// Points on an edge count: only a mix of both signs puts `p` outside.
bool in_triangle(const std::array<Point, 3>& corners, Point p) {
  const double areas[] = {edge(corners[0], corners[1], p), edge(corners[1], corners[2], p),
                          edge(corners[2], corners[0], p)};
  // Testing for mixed signs makes the corner order irrelevant: points inside the play triangle
  // give three negative areas, those inside the previous triangle three positive ones.
  bool negative = false;
  bool positive = false;
  for (const double area : areas) {
    negative = negative || area < 0;
    positive = positive || area > 0;
  }
  return !(negative && positive);
}

bool covers(const Shape& shape, Point p) {
  for (const auto& bar : shape.bars) {
    if (bar.holds(p)) return true;
  }
  return shape.triangle && in_triangle(*shape.triangle, p);
}

constexpr std::uint32_t kIconColour = 0xF4F4F5;
constexpr double kMaxOpacity = 0.88;
constexpr std::uint32_t kMaxAlpha = 224;

}  // namespace

TaskbarIconPixels draw_taskbar_icon(TaskbarIcon icon) {
  const Shape shape = shape_of(icon);
  TaskbarIconPixels pixels{};
  for (std::uint32_t row = 0; row < kTaskbarIconSize; ++row) {
    for (std::uint32_t column = 0; column < kTaskbarIconSize; ++column) {
      int count = 0;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          // Each pixel is tested at 16 points, at offsets 0.125, 0.375, 0.625 and 0.875 in both
          // directions. The pause bar ending at 13.75 covers three of the four columns of pixel
          // 13, so away from the bar's ends that pixel counts 12.
          const Point sample{column + (j + 0.5) / 4, row + (i + 0.5) / 4};
          if (covers(shape, sample)) ++count;
        }
      }
      // std::round takes halves away from zero.
      const auto alpha = std::min(static_cast<std::uint32_t>(std::round(count / 16.0 * kMaxOpacity * 255)), kMaxAlpha);
      // Alpha sits in the top byte and the colour is not scaled by it, so edge pixels differ from
      // full ones in alpha alone.
      pixels[row * kTaskbarIconSize + column] = (alpha << 24) | kIconColour;
    }
  }
  return pixels;
}

std::atomic<TaskbarSubclassData*>& taskbar_subclass_data() {
  static std::atomic<TaskbarSubclassData*> data{nullptr};
  return data;
}

std::expected<platform::taskbar::Icons, std::string> create_taskbar_icons() {
  platform::taskbar::Icons icons{};
  std::size_t made = 0;
  // This order fixes the slots (previous 0, play 1, pause 2, next 3) that taskbar_buttons reads by
  // index; change both together.
  for (const auto kind : {TaskbarIcon::previous, TaskbarIcon::play, TaskbarIcon::pause, TaskbarIcon::next}) {
    const auto pixels = draw_taskbar_icon(kind);
    auto icon = platform::taskbar::create_icon({kTaskbarIconSize, kTaskbarIconSize, {pixels.begin(), pixels.end()}});
    if (!icon) {
      // Handles not made yet are 0, which names no icon.
      platform::taskbar::destroy_icons(icons);
      return std::unexpected(icon.error());
    }
    icons[made++] = *icon;
  }
  return icons;
}

// The middle button keeps id 2 in both states and swaps only icon and tooltip, so a click on it
// means "toggle" either way. While playing it shows pause, the action a click would bring.
platform::taskbar::Buttons taskbar_buttons(const TaskbarSubclassData& data) {
  const bool playing = data.is_playing.load();
  const auto& icons = data.icons;  // previous, play, pause, next
  return {{{1, icons[0], kPreviousTooltip},
           {2, playing ? icons[2] : icons[1], playing ? kPauseTooltip : kPlayTooltip},
           {3, icons[3], kNextTooltip}}};
}

// Falls back to an update when adding fails, and reports an error only if both fail, with both
// texts.
fw::Result<> add_taskbar_buttons(const std::string& window, const TaskbarSubclassData& data) {
  const auto buttons = taskbar_buttons(data);
  auto added = platform::taskbar::add_buttons(window, buttons);
  if (added) return {};
  auto updated = platform::taskbar::update_buttons(window, buttons);
  if (updated) return {};
  return std::unexpected(fmt::format("add failed: {}; update failed: {}", added.error(), updated.error()));
}

void release_taskbar_icons(TaskbarSubclassData* data) {
  if (data == nullptr) return;
  // The shared pointer is cleared only if it still names this data, so releasing one window's data
  // leaves a pointer published by a later setup in place. The copy is needed because a failed
  // exchange overwrites its first argument.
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
  // Everything the handlers read is filled in before the subclass is installed, since they may run
  // from then on.
  auto* data = new TaskbarSubclassData();
  data->on_button = [app](const std::string& action) { on_taskbar_button(app, action); };
  data->icons = *icons;
  data->button_created_message = message;
  platform::taskbar::SubclassHandlers handlers;
  handlers.clicked = [data](std::uint32_t id) {
    if (const char* action = action_of(id)) data->on_button(action);
  };
  // The shell made the entry anew (after its restart, say): it has no
  // buttons until they are added again, with the play state as it is now.
  handlers.message = [window, data](std::uint32_t number) {
    if (number != data->button_created_message) return;
    if (auto added = add_taskbar_buttons(window, *data); !added)
      MELVRA_ERROR(kTarget, log::tag::win, "taskbar controls restore failed: {}", added.error());
  };
  auto installed = platform::taskbar::install_subclass(window, std::move(handlers));
  if (!installed) {
    // The data is not published yet, so the release leaves the shared pointer alone and just
    // destroys the icons and the data.
    release_taskbar_icons(data);
    return std::unexpected(std::string("failed to install taskbar window subclass"));
  }
  taskbar_subclass_data().exchange(data);
  // The window's end takes the subclass and the icons with it.
  if (const auto main = app.window(window)) {
    main->on_event([window, data](const fw::WindowEvent& event) {
      if (!std::holds_alternative<fw::WindowEvent::Destroyed>(event.kind)) return;
      // The subclass goes first because its handlers still use data, which the next call deletes.
      platform::taskbar::remove_subclass(window);
      release_taskbar_icons(data);
    });
  }
  // A failure here is logged but does not fail the setup: the subclass stays installed, and its
  // message handler tries again when the button-created message arrives.
  if (auto added = add_taskbar_buttons(window, *data); !added) {
    MELVRA_ERROR(kTarget, log::tag::win, "taskbar controls setup failed: {}", added.error());
  }
  return {};
}

fw::Result<> set_taskbar_playing(const fw::AppHandle& app, bool playing) {
  TaskbarSubclassData* data = taskbar_subclass_data().load();
  if (data == nullptr) return {};
  // Stored before the window check, so the state is kept for the next time buttons are built even
  // if there is no window to update now.
  data->is_playing = playing;
  if (!app.window("main")) return {};
  const auto buttons = taskbar_buttons(*data);
  // The buttons normally exist by this point, so updating comes first and adding is the fallback,
  // the reverse of add_taskbar_buttons.
  auto updated = platform::taskbar::update_buttons("main", buttons);
  if (updated) return {};
  auto added = platform::taskbar::add_buttons("main", buttons);
  if (added) return {};
  return std::unexpected(fmt::format("update failed: {}; add failed: {}", updated.error(), added.error()));
}

}  // namespace melvra::modules
