// The crash log and the one panic routine of the process.
//
// A panic writes "panic at <location>: <message>", "backtrace:" and the
// backtrace to <home>/melvra/crash.log, then unwinds the failing thread with a
// `Panic` exception. Task and thread entry points catch it and end only that
// task or thread; on the main thread it ends the process.
//
// Fatal signals are logged once per process in the form of the exception
// codes the rest of the program knows, then passed on.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace melvra::crash {

// Thrown by `panic` after the crash log was written. Deliberately not derived
// from std::exception, so ordinary error handling cannot swallow it.
struct Panic {
  std::string message;
};

// <home>/melvra/crash.log with home from USERPROFILE, else HOME.
std::optional<std::filesystem::path> crash_log_path();

// Appends "[<local time>] <message>\n". Failures are silent.
void write_crash_log(std::string message);

// Local time as "%Y-%m-%d %H:%M:%S%.3f".
std::string local_timestamp();

// The text of a payload: what the failure carried if it was text, else none.
std::optional<std::string> payload_text(const std::exception_ptr& payload);

// Builds the crash-log entry of a fatal error and writes it. A missing payload
// text is written as "unknown panic payload", a missing location as
// "unknown location".
void crash_panic_hook(std::optional<std::string_view> payload, std::optional<std::source_location> location);

// The message the hook writes, without the time stamp; separate so that its
// shape can be checked without a crash.
std::string panic_message(std::optional<std::string_view> payload, std::optional<std::source_location> location,
                          std::string_view backtrace);

std::string capture_backtrace();

// Writes the crash log and throws `Panic`.
[[noreturn]] void panic(std::string message, std::source_location location = std::source_location::current());

// Called where an exception leaves a task or a thread: a `Panic` has been
// logged already; anything else is logged now as a fatal error without a
// location. Never throws.
void report_escaped(const std::exception_ptr& error) noexcept;

// ---- fatal signals ----

inline constexpr std::uint32_t kAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kIllegalInstruction = 0xC000001D;
inline constexpr std::uint32_t kStackOverflow = 0xC00000FD;
inline constexpr std::uint32_t kHeapCorruption = 0xC0000374;
inline constexpr std::uint32_t kStackBufferOverrun = 0xC0000409;

// The exception code a fatal signal stands for, or none for a signal that is
// not one of the fatal kinds. `on_stack_guard` tells a segmentation fault in
// the guard area below the thread's stack (a stack overflow).
std::optional<std::uint32_t> fatal_code_for_signal(int signo, bool on_stack_guard);

// "windows exception code=0x%08X flags=0x%08X address=0x%X", written into
// `buffer` without allocating; returns the length.
std::size_t format_exception_message(char* buffer, std::size_t size, std::uint32_t code, std::uint32_t flags,
                                     std::uintptr_t address) noexcept;

// Installs the handler for SIGSEGV, SIGBUS, SIGILL and SIGABRT, remembers the
// dispositions it replaces and the crash-log path and UTC offset of now.
void install_fatal_signal_handlers();

// Gives the calling thread an alternate signal stack (so a stack overflow can
// still be logged) and records its stack bounds. Call at every thread entry.
void prepare_thread_for_signals();

// True once the first fatal signal has been logged.
bool crash_handler_fired();

}  // namespace melvra::crash
