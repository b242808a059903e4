// The user's folders as this process finds them, under a temporary home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "support/temp_home.h"

namespace melvra::platform::folders {
namespace {

namespace fs = std::filesystem;

// Checks how the folder lookups read the environment and what they fall back to. The first two
// tests alter this process's real variables, with a null value meaning that the variable is
// removed, while the last one passes its own lookup function in an Environment. Order matters
// within a test, since each check sees the variables that the steps before it left behind.
void set_or_unset(const char* name, const char* value) {
  if (value != nullptr) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

TEST(ProcessFolders, BaseFoldersNeedTheHomeOnlyWhenTheEnvironmentNamesNone) {
  test::TempHome home;
  struct Case {
    const char* home;
    const char* config;
    std::expected<fs::path, std::string> expected;
  };
  // Must outlive the table, whose rows keep bare pointers into this string.
  const std::string own = (home.path() / "own").string();
  const Case cases[] = {
      {home.path().c_str(), own.c_str(), fs::path(own)},
      {home.path().c_str(), "relative/config", home.path() / ".config"},
      {home.path().c_str(), nullptr, home.path() / ".config"},
      {nullptr, own.c_str(), fs::path(own)},
      {"", "relative/config", std::unexpected(std::string("could not find the home folder"))},
      {nullptr, nullptr, std::unexpected(std::string("could not find the home folder"))},
  };
  for (const auto& c : cases) {
    set_or_unset("HOME", c.home);
    set_or_unset("XDG_CONFIG_HOME", c.config);
    // A relative XDG_CONFIG_HOME counts as unset and an empty HOME as none, so the row with "" and
    // "relative/config" ends in the error.
    EXPECT_EQ(base_folder(Base::config), c.expected) << (c.home ? c.home : "no home") << ", "
                                                     << (c.config ? c.config : "unset");
  }
  // The last row left HOME unset, so this lookup truly runs without a home.
  set_or_unset("TMPDIR", nullptr);
  EXPECT_EQ(base_folder(Base::temp), fs::path("/tmp")) << "the temporary folder needs no home";
}

TEST(ProcessFolders, TheSessionRuntimeFolderIsTakenAsSet) {
  test::TempHome home;
  EXPECT_EQ(session_runtime_folder(), home.path() / "run");
  ::setenv("XDG_RUNTIME_DIR", "run/relative", 1);
  EXPECT_EQ(session_runtime_folder(), fs::path("run/relative"));
  // The same relative value that was just returned as it stands is refused here, with the text
  // used for an unset variable.
  EXPECT_EQ(runtime_folder(process_environment(home.path())),
            std::unexpected(std::string("the runtime folder is not available: XDG_RUNTIME_DIR is not set")))
      << "the folder the pages ask for must be absolute";
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  // Set but empty gives no folder, not an empty path.
  EXPECT_EQ(session_runtime_folder(), std::nullopt);
}

TEST(SystemFolders, DataFoldersKeepTheAbsoluteEntriesInOrder) {
  struct Case {
    std::optional<std::string> value;
    std::vector<fs::path> expected;
  };
  // Expected whenever the variable holds no absolute entry at all, be it unset, empty or only
  // relative.
  const std::vector<fs::path> usual{"/usr/local/share", "/usr/share"};
  const Case cases[] = {
      {std::nullopt, usual},
      {"", usual},
      {"relative:also/relative", usual},
      {"/opt/melvra/share", {"/opt/melvra/share"}},
      {"/b::relative:/a/", {"/b", "/a/"}},
  };
  for (const auto& c : cases) {
    const Environment environment{"/home/u", [&c](std::string_view name) {
                                    return name == "XDG_DATA_DIRS" ? c.value : std::nullopt;
                                  }};
    // "/b::relative:/a/" splits into "/b", "", "relative" and "/a/"; the two absolute entries stay
    // in their order, and the trailing slash is kept.
    EXPECT_EQ(system_data_folders(environment), c.expected) << c.value.value_or("unset");
  }
}

}  // namespace
}  // namespace melvra::platform::folders
