// Revealing files in the desktop's file manager: each item shown selected in
// its folder, as "show in folder" does.
//
// Linux: org.freedesktop.FileManager1.ShowItems on the session bus, which the
// common file managers answer.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace melvra::platform {

// Asks the session's file manager to show these items (file:// URIs) selected
// in their folders. Blocks for the call, 5 s at most: run it off the main
// thread. An error when there is no session bus or no file manager answers.
std::expected<void, std::string> show_items_in_file_manager(const std::vector<std::string>& uris);

}  // namespace melvra::platform
