// The table of the fixture module that the module loader's tests load.
#pragma once

#include <cstdint>

namespace melvra::test {

struct FixtureTable {
  std::uint32_t version = 0;
  int (*answer)() = nullptr;
};
inline constexpr std::uint32_t kFixtureVersion = 3;

}  // namespace melvra::test
