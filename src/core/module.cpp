#include "core/module.h"

#include <dlfcn.h>

#include <system_error>

#include <fmt/format.h>

namespace melvra::core {

namespace fs = std::filesystem;

std::vector<fs::path> module_folders() {
  std::vector<fs::path> folders;
  std::error_code error;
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
    if (!fs::is_regular_file(path, error)) continue;
    // Local: nothing else binds to the module's symbols.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = ::dlerror();
      return std::unexpected(fmt::format("cannot load the module {}: {}", path.string(),
                                         reason != nullptr ? reason : "unknown reason"));
    }
    void* entry = ::dlsym(handle, symbol);
    if (entry == nullptr) {
      return std::unexpected(fmt::format("the module {} has no entry {}", path.string(), symbol));
    }
    return entry;
  }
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
