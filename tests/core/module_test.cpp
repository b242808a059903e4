#include "core/module.h"

#include <gtest/gtest.h>

#include "core/build_stamp.h"
#include "core/module_fixture.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace melvra::core {
namespace {

namespace fs = std::filesystem;
using test::FixtureTable;

constexpr const char* kFixtureFile = "melvra-fixture.so";
constexpr const char* kFixtureEntry = "melvra_fixture_module";
// The fixture as another build made it (its tables may differ), and as a
// build before the stamps did.
constexpr const char* kOtherBuildFile = "melvra-fixture-other.so";
constexpr const char* kUnstampedFile = "melvra-fixture-unstamped.so";

// The test programs sit in the build tree's tests/, the modules in its
// lib/melvra/, as an installed tree's bin/ and lib/melvra/ do.
TEST(Module, IsFoundBesideTheProgramAndLoadedOnce) {
  const auto folders = module_folders();
  ASSERT_GE(folders.size(), 3U);
  EXPECT_EQ(folders[0].filename(), "melvra");
  EXPECT_TRUE(fs::is_regular_file(folders[0] / kFixtureFile)) << folders[0];

  LazyModule<FixtureTable> fixture{kFixtureFile, kFixtureEntry};
  EXPECT_EQ(fixture.loaded(), nullptr) << "nothing is loaded before the first use";
  auto table = fixture.get();
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ((*table)->answer(), 42);
  EXPECT_EQ(fixture.loaded(), *table);
  EXPECT_EQ(*fixture.get(), *table);
}

TEST(Module, RefusalsNameTheModuleAndTheReason) {
  test::LogCapture capture("melvra_lib::core::module=error");
  test::TempHome home;
  const fs::path empty = home.path() / "empty";
  const fs::path broken = home.path() / "broken";
  fs::create_directories(empty);
  fs::create_directories(broken);
  test::write_file(broken / kFixtureFile, "not a shared object");
  const fs::path built = module_folders()[0];

  struct Case {
    const char* name;
    const char* file;
    std::vector<fs::path> folders;
    const char* entry;
    std::string error;  // a part of the error text; empty: loads
  };
  const Case cases[] = {
      {"a folder without it is passed over", kFixtureFile, {empty, built}, kFixtureEntry, ""},
      {"missing everywhere", kFixtureFile, {empty}, kFixtureEntry,
       "the module melvra-fixture.so is missing (looked in " + empty.string() + ")"},
      // A broken file is reported, not passed over for another copy.
      {"not a shared object", kFixtureFile, {broken, built}, kFixtureEntry,
       "cannot load the module " + (broken / kFixtureFile).string() + ": "},
      {"no such entry", kFixtureFile, {built}, "melvra_other_module",
       "the module " + (built / kFixtureFile).string() + " has no entry melvra_other_module"},
      {"a module of another build", kOtherBuildFile, {built}, kFixtureEntry,
       "the module " + (built / kOtherBuildFile).string() + " is from another build (its stamp another-build, " +
           "this program's " + std::string(kBuildStamp) + ")"},
      {"a module from before the stamps", kUnstampedFile, {built}, kFixtureEntry,
       "the module " + (built / kUnstampedFile).string() + " is from another build (it has no build stamp)"},
  };
  for (const auto& c : cases) {
    const auto entry = load_module_entry(c.file, c.entry, c.folders);
    if (c.error.empty()) {
      EXPECT_TRUE(entry) << c.name << ": " << entry.error();
    } else {
      ASSERT_FALSE(entry) << c.name;
      EXPECT_NE(entry.error().find(c.error), std::string::npos) << c.name << ": " << entry.error();
    }
  }

  // Only the two modules of other builds are logged, as refused.
  const auto logged = capture.texts("melvra_lib::core::module");
  ASSERT_EQ(logged.size(), 2U);
  EXPECT_EQ(logged[0], "[sys] / " + cases[4].error);
  EXPECT_EQ(logged[1], "[sys] / " + cases[5].error);

  // What needed the module answers with the refusal, and it stays refused.
  LazyModule<FixtureTable> other{kOtherBuildFile, kFixtureEntry};
  EXPECT_EQ(other.get().error(), cases[4].error);
  EXPECT_FALSE(other.get());
  EXPECT_EQ(other.loaded(), nullptr);
}

}  // namespace
}  // namespace melvra::core
