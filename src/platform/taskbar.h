// Thumbnail buttons on a window's taskbar entry (previous, play or pause,
// next). Linux desktops have no such buttons; there the model keeps them, as
// they were last added or updated, so that the rest of the program and its
// tests behave the same.
//
//   auto icon = taskbar::create_icon(image);                   // one per picture
//   taskbar::install_subclass(window, {.clicked = ..., .message = ...});
//   if (auto added = taskbar::add_buttons(window, buttons); !added) ... added.error() ...
//
// A taskbar entry takes its buttons once (`add_buttons`); later changes go
// through `update_buttons`. When the shell recreates the entry (after it
// restarted), the buttons are gone and the subclass hears the message that
// `button_created_message` names: the buttons are then added anew.
// Everything here runs on the main thread.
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

// One thumbnail button: its icon, its tooltip and the id its click reports.
// Every button is shown enabled.
struct Button {
  std::uint32_t id = 0;
  std::uint64_t icon = 0;
  std::string tooltip;  // at most 259 UTF-16 code units
  bool operator==(const Button&) const = default;
};
using Buttons = std::array<Button, 3>;

// The message number registered for "TaskbarButtonCreated".
std::uint32_t button_created_message();

// What the window's subclass passes on: a click of a button (its id), and
// every other message the window gets (its number).
struct SubclassHandlers {
  std::function<void(std::uint32_t id)> clicked;
  std::function<void(std::uint32_t message)> message;
};
std::expected<void, std::string> install_subclass(const std::string& window, SubclassHandlers handlers);
void remove_subclass(const std::string& window);

// Adds the buttons to the window's taskbar entry; the system's error text
// when it fails (an entry that already has its buttons takes no more).
std::expected<void, std::string> add_buttons(const std::string& window, const Buttons& buttons);
// Replaces the icon and tooltip of the buttons already added, by id.
std::expected<void, std::string> update_buttons(const std::string& window, const Buttons& buttons);

}  // namespace melvra::platform::taskbar
