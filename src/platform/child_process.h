// Outside programs the client starts and the processes of the system it
// looks at: a program run to its end with its output kept, a program started
// and left running as our child, a program started detached from us, and the
// process table read from /proc.
//
//   auto ran = run_program({"tar", "-xzf", archive, "-C", folder});
//   auto pid = start_program({tool, "run", "-c", config});       // ours to stop
//   auto opened = start_detached({"xdg-open", url});              // not ours at all
//
// Every child process of the program starts here. Programs are always
// started from an argument vector, never through a shell. They get the
// default signal dispositions and an empty signal mask whatever the calling
// thread has, and no descriptor of ours beyond the three standard streams
// (and, for a detached start, the ones it is handed). Any thread may call
// these; each call that waits blocks only its caller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace melvra::platform {

struct ProgramOutput {
  // The exit code; -1 when a signal ended the program.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] (a path, or a name looked up in PATH) with the other entries as
// its arguments and standard input from /dev/null, until it ends, and keeps
// both output streams. With `limit`, a program still running then is killed
// and the error says so. The error is the system's text when the program
// cannot be started.
std::expected<ProgramOutput, std::string> run_program(const std::vector<std::string>& argv,
                                                      std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Starts argv[0] (a path) with its standard streams on /dev/null and leaves it
// running as a child of this process. The error is the system's text.
std::expected<pid_t, std::string> start_program(const std::vector<std::string>& argv);

// Runs argv[0] (a path) with its standard streams on /dev/null until it ends,
// at most `limit`: a program still running then is killed and the error says
// so. Nothing waits for what the program leaves running behind it. The exit
// code (-1 when a signal ended it), or the system's text when it cannot be
// started.
std::expected<int, std::string> run_program_quietly(const std::vector<std::string>& argv,
                                                    std::chrono::milliseconds limit);

// The first executable regular file called `name` in an absolute folder of
// PATH (relative entries, the working folder among them, are skipped).
std::optional<std::filesystem::path> find_program(std::string_view name);

// Starts argv[0] (a path, or a name looked up in PATH) detached from this
// process: in a session of its own, its standard streams on /dev/null, and
// `pass[i]` as its descriptor 3 + i; nothing else of ours is open in it. It
// is not our child (an intermediate process that ends at once hands it to
// init), so nothing here waits for it or reaps it, and it outlives us.
// Returns once the program runs; the error is the system's text when it
// cannot be started.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv, std::span<const int> pass = {});

// Never waits: true when our child `pid` has ended (it is reaped now) or is
// not our child at all, false while it runs.
bool child_ended(pid_t pid);

// Whether any process, ours or not, has the id `pid` and has not ended: a
// zombie counts as ended, once every thread of it has ended (until then it
// still holds its files and sockets).
bool process_alive(pid_t pid);

// The executable a process runs (/proc/<pid>/exe), or none when the process
// is gone or is not ours to inspect.
std::optional<std::filesystem::path> process_executable(pid_t pid);

struct RunningProcess {
  pid_t pid = 0;
  // The file name of the executable, or the kernel's short name of the
  // process when the executable cannot be read (another user's process).
  std::string name;
  std::optional<std::filesystem::path> executable;
};

// Every process of the system, as /proc lists them now.
std::vector<RunningProcess> running_processes();

// Sends `signo` to `pid`; false when it could not be delivered.
bool send_signal(pid_t pid, int signo);

}  // namespace melvra::platform
