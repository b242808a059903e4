// Programs run to their end without keeping their output: what the program
// leaves behind is not waited for, and one that outlives its limit is killed.
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/fd.h"
#include "support/child_process.h"
#include "support/eventually.h"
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

// A detached program gets the standard streams on /dev/null and what it is
// handed, in order from 3; it leads no session of ours, and it is not our
// child, so nothing of ours has it to reap.
TEST(StartDetached, HandsOverOnlyWhatItIsGivenAndIsNotOurChild) {
  test::TempHome home;
  const fs::path report = home.path() / "report";
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const core::UniqueFd gate_read(gate[0]);
  core::UniqueFd gate_write(gate[1]);
  const core::UniqueFd left_open(::open("/dev/null", O_RDONLY));  // no close-on-exec

  // The inner shell waits until the write end of the gate is gone, then
  // reports its descriptors (listed by a child of its own), session and
  // parent, and pid.
  const std::string script =
      "while read -r _ <&3; do :; done; "
      "ls -l /proc/$$/fd > \"$0.part\" & wait; "
      "cat /proc/$$/stat >> \"$0.part\"; mv \"$0.part\" \"$0\"";
  const int handed[] = {gate_read.get()};
  ASSERT_TRUE(start_detached({"sh", "-c", script, report.string()}, handed));
  EXPECT_FALSE(fs::exists(report)) << "the gate is still open";
  gate_write.reset();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(report); }));

  std::vector<std::string> descriptors;
  std::istringstream text(test::read_file(report));
  std::string line;
  std::string stat;
  while (std::getline(text, line)) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) {
      if (line.find(") ") != std::string::npos) stat = line;
      continue;
    }
    const auto name_start = line.rfind(' ', arrow - 1) + 1;
    const std::string fd = line.substr(name_start, arrow - name_start);
    const std::string target = line.substr(arrow + 4);
    descriptors.push_back(fd);
    if (fd == "0" || fd == "1" || fd == "2") {
      EXPECT_EQ(target, "/dev/null") << line;
    } else if (fd == "3") {
      EXPECT_TRUE(target.starts_with("pipe:")) << line;
    }
  }
  std::ranges::sort(descriptors);
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2", "3"}));
  // /proc/<pid>/stat: pid (name) state ppid pgrp session ...
  long program = 0;
  long parent = 0;
  long group = 0;
  long session = 0;
  char state = 0;
  ASSERT_EQ(std::sscanf(stat.c_str(), "%ld", &program), 1) << stat;
  ASSERT_EQ(std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %ld %ld %ld", &state, &parent, &group, &session), 4)
      << stat;
  EXPECT_NE(session, ::getsid(0));
  EXPECT_NE(parent, ::getpid());
  EXPECT_NE(::waitpid(static_cast<pid_t>(program), nullptr, WNOHANG), program);

  const auto missing = start_detached({"melvra-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // A failed exec is reported from the program's side, whatever it was handed.
  const auto not_there = start_detached({"/nonexistent/program"}, handed);
  ASSERT_FALSE(not_there);
  EXPECT_EQ(not_there.error(), "No such file or directory");
  const auto not_a_program = start_detached({report.string()}, handed);
  ASSERT_FALSE(not_a_program);
  EXPECT_EQ(not_a_program.error(), "Permission denied");
  EXPECT_FALSE(start_detached({}));
}

// A process whose first thread has ended while another still runs is alive:
// its first thread shows as a zombie, but the process keeps its files and
// sockets until its last thread has ended.
TEST(ProcessAlive, CountsEveryThreadOfTheProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pthread_t thread{};
    ::pthread_create(&thread, nullptr, [](void*) -> void* {
      for (;;) ::pause();
    }, nullptr);
    // Ends this thread alone, with no unwinding through the test's frames.
    ::syscall(SYS_exit, 0);
  }
  const auto first_thread_state = [&] {
    const std::string stat = test::read_file(fs::path("/proc") / std::to_string(child) / "stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  };
  ASSERT_TRUE(test::eventually([&] { return first_thread_state() == 'Z'; }));
  EXPECT_TRUE(process_alive(child));
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(process_alive(child));
}

}  // namespace
}  // namespace melvra::platform
