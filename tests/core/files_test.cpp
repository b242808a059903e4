/*
 * Checks the file helpers on a real file system: replacing a file as a whole, accepting or
 * creating a private folder, temporary folders that remove themselves, and writing to a
 * descriptor. The tests that need files work in a temporary folder of their own, so counting its
 * entries reveals leftovers. Failures are checked by their text as well, which for system errors
 * is the system's own wording.
 */
#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "support/temp_home.h"

namespace melvra::core {
namespace {
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty.
std::string read_text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// lstat looks at a link itself and not at its target. The mask drops the file type and keeps the
// permission and special bits.
mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(ReplaceFile, WritesWholeWithTheModeAndLeavesNoTemporaryFile) {
  test::TempHome dir;
  const fs::path target = dir.path() / "state.json";
  ASSERT_TRUE(replace_file(target, "old", 0644));
  // The second write must change the mode along with the content, not keep the 0644 of the file it
  // replaces.
  ASSERT_TRUE(replace_file(target, "new bytes", 0600));
  EXPECT_EQ(read_text_of(target), "new bytes");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFile, FailsWithTheSystemsTextAndKeepsTheOldFile) {
  test::TempHome dir;
  EXPECT_EQ(replace_file(dir.path() / "missing" / "x", "a", 0600).error(), "No such file or directory");
  // A folder where the file should be: rename cannot replace it.
  fs::create_directory(dir.path() / "taken");
  EXPECT_FALSE(replace_file(dir.path() / "taken", "a", 0600));
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
  // Only "taken" is left: the failed rename leaves no temporary file, and the missing parent
  // folder was not created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PrivateDir, IsCreatedOrAcceptedOnlyAsARealFolderOfOursWithMode0700) {
  test::TempHome dir;
  const fs::path fresh = dir.path() / "fresh";
  ASSERT_TRUE(ensure_private_dir(fresh)) << ensure_private_dir(fresh).error();
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_TRUE(ensure_private_dir(fresh));

  const fs::path wide = dir.path() / "wide";
  // The mode is set by an explicit chmod, because the one given at creation depends on the umask.
  fs::create_directory(wide);
  ::chmod(wide.c_str(), 0755);
  EXPECT_NE(ensure_private_dir(wide).error().find("mode 0755"), std::string::npos);

  const fs::path link = dir.path() / "link";
  // The target would pass on its own, so the refusal shows that the link is not followed.
  fs::create_directory_symlink(fresh, link);
  EXPECT_NE(ensure_private_dir(link).error().find("is not a folder"), std::string::npos);

  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_NE(ensure_private_dir(file).error().find("is not a folder"), std::string::npos);

  // Only root can give a folder away. Its mode is right, so the owner is the sole reason for the
  // refusal.
  if (::geteuid() == 0) {
    const fs::path foreign = dir.path() / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_NE(ensure_private_dir(foreign).error().find("belongs to another user"), std::string::npos);
  }
}

TEST(PrivateTempDir, IsPrivateAndRemovedWithWhatItHolds) {
  test::TempHome dir;
  fs::path made;
  {
    auto temporary = PrivateTempDir::create("copy-", dir.path());
    ASSERT_TRUE(temporary) << temporary.error();
    made = temporary->path();
    EXPECT_EQ(mode_of(made), 0700u);
    EXPECT_TRUE(ensure_private_dir(made));
    std::ofstream(made / "inner") << "secret";
    // The duty to remove the folder moves along: it still exists after the move and goes, with the
    // file in it, when the scope ends.
    PrivateTempDir moved = std::move(*temporary);
    EXPECT_TRUE(fs::exists(made / "inner"));
  }
  EXPECT_FALSE(fs::exists(made));

  // A kept folder outlives its owner.
  {
    auto temporary = PrivateTempDir::create("kept-", dir.path());
    ASSERT_TRUE(temporary) << temporary.error();
    // Hands out the path and empties the object's own, so its end removes nothing.
    made = temporary->keep();
    EXPECT_TRUE(temporary->path().empty());
  }
  EXPECT_TRUE(ensure_private_dir(made));
}

TEST(WriteAll, WritesEveryByteOrSaysWhy) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd reader(pipe_fds[0]);
  UniqueFd writer(pipe_fds[1]);
  ASSERT_TRUE(write_all(writer.get(), "abc"));
  char buffer[3];
  ASSERT_EQ(::read(reader.get(), buffer, 3), 3);
  // With no reader left a write fails, but SIGPIPE would end the process first, so it is ignored
  // before the write.
  reader.reset();
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(writer.get(), "x").error(), "Broken pipe");
}

}  // namespace
}  // namespace melvra::core
