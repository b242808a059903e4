// Deep links and preset / playlist files handed to the program at start or
// by a second start.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/cells.h"
#include "framework/api/app.h"

namespace melvra::modules {

// Playlist files whose delivery is under way.
core::MutexCell<std::set<std::string>>& playlist_imports();

// Emits the matching "deep-link:" event for a melvra:// URL, or returns an
// error text for the caller to log.
fw::Result<> handle_deep_link(const std::string& url, const fw::AppHandle& app);

// Listener of "deep-link://new-url": the payload is a JSON list of URLs;
// those of the scheme melvra are handled, errors logged.
void on_open_url(const fw::AppHandle& app, const fw::Event& event);

// Reads a playlist file and emits "deep-link:playlist" with its text; the
// path leaves `playlist_imports` 2 s later (at once when unreadable).
core::Task<void> deliver_playlist_file(fw::AppHandle app, std::string path);

// After 1 s, emits "file:preset" for each preset and "deep-link:playlist"
// with the text of each readable playlist, when "main" exists.
core::Task<void> emit_deferred_startup_files(fw::AppHandle app, std::vector<std::string> presets,
                                             std::vector<std::string> playlists);

}  // namespace melvra::modules
