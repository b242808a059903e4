// Shared libraries that the driver opens on the first call of one of their
// functions rather than at its start (lazy_stubs.sh writes the stubs that
// call in here). The start then pays neither their mapping nor their
// relocations nor those of the libraries they bring with them.
#pragma once

#include <cstdint>

#define MELVRA_LAZY_HIDDEN __attribute__((visibility("hidden")))

namespace melvra::drive {

struct LazyLibrary {
  const char* soname;
  // The functions' names, each ended by a NUL, in the order of `slots`.
  const char* names;
  // The functions' addresses once looked up; null before.
  void** slots;
  std::uint32_t count;
};

}  // namespace melvra::drive

// The address of function `index` of `library`, opening the library first
// if no call has yet. A library or function that cannot be found ends the
// program, as the loader would have ended it at the start.
extern "C" MELVRA_LAZY_HIDDEN void* melvra_lazy_resolve(melvra::drive::LazyLibrary* library, std::uint32_t index);
