/*
 * Replaces files by way of a temporary neighbour and a rename, and creates or checks folders that
 * belong to one user. In a replacement the mode, the bytes and the sync all come before the
 * rename, and each failure up to and including the rename removes the temporary file. The folder
 * check works on an opened descriptor, while PrivateTempDir ties a folder's life to a path that is
 * empty once given up.
 */
#include "core/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/fd.h"

namespace melvra::core {
namespace fs = std::filesystem;

namespace {

// A bare "state.json" has an empty parent, which open cannot use, so it becomes ".".
fs::path folder_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::expected<void, std::string> sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_text(errno));
  // EINVAL comes from file systems that cannot sync a folder and counts as success.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return std::unexpected(os_text(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path folder = folder_of(path);
  // The temporary file sits in the target's folder because rename cannot cross file systems;
  // "a/state.json" gives "a/.state.json.XXXXXX".
  std::string name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp overwrites the six X in place, so it needs a writable, null-terminated copy.
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!file) return std::unexpected(os_text(errno));
  const fs::path temporary(pattern.data());

  // The error comes in by value, so the close and unlink here cannot overwrite the errno being
  // reported.
  auto failed = [&](int error) -> std::expected<void, std::string> {
    file.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(os_text(error));
  };
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode without the umask taking
  // part.
  if (::fchmod(file.get(), mode) != 0) return failed(errno);
  if (auto wrote = write_all(file.get(), bytes); !wrote) {
    file.reset();
    ::unlink(temporary.c_str());
    return wrote;
  }
  // The data must reach the disk before the rename, or a power cut could leave the new name on
  // missing contents.
  if (::fsync(file.get()) != 0) return failed(errno);
  if (auto closed = file.close(); !closed) {
    ::unlink(temporary.c_str());
    return closed;
  }
  // The descriptor is already released here, so on failure `failed` only has the unlink left to
  // do.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(errno);
  // The rename is done; a failed folder sync only weakens durability.
  (void)sync_folder(folder);
  return {};
}

std::expected<void, std::string> ensure_private_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", path.string(), os_text(errno)));
  }
  // An existing path gets the same checks as a new one. O_NOFOLLOW refuses a link as the last
  // component, and fstat then describes the very folder that was opened.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) return std::unexpected(fmt::format("{} is not a folder", path.string()));
    return std::unexpected(fmt::format("cannot open {}: {}", path.string(), os_text(error)));
  }
  struct stat info{};
  if (::fstat(dir.get(), &info) != 0) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), os_text(errno)));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} is not a folder", path.string()));
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} belongs to another user (uid {})", path.string(), info.st_uid));
  }
  // The mask takes in the setuid, setgid and sticky bits too, so 02700 is refused as well as 0755.
  if ((info.st_mode & 07777) != 0700) {
    return std::unexpected(fmt::format("{} is open to other users (mode {:04o}, not 0700)", path.string(), info.st_mode & 07777));
  }
  return {};
}

std::expected<PrivateTempDir, std::string> PrivateTempDir::create(std::string_view prefix, const fs::path& parent) {
  std::error_code error;
  fs::path base = parent;
  if (base.empty()) {
    base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
  }
  std::string name = (base / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("cannot create a private folder in {}: {}", base.string(), os_text(errno)));
  }
  return PrivateTempDir(fs::path(pattern.data()));
}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
  if (this != &other) {
    // The folder held so far is deleted before the other's path is taken over; the other is left
    // empty and deletes nothing.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void PrivateTempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace melvra::core
