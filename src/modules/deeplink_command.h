// The deeplink command: links, preset files and playlist files from the pages.
//
// The pages hand over the melvra:// links the program was started with, and
// the preset and playlist files that reached them as "file:preset" events;
// the native side reads such a file as text and gives the text back (a
// playlist also goes to every page as "deep-link:playlist").
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/json_read.h"
#include "core/runtime.h"
#include "framework/api/app.h"

namespace melvra::modules {

inline constexpr std::string_view kDeeplinkCommand = "deeplink";

// The `action` argument, tagged by its own key "action".
struct DeeplinkHandleUrl {
  std::string url;
};
struct DeeplinkPresetFile {
  std::string file_path;
};
struct DeeplinkPlaylistFile {
  std::string file_path;
};
using DeeplinkAction = std::variant<DeeplinkHandleUrl, DeeplinkPresetFile, DeeplinkPlaylistFile>;

constexpr auto json_shape(core::json::tag<DeeplinkHandleUrl>) {
  return core::json::record("DeeplinkHandleUrl", core::json::field("url", &DeeplinkHandleUrl::url));
}
constexpr auto json_shape(core::json::tag<DeeplinkPresetFile>) {
  return core::json::record("DeeplinkPresetFile", core::json::field("file_path", &DeeplinkPresetFile::file_path));
}
constexpr auto json_shape(core::json::tag<DeeplinkPlaylistFile>) {
  return core::json::record("DeeplinkPlaylistFile",
                            core::json::field("file_path", &DeeplinkPlaylistFile::file_path));
}
constexpr auto json_shape(core::json::tag<DeeplinkAction>) {
  return core::json::tagged<DeeplinkAction>("DeeplinkAction", "action",
                                            core::json::alternative<DeeplinkHandleUrl>("handle_deep_link"),
                                            core::json::alternative<DeeplinkPresetFile>("handle_preset_file"),
                                            core::json::alternative<DeeplinkPlaylistFile>("handle_playlist_file"));
}

// deeplink {action}:
//   "handle_deep_link" {url}: {"success": true}, or the dispatcher's text;
//   "handle_preset_file" {file_path}: {"content": text}; emits nothing;
//   "handle_playlist_file" {file_path}: emits "deep-link:playlist" with the
//     text, then {"content": text}.
// Both file actions show and focus "main" when it exists. A file is read
// only when its name carries the action's extension and it is a regular file
// within kMaxHandedFileBytes holding UTF-8; otherwise, or when the read
// fails, "Ошибка чтения файла: {}" with the reason.
core::Task<fw::Result<fw::Reply>> deeplink_command(fw::AppHandle app, fw::Invoke invoke);

}  // namespace melvra::modules
