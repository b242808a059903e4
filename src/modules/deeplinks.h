// Deep links and preset / playlist files handed to the program at start or
// by a second start.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/cells.h"
#include "framework/api/app.h"

namespace melvra::modules {

inline constexpr std::string_view kPresetExtension = ".melvrapreset";
inline constexpr std::string_view kPlaylistExtension = ".melvraplaylist";

// Preset and playlist files are small exports; anything above this is not
// one of ours and would only bloat the event sent into every page.
inline constexpr std::size_t kMaxHandedFileBytes = 16 * 1024 * 1024;

// An argument as a log line may show it: a link (text that parses as one,
// or begins with a URL scheme and a colon) in the form of
// core::url::for_log, whatever its kind; anything else, such as a file path,
// unchanged.
std::string loggable_link(std::string_view text);

// Playlist files whose delivery is under way.
core::MutexCell<std::set<std::string>>& playlist_imports();

// Reads a preset or playlist file whole, as UTF-8 text. Blocking: call it on
// the blocking pool. Only a regular file (after following links) of at most
// kMaxHandedFileBytes is read, so that a device or a pipe cannot hang a pool
// thread. The error is a plain reason, without the caller's prefix.
fw::Result<std::string> read_handed_file(const std::string& path);

// Emits the matching "deep-link:" event for a melvra:// URL, with the URL as
// it was given, or returns an error text for the caller to log:
// "Неподдерживаемый формат URL: {}" for another scheme,
// "Неподдерживаемый deep link: {}" for an unknown kind, or the kind's text
// for a failed emit.
fw::Result<> handle_deep_link(const std::string& url, const fw::AppHandle& app);

// Listener of "deep-link://new-url": the payload is a JSON list of URLs;
// one that does not parse drops the whole list; those of the scheme melvra
// are handled in order by their parsed form, errors logged.
void on_open_url(const fw::AppHandle& app, const fw::Event& event);

// Reads a playlist file and emits "deep-link:playlist" with its text; the
// path leaves `playlist_imports` 2 s later (at once when unreadable).
core::Task<void> deliver_playlist_file(fw::AppHandle app, std::string path);

// After 1 s, emits "file:preset" for each preset and "deep-link:playlist"
// with the text of each readable playlist, when "main" exists.
core::Task<void> emit_deferred_startup_files(fw::AppHandle app, std::vector<std::string> presets,
                                             std::vector<std::string> playlists);

}  // namespace melvra::modules
