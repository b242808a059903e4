// The asset scope against real folders: the program's seven patterns with
// the user's own folder names, links in and out, and what the user picks.
#include "framework/api/asset_scope.h"

#include <gtest/gtest.h>

#include <map>

#include "config/context.h"
#include "support/temp_home.h"

namespace melvra::fw {
namespace {

namespace fs = std::filesystem;

// Checks which paths an AssetScope serves by laying out real files under a temporary home and
// reading the status each path resolves to. The fixture writes the user's folder names and the
// sample files, then compiles the scope with the environment built here. Tests ask through
// outcome, which turns a resolve result into a status text. Some change the disk or widen the
// scope after compile and expect the next resolve to follow.
FolderEnvironment folders_of(const fs::path& home) {
  FolderEnvironment environment;
  environment.home = home;
  environment.identifier = "com.melvra.app";
  environment.executable_dir = home / "program";
  // Answers as if no variable were set, so settings of the machine running the tests cannot come
  // in through this hook.
  environment.variable = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return environment;
}

// "200", "403" or "404" (400 as "400"), for a table.
std::string outcome(const AssetScope& scope, const fs::path& path) {
  // A success carries the file's path and no status, so the text "200" is supplied here; only
  // errors bring a number.
  const auto found = scope.resolve(path.string());
  return found ? std::string("200") : std::to_string(found.error().status);
}

class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user's folders have names of their own; Music is none of the
    // scope's.
    test::write_file(home_.path() / ".config/user-dirs.dirs",
                     "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
                     "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
    for (const char* file : {"Загрузки/a b.ogg", "Docs/d.ogg", "Music/tone.ogg", "Downloads/old.ogg",
                             "melvra/audio/t.mp3", ".melvra/c.png", "Desktop/s.ogg", "outside.ogg",
                             ".local/share/com.melvra.app/x.png", "program/icon.png", "usb/one.ogg",
                             "usb/two.ogg", "usb/sub/three.ogg", "Downloads-not/x.ogg"}) {
      test::write_file(home_.path() / file, "x");
    }
    // Compiled last, when the user-dirs file is already in place. The patterns come from the
    // program's generated configuration, so a change there can alter the results below.
    scope_.compile(config::generated_context().asset_scope, folders_of(home_.path()));
  }

  test::TempHome home_;
  AssetScope scope_;
};

TEST_F(AssetScopeTest, TheProgramsFoldersFollowTheUsersFolderNames) {
  const fs::path home = home_.path();
  // A map keeps one entry per path: a path listed twice would silently lose its second
  // expectation. In the entry with two "..", these cancel audio and melvra, which leaves
  // outside.ogg directly under the home, hence 403.
  const std::map<fs::path, std::string> cases = {
      {home / "Загрузки/a b.ogg", "200"},
      {home / "Docs/d.ogg", "200"},
      {home / "Desktop/s.ogg", "200"},
      {home / "melvra/audio/t.mp3", "200"},
      {home / ".melvra/c.png", "200"},
      {home / ".local/share/com.melvra.app/x.png", "200"},
      {home / "program/icon.png", "200"},
      {home / "Music/tone.ogg", "403"},           // no pattern names it
      {home / "Downloads/old.ogg", "403"},        // the usual name, not the user's
      {home / "Downloads-not/x.ogg", "403"},      // whole components only
      {home / "outside.ogg", "403"},
      {home / "Music/missing.ogg", "403"},        // outside: existence is not told
      {home / "Загрузки/missing.ogg", "404"},
      {home / "Загрузки", "404"},                 // a folder is no file
      {home / "melvra/audio/../../outside.ogg", "403"},
      {"relative/a.ogg", "400"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(outcome(scope_, path), expected) << path;
  EXPECT_EQ(outcome(scope_, home / "Docs/d%00.ogg"), "400") << "a NUL in the path";
  // %64 is the letter d, so this names Docs/d.ogg, which SetUp created.
  EXPECT_EQ(outcome(scope_, home / "Docs/%64.ogg"), "200") << "escapes are decoded";

  const auto folders = scope_.folders();
  EXPECT_NE(std::ranges::find(folders, home / "Загрузки"), folders.end());
  EXPECT_EQ(std::ranges::find(folders, home / "Music"), folders.end());
}

TEST_F(AssetScopeTest, LinksCountWhereTheyLead) {
  const fs::path home = home_.path();
  fs::create_symlink(home / "outside.ogg", home / "Docs/out-link.ogg");
  fs::create_symlink(home / "Docs/d.ogg", home / "in-link.ogg");
  // The target is missing, so the link counts as a missing file within Docs: 404, not 403.
  fs::create_symlink(home / "nowhere.ogg", home / "Docs/dangling.ogg");
  // A scope folder that is itself a link to another disk.
  fs::create_directories(home / "disk/desktop");
  test::write_file(home / "disk/desktop/on-disk.ogg", "x");
  // The folder has to go first, since create_symlink fails on a name that exists. The scope was
  // compiled while Desktop was still a plain folder.
  fs::remove_all(home / "Desktop");
  fs::create_symlink(home / "disk/desktop", home / "Desktop");

  EXPECT_EQ(outcome(scope_, home / "Docs/out-link.ogg"), "403");
  EXPECT_EQ(outcome(scope_, home / "in-link.ogg"), "200");
  EXPECT_EQ(outcome(scope_, home / "Docs/dangling.ogg"), "404");
  EXPECT_EQ(outcome(scope_, home / "Desktop/on-disk.ogg"), "200");
  EXPECT_EQ(outcome(scope_, home / "disk/desktop/on-disk.ogg"), "200");
  EXPECT_EQ(outcome(scope_, home / "disk/desktop/missing.ogg"), "404");
  const auto served = scope_.resolve((home / "in-link.ogg").string());
  ASSERT_TRUE(served);
  // resolve hands back the link's target, not the path asked for. Taking the canonical form here
  // keeps the comparison true even if the temporary home is itself reached through a link.
  EXPECT_EQ(*served, fs::canonical(home / "Docs/d.ogg"));
}

TEST_F(AssetScopeTest, PickedFilesAndFoldersBecomeReadable) {
  const fs::path home = home_.path();
  scope_.allow_file(home / "Music/tone.ogg");
  EXPECT_EQ(outcome(scope_, home / "Music/tone.ogg"), "200");
  EXPECT_EQ(outcome(scope_, home / "outside.ogg"), "403") << "its neighbour stays out";

  // The trailing slash gives the path an empty last component, which must not stop the folder's
  // files from matching.
  scope_.allow_folder(home / "usb/", false);
  EXPECT_EQ(outcome(scope_, home / "usb/one.ogg"), "200");
  EXPECT_EQ(outcome(scope_, home / "usb/two.ogg"), "200");
  EXPECT_EQ(outcome(scope_, home / "usb/sub/three.ogg"), "403") << "direct entries only";
  // Allowing the same folder again, now with its subfolders, widens the earlier grant.
  scope_.allow_folder(home / "usb", true);
  EXPECT_EQ(outcome(scope_, home / "usb/sub/three.ogg"), "200");
  const auto folders = scope_.folders();
  EXPECT_NE(std::ranges::find(folders, home / "usb"), folders.end());
}

TEST(AssetScopeWithoutHome, ServesOnlyWhatIsHandedOver) {
  test::TempHome home;
  test::write_file(home.path() / "melvra/a.ogg", "x");
  AssetScope scope;
  // Without an environment the patterns have no home to start from, so melvra/a.ogg is refused
  // until it is handed over by itself.
  scope.compile(config::generated_context().asset_scope, std::nullopt);
  EXPECT_EQ(outcome(scope, home.path() / "melvra/a.ogg"), "403");
  scope.allow_file(home.path() / "melvra/a.ogg");
  EXPECT_EQ(outcome(scope, home.path() / "melvra/a.ogg"), "200");
}

}  // namespace
}  // namespace melvra::fw
