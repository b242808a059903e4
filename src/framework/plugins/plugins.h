// The framework's plugins as the program registers them. Each factory gives
// the plugin under its page-facing name with the settings it was given.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/api/app.h"
#include "framework/plugins/dialog.h"
#include "framework/plugins/fs.h"
#include "framework/plugins/global_shortcut.h"
#include "framework/plugins/media.h"
#include "framework/plugins/opener.h"
#include "framework/plugins/window_state.h"

namespace melvra::fw::plugins {

Plugin os();
Plugin process();

// Registers URL schemes for the current user and reports opened links as
// the event "deep-link://new-url".
struct DeepLinkState {
  // Installed by the platform layer.
  std::function<Result<>(const std::string& scheme)> register_scheme;
  std::function<Result<>(const std::string& scheme)> unregister_scheme;
  std::function<Result<bool>(const std::string& scheme)> is_registered;
  std::mutex mutex;
  std::vector<std::string> registered;
  // The links the program was last started or reached with.
  std::vector<std::string> current;
};
Plugin deep_link(std::shared_ptr<DeepLinkState> state);
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";


// Shortcut groups whose browser default is cancelled in every page.
enum class PreventGroup { find, caret_browsing, downloads, view_source, open_file, print, context_menu };
Plugin prevent_default(std::vector<PreventGroup> groups);
// The keys behind a group, as "Ctrl+Shift+G" style texts ("RightClick" for
// the context menu).
std::vector<std::string> prevented_keys(PreventGroup group);

using SecondInstanceHandler =
    std::function<void(const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;
// The first start holds the instance lock; a later start hands its
// arguments and working folder to `handler` in the first and exits with 0.
// The lock and the socket are given up before the program starts itself
// again.
Plugin single_instance(SecondInstanceHandler handler);


}  // namespace melvra::fw::plugins
