#include "lazy_library.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/crash.h"

namespace {

struct Opened {
  void* handle = nullptr;
  std::vector<const char*> names;
};

std::mutex g_mutex;

// Keyed by the library's record; filled under g_mutex.
std::map<const melvra::drive::LazyLibrary*, Opened>& opened() {
  static std::map<const melvra::drive::LazyLibrary*, Opened> libraries;
  return libraries;
}

}  // namespace

extern "C" void* melvra_lazy_resolve(melvra::drive::LazyLibrary* library, std::uint32_t index) {
  std::lock_guard lock(g_mutex);
  if (void* address = __atomic_load_n(&library->slots[index], __ATOMIC_ACQUIRE)) return address;
  Opened& entry = opened()[library];
  if (entry.handle == nullptr) {
    // In the global scope, as a library the program names would be.
    entry.handle = ::dlopen(library->soname, RTLD_NOW | RTLD_GLOBAL);
    if (entry.handle == nullptr) melvra::crash::panic(std::string("cannot load a library: ") + ::dlerror());
    entry.names.reserve(library->count);
    for (const char* name = library->names; entry.names.size() < library->count; name += std::strlen(name) + 1) {
      entry.names.push_back(name);
    }
  }
  void* address = ::dlsym(entry.handle, entry.names[index]);
  if (address == nullptr) {
    melvra::crash::panic(std::string("cannot find ") + entry.names[index] + " in " + library->soname);
  }
  __atomic_store_n(&library->slots[index], address, __ATOMIC_RELEASE);
  return address;
}

// Entered from a stub with the library in r10 and the function's index in
// r11, before the function's own arguments were touched: keeps every
// register that can carry an argument (al counts the vector registers of a
// call with variable arguments), looks the function up, and jumps to it as
// the stub would have.
asm(R"(
  .text
  .globl melvra_lazy_bind
  .hidden melvra_lazy_bind
  .type melvra_lazy_bind, @function
melvra_lazy_bind:
  endbr64
  pushq %rbp
  movq %rsp, %rbp
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  subq $136, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  movq %r10, %rdi
  movl %r11d, %esi
  call melvra_lazy_resolve
  movq %rax, %r11
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $136, %rsp
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  popq %rbp
  jmpq *%r11
  .size melvra_lazy_bind, .-melvra_lazy_bind
)");
