// Start-up benchmarks run the program in a forked child whose home and XDG
// folders all sit in one temporary folder, offline and without the
// accessibility bridge, so no start reads or writes the user's own files.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace melvra::bench {

// Called in the child between fork and exec.
inline void use_child_home(const std::filesystem::path& home) {
  const std::string run = (home / "run").string();
  ::mkdir(run.c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("MELVRA_OFFLINE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

}  // namespace melvra::bench
