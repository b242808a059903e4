// Runs an outside program to its end for a test (a media encoder, a player,
// `ip`), with a deadline, and keeps everything it printed.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace melvra::test {

struct CommandResult {
  // The raw wait status; -1 when the program could not be started.
  int status = -1;
  // The program was still running at the deadline and was killed.
  bool timed_out = false;
  // Standard output and standard error, interleaved as written.
  std::string output;

  // Ended by itself with exit code 0.
  bool succeeded() const;
  // "`ip netns add x` exited with 1:\n<output>", for failure messages.
  std::string describe(const std::vector<std::string>& argv) const;
};

// The full path of `name`, searched in PATH and then in the system folders a
// root shell has (/usr/sbin, /sbin), or none when it is not installed.
std::optional<std::string> find_program(const std::string& name);

// Runs argv[0] (looked up with `find_program`) with the other entries as its
// arguments, standard input from /dev/null, until it ends or `timeout` passes.
// The environment is this process's with `env` applied (an empty optional
// removes the variable).
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace melvra::test
