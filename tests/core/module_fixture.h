// The table of the fixture module that the module loader's tests load.
#pragma once

namespace melvra::test {

struct FixtureTable {
  int (*answer)() = nullptr;
};

}  // namespace melvra::test
