/*
 * Checks the storage code against real folders under a temporary home: finding the home and data
 * folders, creating folders, checking and clearing the audio folder, and repairing text that is
 * not UTF-8. The home is passed in as a resolver function, so a test can choose a folder, an error
 * or an exception without touching the environment. Failures come back as error texts, which are
 * compared word for word. The last test runs the same storage actions through the runtime's
 * blocking pool instead of calling the job directly.
 */
#include "core/storage.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace melvra::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempHome;

// The resolver owns its copy of the path, so it stays valid when the job runs later on another
// thread.
HomeResolver fixed_home(fs::path home) {
  return [home = std::move(home)]() -> std::expected<fs::path, std::string> { return home; };
}

// Stands for a home that cannot be found; callers are expected to put their own prefix before this
// text.
HomeResolver failing_home(std::string text) {
  return [text = std::move(text)]() -> std::expected<fs::path, std::string> { return std::unexpected(text); };
}

constexpr const char* kTarget = "melvra_lib::core::storage";

// Goes from a set HOME to an empty one to none at all; the last two must both give the password
// database's folder.
TEST(HomeDirTest, HomeVariableFirstThenPasswordDatabase) {
  TempHome home;
  EXPECT_EQ(home_dir(), home.path());

  passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Copied into a path at once, since a later getpwuid call may overwrite the entry it returned.
  const fs::path from_passwd = entry->pw_dir;
  ::setenv("HOME", "", 1);
  EXPECT_EQ(home_dir(), from_passwd) << "an empty HOME counts as unset";
  ::unsetenv("HOME");
  EXPECT_EQ(home_dir(), from_passwd);
}

// Working out the path must leave the disk alone, and a resolver's error is passed on with a
// prefix rather than replaced by a default folder.
TEST(AppDataDirTest, JoinsTheFolderNameWithoutCreatingIt) {
  TempHome home;
  EXPECT_EQ(app_data_dir(fixed_home(home.path())), home.path() / "melvra");
  EXPECT_FALSE(fs::exists(home.path() / "melvra"));
  EXPECT_EQ(app_data_dir(failing_home("home directory not found")),
            std::unexpected(std::string("failed to get home directory: home directory not found")));
}

// Anything that already exists at the path is accepted, even a plain file; an error arises only
// when creation is tried and the system refuses.
TEST(EnsureDirectoryTest, CreatesOnlyWhatIsMissingAndLogsIt) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> setup;  // returns the path to ensure
    std::string error_tail;                          // empty: success expected
  };
  const std::vector<Case> cases = {
      {"missing with parents", [](const fs::path& root) { return root / "a" / "b" / "c"; }, ""},
      {"existing folder",
       [](const fs::path& root) {
         fs::create_directory(root / "here");
         return root / "here";
       },
       ""},
      {"existing file",
       [](const fs::path& root) {
         test::write_file(root / "file", "x");
         return root / "file";
       },
       ""},
      {"link to a folder",
       [](const fs::path& root) {
         fs::create_directory(root / "real");
         fs::create_directory_symlink(root / "real", root / "link");
         return root / "link";
       },
       ""},
      {"dangling link",
       [](const fs::path& root) {
         // The link's target is missing, so the path looks absent, yet the link itself occupies
         // the name and creation fails with "File exists".
         fs::create_symlink(root / "nowhere", root / "dangling");
         return root / "dangling";
       },
       "File exists"},
      {"below a file",
       [](const fs::path& root) {
         test::write_file(root / "plain", "x");
         return root / "plain" / "sub";
       },
       "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path target = c.setup(home.path());
    // Taken before the call, which may create the folder. `fs::exists` follows links, so the
    // dangling link counts as missing and the link to a folder as present.
    const bool existed = fs::exists(target);
    // Starts after the setup and captures down to trace, so that a stray line at a lower level
    // would also fail the comparison.
    test::LogCapture capture("melvra_lib::core::storage=trace");

    const auto result = ensure_directory(target);

    // Logged before the attempt, so it is expected in the failing cases too.
    const std::string created = "[io] / creating directory: " + target.native();
    if (c.error_tail.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(fs::exists(target));
      if (existed) {
        EXPECT_TRUE(capture.lines().empty()) << "nothing is logged for a path that exists";
      } else {
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_EQ(capture.lines(),
                  (std::vector<test::LogLine>{
                      {log::Level::info, kTarget, created},
                      {log::Level::info, kTarget, "[io] / directory created successfully: " + target.native()}}));
      }
    } else {
      const std::string text = "failed to create directory " + target.native() + ": " + c.error_tail;
      EXPECT_EQ(result, std::unexpected(text));
      EXPECT_EQ(capture.lines(), (std::vector<test::LogLine>{{log::Level::info, kTarget, created},
                                                             {log::Level::error, kTarget, "[io] / " + text}}));
    }
  }
}

// Gives each test a fresh home and runs the job directly on the test's thread, with no runtime
// needed.
class AudioStorageTest : public ::testing::Test {
 protected:
  fs::path data() const { return home_.data_dir(); }
  fs::path audio() const { return home_.data_dir() / "audio"; }
  std::expected<json, std::string> run(StorageAction action) const {
    return audio_storage_job(fixed_home(home_.path()), action);
  }
  // A missing folder is a normal reply with `success` false and status "error", not the error side
  // of the result. The reply names the audio folder's full path either way.
  json check_reply(bool present) const {
    return {{"success", present},
            {"results", json::array({{{"file", audio().native()}, {"status", present ? "ok" : "error"}}})}};
  }

  TempHome home_;
};

// Walks one path through four states: absent, a file, a link to a folder, and a real folder. Only
// the last two count as present.
TEST_F(AudioStorageTest, CheckReportsWhetherTheAudioFolderExists) {
  EXPECT_EQ(run(StorageAction::check), check_reply(false));
  EXPECT_FALSE(fs::exists(data())) << "checking creates nothing";

  // Also brings the data folder into being, which the link and the folder below need as their
  // parent.
  test::write_file(audio(), "not a folder");
  EXPECT_EQ(run(StorageAction::check), check_reply(false));

  fs::remove(audio());
  fs::create_directories(home_.path() / "elsewhere");
  fs::create_directory_symlink(home_.path() / "elsewhere", audio());
  EXPECT_EQ(run(StorageAction::check), check_reply(true)) << "a link to a folder counts";

  // Removes the link itself and not the folder it points to, which frees the name for a real
  // folder.
  fs::remove(audio());
  fs::create_directory(audio());
  EXPECT_EQ(run(StorageAction::check), check_reply(true));
}

// Whatever the start, the end is the same: a real, empty folder at the audio path. A link is
// replaced, while what it points to stays, as with `keep.mp3` in the outside folder.
TEST_F(AudioStorageTest, ClearLeavesAnEmptyRealFolderAndNeverFollowsLinks) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<fs::path> survivors;  // outside the audio folder, must still exist
  };
  const fs::path outside = home_.path() / "music";
  const std::vector<Case> cases = {
      {"nothing there, not even the data folder", [] {}, {}},
      {"folder with nested content",
       [&] {
         test::write_file(audio() / "a.bin", "a");
         test::write_file(audio() / "deep" / "b.bin", "b");
       },
       {}},
      {"link to a folder with content",
       [&] {
         test::write_file(outside / "keep.mp3", "k");
         fs::create_directories(data());
         fs::create_directory_symlink(outside, audio());
       },
       {outside, outside / "keep.mp3"}},
      {"link to a file",
       [&] {
         test::write_file(outside / "single.mp3", "s");
         fs::create_directories(data());
         fs::create_symlink(outside / "single.mp3", audio());
       },
       {outside / "single.mp3"}},
      {"dangling link",
       [&] {
         fs::create_directories(data());
         fs::create_symlink(home_.path() / "gone", audio());
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so each starts without leftovers. Removing the data folder does
    // not reach through a link, hence the separate removal of the outside folder.
    fs::remove_all(data());
    fs::remove_all(outside);
    c.setup();

    EXPECT_EQ(run(StorageAction::clear_audio), (json{{"success", true}}));

    // Needed beside the next check, because `fs::is_directory` follows links and would accept a
    // link left in place.
    EXPECT_FALSE(fs::is_symlink(audio()));
    EXPECT_TRUE(fs::is_directory(audio()));
    EXPECT_TRUE(fs::is_empty(audio()));
    for (const auto& survivor : c.survivors) EXPECT_TRUE(fs::exists(survivor)) << survivor;
  }
}

// Covers a home that cannot be resolved, files standing where folders belong, and a path that
// cannot be put into the reply as text.
TEST_F(AudioStorageTest, Failures) {
  for (auto action : {StorageAction::check, StorageAction::clear_audio}) {
    EXPECT_EQ(audio_storage_job(failing_home("no home"), action),
              std::unexpected(std::string("failed to get home directory: no home")));
  }

  // The data folder is a file: clearing cannot create the audio folder, and
  // the system's own text is the answer.
  test::write_file(data(), "x");
  EXPECT_EQ(run(StorageAction::clear_audio), std::unexpected(std::string("Not a directory")));
  // The same obstacle is no error for a check: the audio folder is simply not there.
  EXPECT_EQ(run(StorageAction::check), check_reply(false));

  // A file where the audio folder belongs is not a folder tree to clear: the
  // system's text again, and the file stays as it was.
  fs::remove(data());
  // The file that stood in for the data folder had to go first, or nothing could be written below
  // it.
  test::write_file(audio(), "x");
  EXPECT_EQ(run(StorageAction::clear_audio), std::unexpected(std::string("Not a directory")));
  EXPECT_EQ(test::read_file(audio()), "x");

  // A byte such as 0xFF is allowed in a Linux file name but never occurs in UTF-8. The check
  // answers with an error for it instead of reporting an absent folder.
  const fs::path odd_home = home_.path() / "bad\xff" "name";
  EXPECT_EQ(audio_storage_job(fixed_home(odd_home), StorageAction::check),
            std::unexpected(std::string("path contains invalid UTF-8 characters")));
}

// Each rejected byte becomes its own U+FFFD (EF BF BD), even within one broken sequence: the
// cut-short E2 82 gives two and the surrogate ED A0 80 gives three. Valid text comes back
// unchanged.
TEST(Utf8Test, ValidationAndReplacement) {
  struct Case {
    std::string text;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong '/'
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},          // above U+10FFFF
      {"end\xE2\x82", false, "end\xEF\xBF\xBD\xEF\xBF\xBD"},           // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(utf8_lossy(c.text), c.lossy);
    // The repaired text must itself pass validation, so it can go where UTF-8 is required.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.text)));
  }
}

// Checks that the command hands back the job's outcome whether it succeeds, returns an error or
// throws.
TEST(StorageCommandTest, AnswersFromTheBlockingPool) {
  TempHome home;
  auto runtime = Runtime::create({.workers = 2});
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  Runtime& rt = **runtime;

  auto cleared = rt.block_on(storage_command(rt.blocking(), fixed_home(home.path()), StorageAction::clear_audio));
  EXPECT_EQ(cleared, (json{{"success", true}}));
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "audio"));

  // An error the job returns arrives unchanged, without the prefix that a thrown exception gets
  // below.
  auto failed = rt.block_on(storage_command(rt.blocking(), failing_home("gone"), StorageAction::check));
  EXPECT_EQ(failed, std::unexpected(std::string("failed to get home directory: gone")));

  // A job that throws answers the waiting failure's text.
  HomeResolver throwing = []() -> std::expected<fs::path, std::string> { throw std::runtime_error("boom"); };
  // The exception is caught on the way and turned into an error text, so `block_on` returns
  // normally here instead of throwing.
  auto panicked = rt.block_on(storage_command(rt.blocking(), throwing, StorageAction::check));
  EXPECT_EQ(panicked, std::unexpected(std::string("blocking job panicked: boom")));
}

}  // namespace
}  // namespace melvra::core
