/*
 * Starts a program through posix_spawn with SIGPIPE back at its default action and an empty signal
 * mask, whatever the calling process has set for itself.
 */
#include "support/spawn.h"

#include <csignal>

namespace melvra::test {

int spawn_with_default_signals(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                               char* const argv[], char* const envp[]) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attributes, &no_mask);
  // Without these flags posix_spawn ignores both signal sets stored above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawn(pid, path, actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  return rc;
}

}  // namespace melvra::test
