// A module for the module loader's tests, built beside the program's own.
#include "core/module_fixture.h"

namespace {

int answer() { return 42; }

}  // namespace

extern "C" __attribute__((visibility("default"))) const melvra::test::FixtureTable* melvra_fixture_module() {
  static const melvra::test::FixtureTable table{.version = melvra::test::kFixtureVersion, .answer = &answer};
  return &table;
}
