// The program's icon as the installation ships it (data/icons): its
// renderings from 16 to 256 pixels, packed into the program when it is
// built, for the windows and the tray of a program that is not installed.
#pragma once

#include <cstdint>
#include <span>

namespace melvra::config {

struct IconImage {
  std::uint32_t size;  // width and height
  std::span<const std::uint8_t> png;
};

// Every rendering, smallest first.
std::span<const IconImage> icon_images();

}  // namespace melvra::config
