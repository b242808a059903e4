#include "config/context.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/icon.h"
#include "config/permissions.h"
#include "core/crash.h"
#include "framework/api/core_commands.h"

namespace melvra::config {

namespace {

// The program's icon in every size it was rendered in. The renderings are
// packed when the program is built; one that does not decode is a fault of
// the build.
std::vector<fw::Icon> window_icons() {
  std::vector<fw::Icon> icons;
  for (const IconImage& image : icon_images()) {
    auto icon = fw::decode_image(fw::Bytes(image.png.begin(), image.png.end()));
    if (!icon) crash::panic(fmt::format("the program's {} px icon does not decode: {}", image.size, icon.error()));
    icons.push_back(std::move(*icon));
  }
  return icons;
}

// The window icon a window system takes when it takes one size: 32 x 32.
fw::Icon default_icon(const std::vector<fw::Icon>& icons) {
  const auto found = std::ranges::find_if(icons, [](const fw::Icon& icon) { return icon.width == 32; });
  if (found == icons.end()) crash::panic("the program's icon has no 32 px rendering");
  return *found;
}

// Every field is written out, so that a change of the framework's defaults
// never changes a declared window.
std::vector<fw::WindowDeclaration> declared_windows() {
  const std::string browser_args(kAdditionalBrowserArgs);
  fw::WindowDeclaration main{
      .label = "main",
      .url = "index.html",
      .title = std::string(kProductName),
      .create_at_start = true,
      .size = {1300, 828},
      .min_size = fw::Size{900, 600},
      .center = false,
      .resizable = true,
      .maximizable = true,
      .minimizable = true,
      .closable = true,
      .fullscreen = false,
      .maximized = false,
      .focus = true,
      .focusable = true,
      .visible = false,  // the set-up hook shows it once it is ready
      // The page paints the whole window, its own title bar included.
      .decorations = false,
      .transparent = true,
      .shadow = false,
      .always_on_top = false,
      .always_on_bottom = false,
      .visible_on_all_workspaces = false,
      .content_protected = false,
      .skip_taskbar = false,
      .drag_drop_enabled = true,
      .zoom_hotkeys_enabled = false,
      .incognito = false,
      .browser_extensions_enabled = false,
      .use_https_scheme = false,
      .javascript_disabled = false,
      // Playback and its timers go on while the window is hidden.
      .background_throttling = fw::BackgroundThrottling::disabled,
      .theme = std::nullopt,
      .accept_first_mouse = true,
      .allow_link_preview = true,
      .additional_browser_args = browser_args,
      .ipc = true,
  };

  fw::WindowDeclaration overlay{
      .label = "overlay",
      .url = "overlay.html",
      .title = "Overlay",
      .create_at_start = false,
      .size = {360, 76},
      .min_size = std::nullopt,
      .center = true,
      .resizable = false,
      .maximizable = false,
      .minimizable = true,
      .closable = true,
      .fullscreen = false,
      .maximized = false,
      .focus = true,
      .focusable = true,
      .visible = false,
      .decorations = false,
      .transparent = true,
      .shadow = false,
      .always_on_top = true,
      .always_on_bottom = false,
      .visible_on_all_workspaces = false,
      .content_protected = false,
      .skip_taskbar = true,
      .drag_drop_enabled = true,
      .zoom_hotkeys_enabled = false,
      .incognito = false,
      .browser_extensions_enabled = false,
      .use_https_scheme = false,
      .javascript_disabled = false,
      .background_throttling = std::nullopt,
      .theme = std::nullopt,
      .accept_first_mouse = false,
      .allow_link_preview = true,
      .additional_browser_args = browser_args,
      .ipc = true,
  };

  fw::WindowDeclaration auth{
      .label = "auth",
      .url = "about:blank",
      .title = "Authentication",
      .create_at_start = false,
      .size = {600, 800},
      .min_size = std::nullopt,
      .center = true,
      .resizable = true,
      .maximizable = true,
      .minimizable = true,
      .closable = true,
      .fullscreen = false,
      .maximized = false,
      .focus = true,
      .focusable = true,
      .visible = false,
      .decorations = false,
      .transparent = false,
      .shadow = true,
      .always_on_top = false,
      .always_on_bottom = false,
      .visible_on_all_workspaces = false,
      .content_protected = false,
      .skip_taskbar = false,
      .drag_drop_enabled = true,
      .zoom_hotkeys_enabled = false,
      .incognito = false,
      .browser_extensions_enabled = false,
      .use_https_scheme = false,
      .javascript_disabled = false,
      .background_throttling = std::nullopt,
      .theme = std::nullopt,
      .accept_first_mouse = false,
      .allow_link_preview = true,
      .additional_browser_args = browser_args,
      .ipc = false,  // outside sign-in pages get no bridge to the native side
  };

  return {main, overlay, auth};
}

}  // namespace

fw::Context generated_context() {
  fw::Context context;
  context.identifier = std::string(kIdentifier);
  context.product_name = std::string(kProductName);
  context.version = std::string(kVersion);
  context.windows = declared_windows();
  context.window_icons = window_icons();
  context.default_window_icon = default_icon(context.window_icons);
  context.app_commands.assign(std::begin(kAppCommands), std::end(kAppCommands));
  context.deep_link_schemes = {"melvra"};
  context.asset_scope = {"$APPDATA/**", "$RESOURCE/**", "$HOME/.melvra/**", "$HOME/melvra/**",
                         "$DOWNLOAD/**", "$DESKTOP/**", "$DOCUMENTS/**"};
  context.acl = std::make_shared<const fw::acl::Tables>(resolved_tables());
  return context;
}

}  // namespace melvra::config
