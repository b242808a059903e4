/*
 * Finds a shared module in a list of folders, checks that it comes from the same build as the
 * program, and returns the address of its entry. The first folder that holds the file decides: a
 * failure there is returned and later folders are not tried. The stamp is compared before the
 * entry is looked up, and the text for a refusal is built from a cleaned form of the stamp.
 */
#include "core/module.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/build_stamp.h"
#include "core/log.h"

namespace melvra::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "melvra_lib::core::module";

// The stamp a loaded module carries, read within the symbol's own size;
// nullopt when it has none.
std::optional<std::string_view> module_stamp(void* handle) {
  const void* stamp = ::dlsym(handle, kModuleStampSymbol);
  if (stamp == nullptr) return std::nullopt;
  Dl_info info{};
  void* entry = nullptr;  // the symbol's ElfW(Sym)
  // The symbol's table entry gives its size. When it cannot be had the stamp counts as present but
  // empty, which `printable_stamp` shows as "unreadable".
  if (::dladdr1(stamp, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) return std::string_view();
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  // Bounded by the symbol's size, so a stamp with no terminating zero is not read past its end. A
  // size of 6 holding "ab-12" and a zero gives "ab-12". The view points into the module's memory
  // and needs it to stay loaded.
  std::string_view text(static_cast<const char*>(stamp), symbol->st_size);
  return text.substr(0, text.find('\0'));
}

// A module of another build may hold anything under the stamp's name.
std::string printable_stamp(std::string_view stamp) {
  // Only short, plain text goes into the error and the log; control characters or a long run of
  // bytes do not.
  const bool plain = !stamp.empty() && stamp.size() <= 64 && std::ranges::all_of(stamp, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
  });
  return plain ? std::string(stamp) : std::string("unreadable");
}

}  // namespace

std::vector<fs::path> module_folders() {
  std::vector<fs::path> folders;
  std::error_code error;
  // When the link cannot be read, only the installation folder is searched. For
  // /opt/app/bin/melvra the first two are /opt/app/lib/melvra and /opt/app/bin.
  if (const auto program = fs::read_symlink("/proc/self/exe", error); !error) {
    const fs::path own = program.parent_path();
    folders.push_back(own.parent_path() / "lib" / "melvra");
    folders.push_back(own);
  }
  folders.emplace_back(MELVRA_MODULE_INSTALL_DIR);
  return folders;
}

std::expected<void*, std::string> load_module_entry(std::string_view file_name, const char* symbol,
                                                    const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    const fs::path path = folder / file_name;
    std::error_code error;
    // An error from this check also counts as "not here", so an unreadable folder is passed over.
    if (!fs::is_regular_file(path, error)) continue;
    // Local: nothing else binds to the module's symbols.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // Read straight away, since dlerror reports the latest failure and clears it.
      const char* reason = ::dlerror();
      return std::unexpected(fmt::format("cannot load the module {}: {}", path.string(),
                                         reason != nullptr ? reason : "unknown reason"));
    }
    // Its tables are laid out as the build that made it saw them.
    if (const auto stamp = module_stamp(handle); stamp != kBuildStamp) {
      // A missing stamp compares unequal to every stamp, so it is refused here too, with wording
      // of its own.
      std::string refusal =
          stamp ? fmt::format("the module {} is from another build (its stamp {}, this program's {})", path.string(),
                              printable_stamp(*stamp), kBuildStamp)
                : fmt::format("the module {} is from another build (it has no build stamp)", path.string());
      MELVRA_ERROR(kLogTarget, log::tag::sys, "{}", refusal);
      return std::unexpected(std::move(refusal));
    }
    void* entry = ::dlsym(handle, symbol);
    if (entry == nullptr) {
      return std::unexpected(fmt::format("the module {} has no entry {}", path.string(), symbol));
    }
    // The address is untyped: the caller must cast it to the entry's real signature.
    return entry;
  }
  // Reached only when no folder holds the file; the message lists them in search order.
  std::string searched;
  for (const auto& folder : folders) {
    if (!searched.empty()) searched += ", ";
    searched += folder.string();
  }
  return std::unexpected(fmt::format("the module {} is missing (looked in {})", file_name, searched));
}

std::expected<void*, std::string> load_module_entry(std::string_view file_name, const char* symbol) {
  return load_module_entry(file_name, symbol, module_folders());
}

}  // namespace melvra::core
