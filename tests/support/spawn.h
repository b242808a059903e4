// posix_spawn for test helpers that start programs. The test process may
// ignore SIGPIPE or block signals; the program started gets the defaults back.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace melvra::test {

// As posix_spawn: 0, or the error number.
int spawn_with_default_signals(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                               char* const argv[], char* const envp[]);

}  // namespace melvra::test
