// Error texts of the framework that several of its parts give. Pages and
// app code receive them as they are, so each is written here once.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace melvra::fw {

// A label that names no window or web view, or a handle whose window is gone.
inline constexpr std::string_view kWindowNotFound = "window not found";
inline constexpr std::string_view kWebviewNotFound = "webview not found";
// A handle whose web view went with its window.
inline constexpr std::string_view kWebviewClosed = "the web view was closed";

// Work for the main thread after its loop has ended, or a call whose job the
// loop dropped unrun.
inline constexpr std::string_view kLoopNotRunning = "the event loop is not running";
inline constexpr std::string_view kLoopEndedBeforeCall = "the event loop ended before the call ran";
// A handle that outlived its app.
inline constexpr std::string_view kAppEnded = "the application has ended";
// Work for the task pools while the app shuts them down.
inline constexpr std::string_view kShuttingDown = "the application is shutting down";
inline constexpr std::string_view kBlockingPoolNotRunning = "the blocking pool is not running";

// Arguments of window and web-view operations that no engine accepts.
inline constexpr std::string_view kInvalidWindowSize = "invalid window size";
inline constexpr std::string_view kInvalidZoomFactor = "invalid zoom factor";
inline constexpr std::string_view kInvalidUrl = "invalid URL";
inline constexpr std::string_view kWindowNeedsLabel = "a window needs a label";
inline constexpr std::string_view kMenuItemNeedsId = "a menu item needs an id";

// One of the texts above as the error of a `Result`.
inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace melvra::fw
