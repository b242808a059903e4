// The process tree from /proc and the page-out of its members, against real
// child processes.
#include "platform/process_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace melvra::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(ProcessTree, DescendantsAreFoundWhateverTheOrderOfTheTable) {
  // 40 is a grandchild listed before its parent 30, so a second pass finds it;
  // 50 and 60 belong to another tree; 70 names itself as its parent.
  const ProcessLink links[] = {{40, 30}, {20, 1}, {30, 10}, {31, 10}, {50, 1}, {60, 50}, {10, 1}, {70, 70}};
  EXPECT_THAT(descendants_of(10, links), UnorderedElementsAre(30, 31, 40));
  EXPECT_THAT(descendants_of(30, links), ElementsAre(40));
  EXPECT_TRUE(descendants_of(40, links).empty());
  EXPECT_TRUE(descendants_of(999, links).empty());
  EXPECT_TRUE(descendants_of(70, links).empty()) << "a process is never its own descendant";
}

// A child that starts a grandchild; both dirty some private memory and sleep
// until the test ends them.
class ChildTree : public ::testing::Test {
 protected:
  void SetUp() override {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::close(pipe_fds[0]);
      int ready[2];
      if (::pipe(ready) != 0) ::_exit(1);
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        dirty_memory();
        (void)!::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
      }
      dirty_memory();
      // Both blocks are dirty before the test looks.
      char byte = 0;
      (void)!::read(ready[0], &byte, 1);
      (void)!::write(pipe_fds[1], &grandchild, sizeof grandchild);
      // Sleeps until the grandchild is ended, then reaps it and ends too.
      ::waitpid(grandchild, nullptr, 0);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    ASSERT_EQ(::read(pipe_fds[0], &grandchild_, sizeof grandchild_), static_cast<ssize_t>(sizeof grandchild_));
    ::close(pipe_fds[0]);
    ASSERT_GT(grandchild_, 0);
  }

  void TearDown() override {
    if (grandchild_ > 0) ::kill(grandchild_, SIGKILL);
    if (child_ > 0) {
      int status = 0;
      ::waitpid(child_, &status, 0);
    }
  }

  static void dirty_memory() {
    constexpr std::size_t kBytes = 4 << 20;
    void* block = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block != MAP_FAILED) std::memset(block, 0x5A, kBytes);
  }

  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

  pid_t child_ = -1;
  pid_t grandchild_ = -1;
};

TEST_F(ChildTree, ChildAndGrandchildAreDescendantsOfThisProcess) {
  const auto found = descendant_processes(::getpid());
  EXPECT_NE(std::ranges::find(found, child_), found.end());
  EXPECT_NE(std::ranges::find(found, grandchild_), found.end());
  EXPECT_EQ(std::ranges::find(found, ::getpid()), found.end());
  EXPECT_THAT(descendant_processes(child_), ElementsAre(grandchild_));

  const auto links = process_links();
  EXPECT_NE(std::ranges::find(links, ProcessLink{grandchild_, child_}), links.end());
}

TEST_F(ChildTree, EachDescendantIsPagedOutAndKeepsRunning) {
  for (const pid_t pid : {child_, grandchild_}) {
    const auto advised = page_out_process(pid);
    if (!advised && advised.error().find(std::strerror(EPERM)) != std::string::npos) {
      GTEST_SKIP() << "paging out another process needs CAP_SYS_NICE: " << advised.error();
    }
    ASSERT_TRUE(advised) << advised.error();
    EXPECT_GE(*advised, std::size_t{4} << 20) << "at least the dirtied block of pid " << pid;
  }
  trim_process_tree_memory();
  EXPECT_TRUE(alive(child_));
  EXPECT_TRUE(alive(grandchild_));
}

TEST_F(ChildTree, AProcessThatHasEndedCannotBePagedOut) {
  ASSERT_EQ(::kill(grandchild_, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child_, &status, 0), child_);  // the child reaps the grandchild, then ends
  const pid_t gone = child_;
  child_ = -1;
  grandchild_ = -1;
  EXPECT_FALSE(page_out_process(gone));
  EXPECT_TRUE(descendant_processes(gone).empty());
}

}  // namespace
}  // namespace melvra::platform
