#include "core/module.h"

#include <gtest/gtest.h>

#include "core/module_fixture.h"
#include "support/temp_home.h"

namespace melvra::core {
namespace {

namespace fs = std::filesystem;
using test::FixtureTable;

constexpr const char* kFixtureFile = "melvra-fixture.so";
constexpr const char* kFixtureEntry = "melvra_fixture_module";

// The test programs sit in the build tree's tests/, the modules in its
// lib/melvra/, as an installed tree's bin/ and lib/melvra/ do.
TEST(Module, IsFoundBesideTheProgramAndLoadedOnce) {
  const auto folders = module_folders();
  ASSERT_GE(folders.size(), 3U);
  EXPECT_EQ(folders[0].filename(), "melvra");
  EXPECT_TRUE(fs::is_regular_file(folders[0] / kFixtureFile)) << folders[0];

  LazyModule<FixtureTable> fixture{kFixtureFile, kFixtureEntry, test::kFixtureVersion};
  EXPECT_EQ(fixture.loaded(), nullptr) << "nothing is loaded before the first use";
  auto table = fixture.get();
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ((*table)->answer(), 42);
  EXPECT_EQ(fixture.loaded(), *table);
  EXPECT_EQ(*fixture.get(), *table);
}

TEST(Module, RefusalsNameTheModuleAndTheReason) {
  test::TempHome home;
  const fs::path empty = home.path() / "empty";
  const fs::path broken = home.path() / "broken";
  fs::create_directories(empty);
  fs::create_directories(broken);
  test::write_file(broken / kFixtureFile, "not a shared object");
  const fs::path built = module_folders()[0];

  struct Case {
    const char* name;
    std::vector<fs::path> folders;
    const char* entry;
    std::string error;  // a part of the error text; empty: loads
  };
  const Case cases[] = {
      {"a folder without it is passed over", {empty, built}, kFixtureEntry, ""},
      {"missing everywhere", {empty}, kFixtureEntry,
       "the module melvra-fixture.so is missing (looked in " + empty.string() + ")"},
      // A broken file is reported, not passed over for another copy.
      {"not a shared object", {broken, built}, kFixtureEntry,
       "cannot load the module " + (broken / kFixtureFile).string() + ": "},
      {"no such entry", {built}, "melvra_other_module",
       "the module " + (built / kFixtureFile).string() + " has no entry melvra_other_module"},
  };
  for (const auto& c : cases) {
    const auto entry = load_module_entry(kFixtureFile, c.entry, c.folders);
    if (c.error.empty()) {
      EXPECT_TRUE(entry) << c.name << ": " << entry.error();
    } else {
      ASSERT_FALSE(entry) << c.name;
      EXPECT_NE(entry.error().find(c.error), std::string::npos) << c.name << ": " << entry.error();
    }
  }

  // A table of another version is refused, and stays refused.
  LazyModule<FixtureTable> other{kFixtureFile, kFixtureEntry, test::kFixtureVersion + 1};
  EXPECT_EQ(other.get().error(), "the module melvra-fixture.so does not fit this program");
  EXPECT_FALSE(other.get());
  EXPECT_EQ(other.loaded(), nullptr);
}

}  // namespace
}  // namespace melvra::core
