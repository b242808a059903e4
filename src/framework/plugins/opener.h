// The link opener "opener" and the shell plugin "shell": outside links and
// folders in the user's own programs.
//
//   opener open_url {url, with?}
//     opens the URL with the desktop's handler when one allow pattern of the
//     opener's global scope matches it and no deny pattern does; otherwise
//     "Not allowed to open url <url>". A chosen program (`with`) is refused.
//   opener reveal_item_in_dir {paths}
//     shows each existing item selected in its folder through the desktop's
//     file manager; without one, opens the folders that hold them.
//   shell open {path, with?}
//     opens a web (http, https), mail (mailto) or telephone (tel) address
//     with the desktop's handler. Nothing else is accepted, local files and
//     programs least of all: a page must never get a way to start a program.
//
// Every start of a program goes through the launcher as an argument vector,
// never through a shell, and returns once the program runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/api/app.h"

namespace melvra::fw::plugins {

// Starts argv[0] (looked up on PATH) with the rest as its arguments and
// returns once it runs; never waits for it to end.
using Launcher = std::function<Result<>(const std::vector<std::string>& argv)>;
// Asks the desktop's file manager to show these items (file:// URIs),
// selected in their folders. Blocking; called off the main thread.
using ItemRevealer = std::function<Result<>(const std::vector<std::string>& uris)>;

// The real launcher: the program starts detached (platform/child_process.h),
// in a session of its own, with its standard streams on /dev/null and no
// other descriptor of ours, and is not our child.
Result<> spawn_detached(const std::vector<std::string>& argv);

// The desktop's handler of URLs, files and folders.
inline constexpr std::string_view kDesktopOpener = "xdg-open";
// Refusal of open_url; the URL as the page sent it follows.
inline constexpr std::string_view kUrlNotAllowedText = "Not allowed to open url ";

struct OpenerOptions {
  Launcher launch = &spawn_detached;
  // None: reveal_item_in_dir opens the folders that hold the items.
  ItemRevealer reveal;
};

Plugin opener(OpenerOptions options = {});
Plugin shell(Launcher launch = &spawn_detached);

// "file://" and the path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(std::string_view absolute_path);

}  // namespace melvra::fw::plugins
