// The replay program: the fuzz targets linked together, each under its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

namespace melvra::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

const std::map<std::string_view, Entry>& targets();

}  // namespace melvra::fuzz
