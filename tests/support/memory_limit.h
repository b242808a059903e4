// Work bounded by memory instead of by a clock: a piece of a test runs in a
// forked child whose address space may grow only so far past what it holds
// when the piece starts (RLIMIT_AS). A reader that asks for more than its
// input warrants then fails there, with bad_alloc or a signal, and the test
// sees how the child ended.
//
//   EXPECT_EQ(test::in_child([&] {
//     if (!test::cap_address_space_growth(32 << 20)) return false;
//     return !read_track_metadata(file);   // refused, within 32 MiB
//   }), "");
//
// The child keeps to one malloc arena: a thread's own arena reserves 64 MiB
// of address space at its first allocation, which would count against the
// cap or, reserved before it, hide what the piece allocates. Threads the
// piece starts reserve stacks: start them before capping, as the cover test
// does.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

namespace melvra::test {

// Under a sanitizer the address space holds shadow memory and freed blocks
// kept in quarantine: its size says nothing about the program's, and no cap
// is set (the piece's other checks still run).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressSpaceCapped = false;
#else
inline constexpr bool kAddressSpaceCapped = true;
#endif

// The child's address space may grow by at most `bytes` from now on.
inline bool cap_address_space_growth(std::size_t bytes) {
  if constexpr (!kAddressSpaceCapped) return true;
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  if (pages == 0) return false;
  const rlim_t limit = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + bytes;
  const rlimit cap{limit, limit};
  return ::setrlimit(RLIMIT_AS, &cap) == 0;
}

// Runs `body` in a forked child, which ends with _exit (no destructors, no
// test framework). "" when it returned true; otherwise how it ended.
inline std::string in_child(const std::function<bool()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::mallopt(M_ARENA_MAX, 1);
    int code = 1;
    try {
      code = body() ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child threw: %s\n", e.what());
      code = 2;
    } catch (...) {
      code = 2;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return "waitpid failed";
  }
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 0: return "";
      case 1: return "the child's checks failed";
      case 2: return "the child threw";
      default: return "the child exited with " + std::to_string(WEXITSTATUS(status));
    }
  }
  if (WIFSIGNALED(status)) return "the child died of signal " + std::to_string(WTERMSIG(status));
  return "the child ended oddly";
}

}  // namespace melvra::test
