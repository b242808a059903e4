#include "net/body_to_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "core/fd.h"

namespace melvra::net {

namespace {

using Step = BodyToFileFailure::Step;
using Failure = BodyToFileFailure;

template <typename T>
using Outcome = std::expected<T, Failure>;

std::unexpected<Failure> fail(Step step, std::string text, std::uint64_t written = 0) {
  return std::unexpected(Failure{step, std::move(text), false, written});
}

// Runs a file job on the pool; a pool that takes no job fails with its text.
template <typename F>
auto on_pool(core::BlockingPool& pool, F job, std::uint64_t written) -> core::Task<std::invoke_result_t<F>> {
  auto done = co_await core::run_blocking(pool, std::move(job));
  if (!done) co_return fail(Step::pool, std::move(done.error()), written);
  co_return std::move(*done);
}

Outcome<core::UniqueFd> open_partial(const PartialFile& file) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  flags |= file.start == PartialStart::append ? O_APPEND : O_TRUNC;
  // Whatever lay at the name goes, a link or a file that another name shares.
  if (file.start == PartialStart::replace) (void)::unlinkat(file.folder, file.partial.c_str(), 0);
  core::UniqueFd fd(::openat(file.folder, file.partial.c_str(), flags, 0644));
  if (!fd) return fail(Step::open, core::os_text(errno));
  return fd;
}

bool is_link(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Synced, closed and moved onto the target in one step, then the folder
// synced: the target is never missing or half written, not even after a
// power cut.
Outcome<void> finish(core::UniqueFd fd, const PartialFile& file, std::uint64_t written) {
  if (::fsync(fd.get()) != 0) return fail(Step::sync, core::os_text(errno), written);
  if (auto closed = fd.close(); !closed) return fail(Step::sync, std::move(closed.error()), written);
  if (file.refuse_link_target && is_link(file.folder, file.target)) return fail(Step::link_target, {}, written);
  if (::renameat(file.folder, file.partial.c_str(), file.folder, file.target.c_str()) != 0) {
    return fail(Step::move, core::os_text(errno), written);
  }
  // The rename is done; a folder that cannot be synced only weakens durability.
  if (file.folder != AT_FDCWD) (void)::fsync(file.folder);
  return {};
}

}  // namespace

core::Task<std::expected<std::uint64_t, BodyToFileFailure>> stream_into_place(core::BlockingPool& pool,
                                                                            Response& response, PartialFile file,
                                                                            std::size_t buffer_size,
                                                                            BodyToFileHooks hooks) {
  // GCC 12 can destroy temporaries of a co_await expression twice: every
  // argument below is a named object.
  auto open_job = [&file] { return open_partial(file); };
  auto fd = co_await on_pool(pool, std::move(open_job), 0);
  if (!fd) co_return std::unexpected(std::move(fd.error()));

  std::string piece;
  piece.reserve(buffer_size);
  std::uint64_t written = 0;
  while (true) {
    auto more = co_await response.next_chunk_into(piece);
    if (!more) {
      co_return std::unexpected(Failure{Step::read, more.error().text(), more.error().is_timeout(), written});
    }
    if (!*more) break;
    auto job = [raw = fd->get(), written, data = std::move(piece)]() mutable -> Outcome<std::string> {
      if (auto wrote = core::write_all(raw, data); !wrote) return fail(Step::write, std::move(wrote.error()), written);
      return std::move(data);
    };
    auto wrote = co_await on_pool(pool, std::move(job), written);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    piece = std::move(*wrote);
    written += piece.size();
    if (hooks.on_piece) hooks.on_piece(piece);
  }
  if (hooks.on_end) {
    if (auto accepted = hooks.on_end(written); !accepted) {
      co_return fail(Step::refused, std::move(accepted.error()), written);
    }
  }
  auto finish_job = [fd = std::move(*fd), &file, written]() mutable { return finish(std::move(fd), file, written); };
  auto done = co_await on_pool(pool, std::move(finish_job), written);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return written;
}

std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  const auto known = http::int_to_status(status);
  if (known == http::status::unknown) return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(known)));
}

}  // namespace melvra::net
