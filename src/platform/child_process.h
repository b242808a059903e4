// Outside programs the client starts and the processes of the system it
// looks at: a program run to its end with its output kept, a program started
// and left running as our child, and the process table read from /proc.
//
// Programs are always started from an argument vector, never through a
// shell. They get the default signal dispositions and an empty signal mask
// whatever the calling thread has, and no descriptor of ours beyond the three
// standard streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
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

// Never waits: true when our child `pid` has ended (it is reaped now) or is
// not our child at all, false while it runs.
bool child_ended(pid_t pid);

// Whether any process, ours or not, has the id `pid` and has not ended (a
// zombie counts as ended).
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
