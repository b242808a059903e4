# Writes the program's icon renderings into a C++ source for config/icon.h:
#   cmake -D ICONS=<data/icons> -D SIZES=<16;24;...> -D OUTPUT=<file.cpp> -P pack_icon.cmake
set(arrays "")
set(entries "")
foreach(size IN LISTS SIZES)
  file(READ "${ICONS}/hicolor/${size}x${size}/apps/melvra.png" bytes HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  string(APPEND arrays "const std::uint8_t k${size}[] = {${bytes}};\n")
  string(APPEND entries "      {${size}, k${size}},\n")
endforeach()
file(WRITE "${OUTPUT}.new" "// Written by config/pack_icon.cmake from ${ICONS}.
#include \"config/icon.h\"

namespace melvra::config {

namespace {
${arrays}}  // namespace

std::span<const IconImage> icon_images() {
  static const IconImage images[] = {
${entries}  };
  return images;
}

}  // namespace melvra::config
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
