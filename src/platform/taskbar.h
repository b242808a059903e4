// Thumbnail buttons on a window's taskbar entry (previous, play or pause,
// next). Linux desktops have no such buttons; there the model keeps their
// state so that the rest of the program and its tests behave the same.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace melvra::platform::taskbar {

// Icon handles in the order previous, play, pause, next.
using Icons = std::array<std::uint64_t, 4>;

// An icon's pixels, `width` x `height` values in top-down rows, each the
// alpha in the top byte over the colour's RGB (not premultiplied).
struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;
};

std::expected<std::uint64_t, std::string> create_icon(const IconImage& image);
void destroy_icons(const Icons& icons);

// The message number registered for "TaskbarButtonCreated".
std::uint32_t button_created_message();

// Routes the window's taskbar notifications to `on_button` (ids 1, 2, 3).
std::expected<void, std::string> install_subclass(const std::string& window, std::function<void(int id)> on_button);
void remove_subclass(const std::string& window);

// Adds or replaces the three buttons; the middle one shows pause while
// playing, play otherwise.
std::expected<void, std::string> set_buttons(const std::string& window, const Icons& icons, bool playing);

}  // namespace melvra::platform::taskbar
