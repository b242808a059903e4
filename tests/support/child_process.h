// A child process for end-to-end tests: started with its own environment,
// its standard error captured, signalled and waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace melvra::test {

class ChildProcess {
 public:
  // Starts `program` with `args`; the environment is this process's, with
  // `env` entries added or replaced (an empty optional removes the variable).
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the child has a handler for `signo` (it is ready for it).
  bool wait_until_catching(int signo, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void send(int signo);
  // The raw wait status.
  int wait();
  // Everything the child wrote to standard error; call after `wait`.
  std::string stderr_text();

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  std::string stderr_;
};

// Whether any process has the id `pid` and has not ended (a zombie counts as
// ended).
bool alive(pid_t pid);

}  // namespace melvra::test
