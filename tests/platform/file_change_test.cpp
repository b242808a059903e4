// The file change watch against real files in a temporary folder: whatever
// could alter what the path names counts, other entries of its folders do not.
#include <gtest/gtest.h>

#include <functional>

#include "platform/file_change.h"
#include "support/temp_home.h"

namespace melvra::platform {
namespace {

namespace fs = std::filesystem;

// Checks FileChangeWatch against a real file at top/conf/keys under a temporary home. Each row of
// the table pairs one act on the file system with whether the watch must report it, and gets its
// own home and watch, so rows cannot affect one another. The files are written before the watch is
// made, the watch must first report nothing, and only then does the act run. The second test
// covers paths that the watch refuses to follow.
TEST(FileChangeWatch, SeesWhatConcernsTheFileOnly) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder, const fs::path& file)> act;
    bool changed;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, false},
      {"a sibling written", [](const fs::path& folder, const fs::path&) { test::write_file(folder / "other", "x"); },
       false},
      {"a sibling's mode",
       [](const fs::path& folder, const fs::path&) {
         // The neighbour was there before the watch began, so only the mode of another entry
         // changes here.
         fs::permissions(folder / "neighbour", fs::perms::owner_read, fs::perm_options::replace);
       },
       false},
      {"written in place", [](const fs::path&, const fs::path& file) { test::write_file(file, "new"); }, true},
      {"written through another link",
       [](const fs::path& folder, const fs::path& file) {
         fs::create_directory(folder.parent_path() / "elsewhere");
         // A hard link shares the file's inode, so the write below alters its content without
         // going through its own folder.
         fs::create_hard_link(file, folder.parent_path() / "elsewhere/link");
         test::write_file(folder.parent_path() / "elsewhere/link", "new");
       },
       true},
      {"replaced by a rename",
       [](const fs::path& folder, const fs::path& file) {
         test::write_file(folder / "staged", "new");
         // The watched name now leads to another inode, though the old file itself was never
         // written.
         fs::rename(folder / "staged", file);
       },
       true},
      {"mode changed",
       [](const fs::path&, const fs::path& file) {
         fs::permissions(file, fs::perms::owner_read, fs::perm_options::replace);
       },
       true},
      {"removed", [](const fs::path&, const fs::path& file) { fs::remove(file); }, true},
      {"its folder renamed away and another put in its place",
       [](const fs::path& folder, const fs::path&) {
         // The old file lives on untouched as old/keys; what changes is the file that the path
         // leads to.
         fs::rename(folder, folder.parent_path() / "old");
         fs::create_directory(folder);
         test::write_file(folder / "keys", "new");
       },
       true},
      {"a folder above renamed",
       [](const fs::path& folder, const fs::path&) {
         // Two levels above the file: "top" becomes "moved", and the path then names nothing.
         fs::rename(folder.parent_path(), folder.parent_path().parent_path() / "moved");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;
    const fs::path folder = home.path() / "top" / "conf";
    const fs::path file = folder / "keys";
    test::write_file(file, "old");
    test::write_file(folder / "neighbour", "n");
    FileChangeWatch watch(file);
    ASSERT_TRUE(watch.watching());
    EXPECT_FALSE(watch.changed());
    c.act(folder, file);
    EXPECT_EQ(watch.changed(), c.changed);
    if (c.changed) {
      // The first answer must not use up the change.
      EXPECT_TRUE(watch.changed()) << "a change stays seen";
    }
  }
}

TEST(FileChangeWatch, PathsItCannotFollowAreNotWatched) {
  test::TempHome home;
  const fs::path file = home.path() / "real" / "keys";
  test::write_file(file, "k");
  fs::create_directory_symlink(home.path() / "real", home.path() / "linked");
  fs::create_symlink(file, home.path() / "keys-link");
  // The last path does lead to the existing file; its ".." alone is enough to have it refused.
  for (const fs::path& path : {home.path() / "linked" / "keys", home.path() / "keys-link",
                               home.path() / "missing", fs::path("relative/keys"),
                               home.path() / "real" / ".." / "real" / "keys"}) {
    SCOPED_TRACE(path.string());
    FileChangeWatch watch(path);
    EXPECT_FALSE(watch.watching());
    // An unwatched path reports a change, so a caller asking only changed() never takes it for
    // unaltered.
    EXPECT_TRUE(watch.changed());
  }
}

}  // namespace
}  // namespace melvra::platform
