/*
 * Checks what reaches the crash log and in which form, from plain messages and panics to fatal
 * signals. A temporary home folder receives the log, which the tests read back line by line. The
 * message formatting and the mapping from signal to code are plain functions and are tested
 * without crashing. The signal tests fork a child that installs the handlers and crashes, then the
 * parent checks how the child ended and reads the log it left behind. The handlers are installed
 * only in those children, so the test process keeps its own.
 */
#include "core/crash.h"

#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <regex>

#include "core/thread.h"
#include "support/temp_home.h"
#include "support/answer.h"

namespace melvra::crash {
namespace {

namespace fs = std::filesystem;

using test::lines_of;

// Group 1 is the message after the bracketed time, which has milliseconds. Only the first line of
// an entry carries the stamp.
const std::regex kStampedLine(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] (.*))");

TEST(CrashLog, GoesToHomeUnlessUserProfileIsSetAndCreatesTheFolder) {
  test::TempHome home;
  write_crash_log("first");
  write_crash_log("second");
  const auto lines = lines_of(test::read_file(home.data_dir() / "crash.log"));
  // Two lines show that the second write appends. Fatal, because both are indexed below.
  ASSERT_EQ(lines.size(), 2U);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, kStampedLine)) << lines[0];
  EXPECT_EQ(match[1], "first");
  EXPECT_TRUE(std::regex_match(lines[1], match, kStampedLine));
  EXPECT_EQ(match[1], "second");

  // USERPROFILE wins while HOME is still set. The test does not create this folder; writing the
  // log has to.
  const fs::path profile = home.path() / "profile";
  ::setenv("USERPROFILE", profile.c_str(), 1);
  write_crash_log("to the profile");
  ::unsetenv("USERPROFILE");
  EXPECT_NE(test::read_file(profile / "melvra" / "crash.log").find("] to the profile\n"), std::string::npos);
}

TEST(CrashLog, FailuresAreSilent) {
  test::TempHome home;
  // The data folder's place is taken by a file: nothing can be written.
  test::write_file(home.path() / "melvra", "not a folder");
  // There is no result to look at: the test passes if nothing is thrown and the file in the way
  // keeps its text.
  write_crash_log("lost");
  EXPECT_EQ(test::read_file(home.path() / "melvra"), "not a folder");

  ::unsetenv("HOME");
  // With HOME gone as well there is no folder to derive a path from, so the result is empty.
  EXPECT_FALSE(crash_log_path());
  write_crash_log("nowhere to go");  // no home at all: dropped
}

TEST(PanicMessage, LocationAndPayloadForms) {
  // Kept in a variable so that the expected text is built from the same line and column that are
  // passed in.
  const auto here = std::source_location::current();
  const std::string located = panic_message("boom", here, "  0: frame");
  EXPECT_EQ(located, std::string("panic at ") + here.file_name() + ":" + std::to_string(here.line()) + ":" +
                         std::to_string(here.column()) + ": boom\nbacktrace:\n  0: frame");
  // Each missing part has its own fallback text, while the backtrace is taken over as given.
  EXPECT_EQ(panic_message(std::nullopt, std::nullopt, "bt"), "panic at unknown location: unknown panic payload\nbacktrace:\nbt");
}

TEST(PanicMessage, PayloadTextOfThrownValues) {
  // The value is thrown with its deduced type, so the literal "borrowed" travels as a const char*
  // and is a separate case from std::string.
  const auto text_of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return payload_text(std::current_exception());
    }
  };
  EXPECT_EQ(text_of(std::runtime_error("rt")), "rt");
  EXPECT_EQ(text_of(std::string("owned")), "owned");
  EXPECT_EQ(text_of("borrowed"), "borrowed");
  EXPECT_EQ(text_of(Panic{"p"}), "p");
  // A type without known text gives nothing, which panic_message then words as an unknown payload.
  EXPECT_EQ(text_of(42), std::nullopt);
}

TEST(Panic, WritesAMultiLineEntryAndUnwinds) {
  test::TempHome home;
  EXPECT_THROW(panic("the message"), Panic);
  const auto lines = lines_of(test::read_file(home.data_dir() / "crash.log"));
  // At least the message, the "backtrace:" heading and one frame.
  ASSERT_GE(lines.size(), 3U);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, kStampedLine));
  // The location names this test file, so it is the place that called panic and not the inside of
  // panic itself.
  EXPECT_TRUE(std::regex_match(std::string(match[1]), std::regex(R"(panic at .*crash_test\.cpp:\d+:\d+: the message)")))
      << lines[0];
  EXPECT_EQ(lines[1], "backtrace:");
  EXPECT_NE(lines[2].find("0:"), std::string::npos);
}

TEST(ExceptionMessage, CodeFlagsAndAddressForms) {
  struct Case {
    std::uint32_t code;
    std::uintptr_t address;
    const char* expected;
  };
  // Code and flags are padded to eight digits, the address is not: 0xabc is written as 0xABC and a
  // zero address as 0x0. Hex digits are upper case, the 0x prefix stays lower.
  const Case cases[] = {
      {kAccessViolation, 0x7FF6A1B2C3D4, "windows exception code=0xC0000005 flags=0x00000000 address=0x7FF6A1B2C3D4"},
      {kStackBufferOverrun, 0, "windows exception code=0xC0000409 flags=0x00000000 address=0x0"},
      {0x5, 0xabc, "windows exception code=0x00000005 flags=0x00000000 address=0xABC"},
  };
  for (const auto& c : cases) {
    char buffer[128];
    // The text is built from the returned length, so the check does not lean on a terminator in
    // the buffer.
    const auto length = format_exception_message(buffer, sizeof buffer, c.code, 0, c.address);
    EXPECT_EQ(std::string(buffer, length), c.expected);
  }
}

TEST(ExceptionMessage, SignalToCode) {
  EXPECT_EQ(fatal_code_for_signal(SIGSEGV, false), kAccessViolation);
  // The same signal gives another code when the flag marks the fault as a stack overflow.
  EXPECT_EQ(fatal_code_for_signal(SIGSEGV, true), kStackOverflow);
  EXPECT_EQ(fatal_code_for_signal(SIGBUS, false), kAccessViolation);
  EXPECT_EQ(fatal_code_for_signal(SIGILL, false), kIllegalInstruction);
  EXPECT_EQ(fatal_code_for_signal(SIGABRT, false), kStackBufferOverrun);
  for (const int other : {SIGFPE, SIGTRAP, SIGINT, SIGTERM, SIGUSR1}) {
    EXPECT_EQ(fatal_code_for_signal(other, false), std::nullopt) << other;
  }
}

// ---- fatal signals, each in a child process ----

class FatalSignal : public ::testing::Test {
 protected:
  // The "fast" style forks without running the test again, so the child
  // writes into this fixture's home folder.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  std::vector<std::string> crash_lines() { return lines_of(test::read_file(home_.data_dir() / "crash.log")); }
  // Made before the test body runs, so the forked child inherits the same home folder and the
  // parent can read what it wrote.
  test::TempHome home_;
};

// The volatile pointer and the ban on inlining keep the compiler from seeing the constant address
// and dropping or reshaping the store.
[[gnu::noinline]] void write_through(int* pointer) {
  int* volatile target = pointer;
  *target = 1;
}

TEST_F(FatalSignal, AccessViolationIsLoggedWithItsAddressThenEndsTheProcess) {
  // Address 0x10 lies in the lowest page, which is not mapped, so the store faults. The child must
  // still die of SIGSEGV after logging: a handler that exited by itself would fail this check.
  EXPECT_EXIT(
      {
        install_fatal_signal_handlers();
        write_through(reinterpret_cast<int*>(0x10));
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const auto lines = crash_lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].ends_with("] windows exception code=0xC0000005 flags=0x00000000 address=0x10")) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[0], kStampedLine));
}

TEST_F(FatalSignal, AbortIsLoggedWithoutAddress) {
  EXPECT_EXIT(
      {
        install_fatal_signal_handlers();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const auto lines = crash_lines();
  ASSERT_EQ(lines.size(), 1U);
  // An abort has no faulting address, hence the zero.
  EXPECT_TRUE(lines[0].ends_with("code=0xC0000409 flags=0x00000000 address=0x0")) << lines[0];
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
// The volatile frame and the addition after the call keep the recursion from being turned into a
// loop. Each call takes at least 512 bytes, so the 256 KiB stack below is used up within 512
// calls.
[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

// A handler cannot run on a stack that is full, so an entry in the log shows that the thread had
// another stack for it.
TEST_F(FatalSignal, StackOverflowOnOurThreadIsTold) {
  EXPECT_EXIT(
      {
        install_fatal_signal_handlers();
        auto thread = core::start_thread([] { (void)recurse(0); }, 256 * 1024);
        thread->join();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const auto lines = crash_lines();
  ASSERT_EQ(lines.size(), 1U);
  // Looks only for the code, since the faulting address differs from run to run.
  EXPECT_NE(lines[0].find("code=0xC00000FD"), std::string::npos) << lines[0];
}

// Global because a signal handler gets nothing but the signal number.
sigjmp_buf g_recover;
// Returns to the latest sigsetjmp with the value 1, which takes the else branch and counts a
// recovery.
void recover(int) { siglongjmp(g_recover, 1); }

// SIGFPE comes first and must leave the fired flag unset, or the child exits with 10. The store to
// 0x20 is logged and passed on, the one to 0x30 only passed on. That makes three recoveries and
// exit code 0; any other count, or an unset flag at the end, gives 11.
TEST_F(FatalSignal, OnlyTheFirstFatalSignalIsLoggedAndOthersAreIgnoredAndPassedOn) {
  // A handler installed before ours recovers, so the process survives each
  // signal and shows what our handler logged and passed on.
  EXPECT_EXIT(
      {
        for (const int signo : {SIGSEGV, SIGFPE}) {
          struct sigaction action {};
          action.sa_handler = &recover;
          sigemptyset(&action.sa_mask);
          // The handler is left by a jump and never returns, so the signal must not stay blocked,
          // or the second bad store could not be caught.
          action.sa_flags = SA_NODEFER;
          sigaction(signo, &action, nullptr);
        }
        install_fatal_signal_handlers();
        static std::atomic<int> recovered{0};
        if (sigsetjmp(g_recover, 1) == 0) raise(SIGFPE); else ++recovered;  // not one of ours
        if (crash_handler_fired()) std::_Exit(10);
        if (sigsetjmp(g_recover, 1) == 0) write_through(reinterpret_cast<int*>(0x20)); else ++recovered;
        if (sigsetjmp(g_recover, 1) == 0) write_through(reinterpret_cast<int*>(0x30)); else ++recovered;
        std::_Exit(recovered == 3 && crash_handler_fired() ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "");
  const auto lines = crash_lines();
  ASSERT_EQ(lines.size(), 1U);
  // The address tells which of the two stores was logged: the first.
  EXPECT_TRUE(lines[0].ends_with("code=0xC0000005 flags=0x00000000 address=0x20")) << lines[0];
}

TEST_F(FatalSignal, SignalOutsideTheFiveIsNotLogged) {
  EXPECT_EXIT(
      {
        install_fatal_signal_handlers();
        raise(SIGFPE);
      },
      ::testing::KilledBySignal(SIGFPE), "");
  // The signal still ends the process, but not even an empty log is created.
  EXPECT_FALSE(fs::exists(home_.data_dir() / "crash.log"));
}

}  // namespace
}  // namespace melvra::crash
