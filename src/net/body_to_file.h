// A response's body streamed into a partial file that is renamed into place
// once whole: what the track downloads and the updater share.
//
//   net::PartialFile file{.folder = folder_fd, .partial = "a.mp3.part", .target = "a.mp3",
//                         .start = net::PartialStart::append};
//   auto written = co_await net::stream_into_place(runtime.blocking(), *response, std::move(file),
//                                                  client->options().body_buffer_limit, {});
//   if (!written) ... written.error().step, written.error().text ...   // each caller words its own texts
//
// How it goes:
// - The partial file is opened (mode 0644, never through a link) once the
//   caller has read the head, then every piece of the body is written to it
//   as it arrives, never held whole; `on_piece` sees each piece once it is
//   written. When the body has ended, `on_end` may refuse it, else the file
//   is synced, closed and renamed onto the target in one step, and the
//   folder is synced when the caller holds it open. After any failure the
//   partial file stays where it is: the caller removes or continues it.
// - Runs in the caller's task: opening, writing, syncing and renaming go to
//   `pool`, so no runtime worker waits for the disk. Two buffers go back and
//   forth, one filled by the client while the pool writes the other.
// - A failure names the step it happened at and the system's (or the
//   client's, or `on_end`'s) text, so that each caller keeps its own words.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "net/client.h"

namespace melvra::net {

enum class PartialStart : std::uint8_t {
  append,    // continue what the partial file holds (created when missing)
  truncate,  // start it over from its first byte (created when missing)
  replace,   // remove what lies at its name first: never writes into a file that another name shares
};

struct PartialFile {
  int folder = AT_FDCWD;  // the folder both names are in; an absolute name leaves it aside
  std::string partial;
  std::string target;
  PartialStart start = PartialStart::truncate;
  bool refuse_link_target = false;  // checked again just before the rename
};

struct BodyToFileHooks {
  // Each piece of the body once it is in the file, in order, on the caller's task.
  std::function<void(std::string_view piece)> on_piece;
  // Once the body has ended, before anything is synced: a text refuses the file.
  std::function<std::expected<void, std::string>(std::uint64_t written)> on_end;
};

struct BodyToFileFailure {
  enum class Step : std::uint8_t {
    pool,         // the blocking pool took no job (it is shutting down): its text
    open,         // the partial file could not be opened
    read,         // the body failed (`timeout` says whether time ran out)
    write,        // a piece could not be written
    refused,      // `on_end` refused the body: its text
    sync,         // syncing or closing the partial file failed
    link_target,  // the target is a symbolic link (with `refuse_link_target`)
    move,         // the rename failed
  };
  Step step;
  std::string text;
  bool timeout = false;
  std::uint64_t written = 0;  // bytes this call wrote before the failure
};

// The bytes this call wrote (after what an appended partial file held).
core::Task<std::expected<std::uint64_t, BodyToFileFailure>> stream_into_place(core::BlockingPool& pool,
                                                                            Response& response, PartialFile file,
                                                                            std::size_t buffer_size,
                                                                            BodyToFileHooks hooks);

// "404 Not Found"; the code alone when it has no standard phrase.
std::string status_text(unsigned status);

}  // namespace melvra::net
