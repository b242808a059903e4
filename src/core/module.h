// Optional parts of the program that live in shared modules of their own, so
// that their libraries are loaded when the part is first used instead of at
// every start.
//
// A module exports one C function, its entry; what the entry returns is up to
// the part (a table of functions, as a rule). It also carries the stamp of
// the build that made it (core/build_stamp.h), and a module of another build
// is refused before its entry is looked up. Modules are looked for beside
// the program's own files and in the installation folder:
//
//   struct ExampleTable { void (*run)(); };
//   // in the module, beside its entry: MELVRA_MODULE_STAMP();
//   constinit core::LazyModule<ExampleTable> g_example{"melvra-example.so", "melvra_example_module"};
//   auto table = g_example.get();       // loads it on the first call
//   if (!table) ... table.error() ...   // missing, of another build, refused by the loader
//   (*table)->run();
//
// A module stays loaded until the process ends. Its references to the
// program's own functions resolve against the program, so it shares the
// program's state rather than holding copies.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace melvra::core {

// Where modules are looked for, in order: the program's folder's sibling
// lib/melvra (the build tree and an installed tree alike), the program's own
// folder, then the installation prefix's lib/melvra.
std::vector<std::filesystem::path> module_folders();

// Loads `file_name` from the first of `folders` that holds it and returns
// the address of its entry `symbol`. Every symbol the module needs is bound
// at once, so a module that does not fit the program fails here, with the
// loader's reason, and never later in the middle of a call. A module whose
// build stamp is not the program's is refused here too, and the refusal is
// logged.
std::expected<void*, std::string> load_module_entry(std::string_view file_name, const char* symbol,
                                                    const std::vector<std::filesystem::path>& folders);
std::expected<void*, std::string> load_module_entry(std::string_view file_name, const char* symbol);

// One module whose entry returns a `const Table*`.
template <typename Table>
class LazyModule {
 public:
  constexpr LazyModule(const char* file_name, const char* entry) : file_name_(file_name), entry_(entry) {}

  // The table, loaded on the first call. The first outcome stays: a module
  // that is missing or refused stays so while the program runs.
  std::expected<const Table*, std::string> get() MELVRA_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!outcome_) outcome_ = load();
    return *outcome_;
  }

  // The table when an earlier call loaded it, else null; never loads.
  const Table* loaded() const { return loaded_.load(std::memory_order_acquire); }

 private:
  // Under the lock, so that one thread loads while the others wait.
  std::expected<const Table*, std::string> load() MELVRA_REQUIRES(mutex_) {
    auto entry = load_module_entry(file_name_, entry_);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const Table* table = reinterpret_cast<const Table* (*)()>(*entry)();
    if (table == nullptr) {
      return std::unexpected("the module " + std::string(file_name_) + " does not fit this program");
    }
    loaded_.store(table, std::memory_order_release);
    return table;
  }

  const char* file_name_;
  const char* entry_;
  Mutex mutex_;
  std::optional<std::expected<const Table*, std::string>> outcome_ MELVRA_GUARDED_BY(mutex_);
  std::atomic<const Table*> loaded_{nullptr};
};

}  // namespace melvra::core
