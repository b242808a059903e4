/*
 * Writes crash reports to one log file by two separate routes. On the ordinary route, panic()
 * builds a message with a backtrace, logs it and then throws; report_escaped logs other exceptions
 * through the same hook. On the signal route, the handler relies on paths and a time offset stored
 * at installation, formats its line on the stack and passes the signal to whoever handled it
 * before. Each thread needs its own preparation, as the alternate signal stack and the recorded
 * stack limit belong to one thread. Log failures are swallowed on both routes.
 */
#include "core/crash.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>

namespace melvra::crash {

namespace fs = std::filesystem;

namespace {

// Only an unset variable gives nothing; one set to empty text gives an empty string.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// ---- async-signal-safe helpers ----

// Everything the signal handler needs is prepared at installation, so that the
// handler itself only calls async-signal-safe functions and never allocates.
struct SignalState {
  char crash_dir[PATH_MAX] = {};
  char crash_file[PATH_MAX] = {};
  // True only when both paths fitted; otherwise the handler writes no entry.
  bool has_path = false;
  // Seconds east of UTC, for example 7200 at two hours ahead. It is fixed at installation, since
  // localtime_r may not be called in a signal handler, so a later clock change is not followed.
  long utc_offset_seconds = 0;
  // Indexed by signal number; holds what pass_on hands the signal to.
  struct sigaction previous[NSIG] = {};
};

SignalState g_signal_state;
// Set by the first fatal signal in the process and never cleared, so at most one signal entry is
// written.
std::atomic<bool> g_crash_handler_fired{false};
constexpr std::array kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGABRT};

struct ThreadStack {
  // Lowest address of this thread's stack; 0 means unknown and turns the overflow test off.
  std::uintptr_t low = 0;
  void* alt_stack = nullptr;
  std::size_t alt_size = 0;
  ~ThreadStack() {
    if (alt_stack == nullptr) return;
    // The alternate stack is switched off before its memory is unmapped, or a later signal could
    // be delivered onto memory that is gone.
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
    ::munmap(alt_stack, alt_size);
  }
};
thread_local ThreadStack t_stack;

bool copy_text(char* out, std::size_t size, std::string_view text) {
  // The extra byte is for the terminator. Text that does not fit leaves `out` untouched.
  if (text.size() + 1 > size) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long days, int& year, unsigned& month, unsigned& day) noexcept {
  // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of the counted year. For
  // days = 0: 719468 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1 and
  // year 369 + 1600 + 1 = 1970.
  days += 719468;
  // Division truncates towards zero, so negative counts are shifted first to round down.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
}

// Writes exactly `width` digits, padded with zeros and without a terminator: 7 at width 3 is
// "007". Higher digits that do not fit are dropped.
char* put_digits(char* out, unsigned long value, int width) noexcept {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// Digits are collected lowest first and then copied out in reverse: 0x1F at width 8 is "0000001F".
// Zero still gives one digit, and min_width must not exceed the size of `digits`.
char* put_hex(char* out, std::uintptr_t value, int min_width) noexcept {
  char digits[2 * sizeof(std::uintptr_t)];
  int count = 0;
  do {
    digits[count++] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (count < min_width) digits[count++] = '0';
  while (count > 0) *out++ = digits[--count];
  return out;
}

void make_dirs(const char* path) noexcept {
  char buffer[PATH_MAX];
  const std::size_t length = std::strlen(path);
  if (length == 0 || length >= sizeof buffer) return;
  std::memcpy(buffer, path, length + 1);
  // Starts at 1 to pass over a leading '/' and runs up to the terminator, so the full path is made
  // as well: "/a/b" makes "/a" and then "/a/b". Results are ignored because the directories
  // usually exist; a real failure shows when the file is opened.
  for (std::size_t i = 1; i <= length; ++i) {
    if (buffer[i] == '/' || buffer[i] == '\0') {
      const char saved = buffer[i];
      buffer[i] = '\0';
      ::mkdir(buffer, 0777);
      buffer[i] = saved;
    }
  }
}

void write_signal_entry(std::uint32_t code, std::uintptr_t address) noexcept {
  if (!g_signal_state.has_path) return;
  char line[256];
  char* out = line;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long local = static_cast<long long>(now.tv_sec) + g_signal_state.utc_offset_seconds;
  long long days = local / 86400;
  long long seconds_of_day = local % 86400;
  // The remainder of a negative time is negative; this rounds down instead: -1 becomes day -1,
  // second 86399.
  if (seconds_of_day < 0) {
    seconds_of_day += 86400;
    days -= 1;
  }
  int year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  *out++ = '[';
  out = put_digits(out, static_cast<unsigned long>(year), 4);
  *out++ = '-';
  out = put_digits(out, month, 2);
  *out++ = '-';
  out = put_digits(out, day, 2);
  *out++ = ' ';
  out = put_digits(out, static_cast<unsigned long>(seconds_of_day / 3600), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<unsigned long>(seconds_of_day / 60 % 60), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<unsigned long>(seconds_of_day % 60), 2);
  *out++ = '.';
  out = put_digits(out, static_cast<unsigned long>(now.tv_nsec / 1000000), 3);
  *out++ = ']';
  *out++ = ' ';
  // One byte is held back for the newline. A message that does not fit adds nothing, which leaves
  // a line with just the time.
  out += format_exception_message(out, static_cast<std::size_t>(line + sizeof line - out - 1), code, 0, address);
  *out++ = '\n';

  make_dirs(g_signal_state.crash_dir);
  const int fd = ::open(g_signal_state.crash_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const char* cursor = line;
  auto remaining = static_cast<std::size_t>(out - line);
  while (remaining > 0) {
    const ssize_t written = ::write(fd, cursor, remaining);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    // A write may take only part of the line; the loop goes on with the rest.
    cursor += written;
    remaining -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

void pass_on(int signo, siginfo_t* info, void* context) noexcept {
  // Earlier handlers get the signal in the form they were registered for, with or without the
  // extra arguments.
  const struct sigaction& previous = g_signal_state.previous[signo];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signo, info, context);
    return;
  }
  // An earlier setting of "ignore" does not count as a handler: the signal then takes the default
  // action below.
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(signo);
    return;
  }
  // Default disposition: restore it and raise again. The signal stays blocked
  // until the handler returns, then ends the process as it would have.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signo, &fallback, nullptr);
  ::raise(signo);
}

void on_fatal_signal(int signo, siginfo_t* info, void* context) {
  // Logging changes errno, and the interrupted code may go on if an earlier handler returns, so
  // the value is put back at the end.
  const int saved_errno = errno;
  // Only faults raised by the processor carry an address; a signal sent by
  // kill, raise or abort has none.
  const bool from_fault = info != nullptr && info->si_code > 0 && signo != SIGABRT;
  const auto address = from_fault ? reinterpret_cast<std::uintptr_t>(info->si_addr) : std::uintptr_t{0};
  bool on_stack_guard = false;
  if (from_fault && signo == SIGSEGV && t_stack.low != 0) {
    const std::uintptr_t page = 4096;
    const std::uintptr_t reach = 1U << 20;  // a large frame can skip past the guard page
    // Counts as overflow from 1 MiB below the stack's low end up to one page above it: with low =
    // 0x10000000, that is 0x0FF00000 to 0x10000FFF. The reach is added to the address, as
    // subtracting it from a small `low` would wrap.
    on_stack_guard = address < t_stack.low + page && address + reach >= t_stack.low;
  }
  if (const auto code = fatal_code_for_signal(signo, on_stack_guard)) {
    // The exchange lets just one thread write, even when several fail at once; the others go
    // straight on to pass_on.
    if (!g_crash_handler_fired.exchange(true)) write_signal_entry(*code, address);
  }
  pass_on(signo, info, context);
  errno = saved_errno;
}

std::string demangle_frame(const char* symbol) {
  // glibc writes "binary(mangled+0xoffset) [0xaddress]".
  std::string text(symbol);
  const auto open = text.find('(');
  const auto plus = text.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol name, such as "app(+0x10)", is returned as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  // The demangler allocates its result with malloc, so it is released with free.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                       &std::free);
  if (status != 0 || !demangled) return text;
  return text.substr(0, open + 1) + demangled.get() + text.substr(plus);
}

}  // namespace

std::optional<fs::path> crash_log_path() {
  auto home = env("USERPROFILE");
  if (!home) home = env("HOME");
  if (!home) return std::nullopt;
  return fs::path(*home) / "melvra" / "crash.log";
}

std::string local_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The part of the current second, 0 to 999.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
}

void write_crash_log(std::string message) {
  try {
    const auto path = crash_log_path();
    if (!path) return;
    std::error_code ignored;
    // The error is ignored because opening the file below is the deciding test.
    fs::create_directories(path->parent_path(), ignored);
    std::ofstream file(*path, std::ios::app | std::ios::binary);
    if (!file) return;
    file << '[' << local_timestamp() << "] " << message << '\n';
  } catch (...) {
    // A crash log that cannot be written must not turn into a second failure.
  }
}

// Rethrows the exception to learn its type. Types not listed here, and a null text pointer, give
// nothing, which panic_message words as an unknown payload.
std::optional<std::string> payload_text(const std::exception_ptr& payload) {
  if (!payload) return std::nullopt;
  try {
    std::rethrow_exception(payload);
  } catch (const Panic& panic) {
    return panic.message;
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::string capture_backtrace() {
  std::array<void*, 128> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  // backtrace_symbols returns one allocated block that holds the strings too, so freeing the array
  // frees everything. If it returns null, bare addresses are printed instead.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames.data(), count), &std::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    const std::string frame = symbols ? demangle_frame(symbols.get()[i]) : fmt::format("{}", frames[static_cast<std::size_t>(i)]);
    fmt::format_to(std::back_inserter(text), "{:>4}: {}\n", i, frame);
  }
  if (!text.empty()) text.pop_back();
  return text;
}

std::string panic_message(std::optional<std::string_view> payload, std::optional<std::source_location> location,
                          std::string_view backtrace) {
  const std::string where = location ? fmt::format("{}:{}:{}", location->file_name(), location->line(),
                                                   location->column())
                                     : std::string("unknown location");
  return fmt::format("panic at {}: {}\nbacktrace:\n{}", where, payload ? *payload : "unknown panic payload",
                     backtrace);
}

void crash_panic_hook(std::optional<std::string_view> payload, std::optional<std::source_location> location) {
  write_crash_log(panic_message(payload, location, capture_backtrace()));
}

void panic(std::string message, std::source_location location) {
  // Logged before the throw, while the frames that led here are still on the stack for the
  // backtrace. The message is moved only afterwards.
  crash_panic_hook(message, location);
  throw Panic{std::move(message)};
}

void report_escaped(const std::exception_ptr& error) noexcept {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const Panic&) {
    // Logged when it was raised.
  } catch (...) {
    try {
      const auto text = payload_text(std::current_exception());
      // The throwing frames have been unwound by now, so the backtrace in this entry shows where
      // the exception was reported.
      crash_panic_hook(text ? std::optional<std::string_view>(*text) : std::nullopt, std::nullopt);
    } catch (...) {
    }
  }
}

// The stack guard flag matters for SIGSEGV only. A signal outside the list gives nothing, and the
// handler then writes no entry.
std::optional<std::uint32_t> fatal_code_for_signal(int signo, bool on_stack_guard) {
  switch (signo) {
    case SIGSEGV: return on_stack_guard ? kStackOverflow : kAccessViolation;
    case SIGBUS: return kAccessViolation;
    case SIGILL: return kIllegalInstruction;
    case SIGABRT: return kStackBufferOverrun;
    default: return std::nullopt;
  }
}

// Returns the length written, without a terminator, or 0 with the buffer untouched when the text
// does not fit. It is called from the signal handler, so it must neither allocate nor lock.
std::size_t format_exception_message(char* buffer, std::size_t size, std::uint32_t code, std::uint32_t flags,
                                     std::uintptr_t address) noexcept {
  // Room enough: the fixed text takes 45 characters and the numbers at most 8 + 8 + 16 with 64-bit
  // addresses, 77 in all.
  char scratch[128];
  char* out = scratch;
  const auto put = [&out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  put("windows exception code=0x");
  out = put_hex(out, code, 8);
  put(" flags=0x");
  out = put_hex(out, flags, 8);
  put(" address=0x");
  out = put_hex(out, address, 1);
  const auto length = static_cast<std::size_t>(out - scratch);
  if (length > size) return 0;
  std::memcpy(buffer, scratch, length);
  return length;
}

// To be called once: a second call would store this program's own handler as the previous one, and
// pass_on would then call it without end. The paths and the offset are filled in before any
// handler is installed, as a signal may arrive right after.
void install_fatal_signal_handlers() {
  if (const auto path = crash_log_path()) {
    g_signal_state.has_path = copy_text(g_signal_state.crash_file, sizeof g_signal_state.crash_file, path->native()) &&
                              copy_text(g_signal_state.crash_dir, sizeof g_signal_state.crash_dir,
                                        path->parent_path().native());
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  g_signal_state.utc_offset_seconds = local.tm_gmtoff;

  // Covers only the calling thread; other threads have to make this call themselves.
  prepare_thread_for_signals();
  for (const int signo : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal;
    // SA_ONSTACK moves the handler to the alternate stack, since after a stack overflow the
    // thread's own has no room left. SA_SIGINFO supplies the fault address.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, &g_signal_state.previous[signo]);
  }
}

void prepare_thread_for_signals() {
  // A repeated call on the same thread keeps the alternate stack it already has.
  if (t_stack.alt_stack == nullptr) {
    const std::size_t size = 64 * 1024;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory != MAP_FAILED) {
      stack_t stack{};
      stack.ss_sp = memory;
      stack.ss_size = size;
      // The memory is recorded only once the kernel has accepted it; otherwise it is released and
      // the thread goes on without an alternate stack.
      if (::sigaltstack(&stack, nullptr) == 0) {
        t_stack.alt_stack = memory;
        t_stack.alt_size = size;
      } else {
        ::munmap(memory, size);
      }
    }
  }
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
    void* low = nullptr;
    std::size_t size = 0;
    // If either query fails, `low` keeps its earlier value.
    if (::pthread_attr_getstack(&attributes, &low, &size) == 0) t_stack.low = reinterpret_cast<std::uintptr_t>(low);
    ::pthread_attr_destroy(&attributes);
  }
}

bool crash_handler_fired() { return g_crash_handler_fired.load(); }

}  // namespace melvra::crash
