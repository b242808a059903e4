// Menus and the tray icon.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/api/types.h"

namespace melvra::fw {

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;
  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items;
};

struct TrayIconEvent {
  enum class Kind : std::uint8_t { click, double_click, enter, move, leave };
  enum class Button : std::uint8_t { left, right, middle };
  enum class State : std::uint8_t { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::up;
};

class AppHandle;
using MenuEventHandler = std::function<void(const AppHandle&, const std::string& item_id)>;
using TrayIconEventHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

struct TrayDeclaration {
  Icon icon;
  // The same picture in other sizes, for desktops that draw tray icons
  // larger or smaller than `icon`.
  std::vector<Icon> icon_sizes;
  Menu menu;
  MenuEventHandler on_menu;
  TrayIconEventHandler on_icon;
  std::optional<std::string> tooltip;
};

// A tray icon kept by the framework until the process ends.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Result<> set_menu(Menu menu) = 0;
  virtual Result<> set_tooltip(std::optional<std::string> tooltip) = 0;
};

}  // namespace melvra::fw
