// Window-frame attributes: dark mode, rounded corners, border and caption
// colours, the system-menu style. Linux window managers draw frames
// themselves; the model keeps what was asked for.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace melvra::platform::window_frame {

std::expected<void, std::string> set_attribute(const std::string& window, std::uint32_t attribute, std::uint32_t value);
std::expected<void, std::string> add_system_menu_style(const std::string& window);

}  // namespace melvra::platform::window_frame
