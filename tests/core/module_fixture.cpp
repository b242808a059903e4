// A module for the module loader's tests, built beside the program's own;
// built with MELVRA_FIXTURE_OTHER it carries another build's stamp, with
// MELVRA_FIXTURE_UNSTAMPED none.
#include "core/build_stamp.h"
#include "core/module_fixture.h"

#if defined(MELVRA_FIXTURE_OTHER)
extern "C" __attribute__((visibility("default"), used)) const char melvra_module_stamp[] = "another-build";
#elif !defined(MELVRA_FIXTURE_UNSTAMPED)
MELVRA_MODULE_STAMP();
#endif

namespace {

int answer() { return 42; }

}  // namespace

extern "C" __attribute__((visibility("default"))) const melvra::test::FixtureTable* melvra_fixture_module() {
  static const melvra::test::FixtureTable table{.answer = &answer};
  return &table;
}
