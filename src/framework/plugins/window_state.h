// The window-state plugin: keeps each window's size, place, maximised and
// full-screen state from one run to the next.
//
// The state lives in one JSON file in the app's configuration folder (on
// Linux $XDG_CONFIG_HOME/<identifier>/<file_name>), keyed by window label.
// `save_window_state` records every window and writes the file whole to a
// temporary file that is then renamed over it, so a crash never leaves half
// a file. When a window is built, what was saved for its label is applied:
// its size, its place (only while that place lies on a current display; else
// the window is centred on the primary display), then maximised and full
// screen. A missing, empty or unreadable file, one that is not a plain file
// or is larger than 1 MiB, and entries of the wrong shape, mean that windows
// keep their declared state.
//
// Sizes and positions are physical pixels: inner size, outer position. A
// window that is hidden, minimised, maximised or full screen keeps its last
// size and place on record, so that it comes back to its normal geometry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/api/app.h"

namespace melvra::fw::plugins {

struct WindowStateSettings {
  std::string file_name = "window-state.json";
  // What is restored when a window is built.
  bool size = true;
  bool position = true;
  bool maximized = true;
  bool decorations = true;  // no window of this framework changes its frame: carried for inspection
  bool fullscreen = true;
  bool visible = false;
};

// The flag set of a save: which parts of each window's state are recorded.
namespace state_flags {
inline constexpr std::uint32_t size = 1;
inline constexpr std::uint32_t position = 2;
inline constexpr std::uint32_t maximized = 4;
inline constexpr std::uint32_t visible = 8;
inline constexpr std::uint32_t decorations = 16;
inline constexpr std::uint32_t fullscreen = 32;
inline constexpr std::uint32_t all = 63;
}  // namespace state_flags

// One window's record.
struct SavedWindow {
  std::optional<Size> size;
  std::optional<Position> position;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool operator==(const SavedWindow&) const = default;
};
using SavedWindows = std::map<std::string, SavedWindow, std::less<>>;

// The file's records; entries that are not objects, and members of the
// wrong type or range, are left out. Text that is not JSON gives none.
SavedWindows parse_window_state(std::string_view text);
std::string window_state_text(const SavedWindows& windows);

// Where a window of outer size `outer` goes: `saved` when that point lies on
// one of `monitors`; else centred on `primary` (the first monitor when there
// is no primary); none when there is no display at all.
std::optional<Position> restored_position(Position saved, Size outer, const std::vector<Monitor>& monitors,
                                          const std::optional<Monitor>& primary);

// The plugin's state, managed under its type.
struct WindowStateStore {
  WindowStateSettings settings;
  std::mutex mutex;
  // Found when the app is built; empty when there is no configuration folder.
  std::filesystem::path file;
  SavedWindows saved;
};

Plugin window_state(WindowStateSettings settings = {});

// Records the state of every window for `flags` (see `state_flags`) and
// writes the file. Asks the windows through their handles, so any thread
// may call it; the file is written on the calling thread. Errors: no
// window-state plugin, no configuration folder, the file system's text.
Result<> save_window_state(const AppHandle& app, std::uint32_t flags);

}  // namespace melvra::fw::plugins
