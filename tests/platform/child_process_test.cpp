// Programs run to their end without keeping their output: what the program
// leaves behind is not waited for, and one that outlives its limit is killed.
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace melvra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t pid_in(const fs::path& file) { return static_cast<pid_t>(std::atol(test::read_file(file).c_str())); }

TEST(RunProgramQuietly, GivesTheExitCodeAndWaitsOnlyForTheProgramItself) {
  test::TempHome home;
  const fs::path pid_file = home.path() / "pid";
  EXPECT_EQ(run_program_quietly({"/bin/sh", "-c", "exit 4"}, 20s), 4);
  // A program started in the background keeps running; the call returns anyway.
  const auto left = run_program_quietly({"/bin/sh", "-c", "sleep 600 & echo $! > \"$0\"; exit 0", pid_file.string()}, 20s);
  EXPECT_EQ(left, 0);
  const pid_t background = pid_in(pid_file);
  EXPECT_TRUE(test::alive(background));
  ::kill(background, SIGKILL);

  const auto missing = run_program_quietly({"/nonexistent/program"}, 20s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(RunProgramQuietly, KillsAProgramStillRunningAtItsLimit) {
  test::TempHome home;
  const fs::path pid_file = home.path() / "pid";
  const auto ran = run_program_quietly({"/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 600", pid_file.string()}, 1s);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "/bin/sh did not end within 1 s and was stopped");
  EXPECT_FALSE(test::alive(pid_in(pid_file)));
}

}  // namespace
}  // namespace melvra::platform
