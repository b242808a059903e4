#include "config/context.h"

#include "config/permissions.h"

namespace melvra::config {

namespace {

// 32 x 32 RGBA: a filled circle in the product colour on a clear ground.
fw::Icon default_icon() {
  constexpr std::uint32_t kSide = 32;
  fw::Icon icon{kSide, kSide, fw::Bytes(kSide * kSide * 4, 0)};
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const int dx = static_cast<int>(x) - 16;
      const int dy = static_cast<int>(y) - 16;
      if (dx * dx + dy * dy > 15 * 15) continue;
      auto* pixel = &icon.rgba[(y * kSide + x) * 4];
      pixel[0] = 0x8A;
      pixel[1] = 0x2B;
      pixel[2] = 0xE2;
      pixel[3] = 0xFF;
    }
  }
  return icon;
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
  context.default_window_icon = default_icon();
  context.app_commands.assign(std::begin(kAppCommands), std::end(kAppCommands));
  context.deep_link_schemes = {"melvra"};
  context.asset_scope = {"$APPDATA/**", "$RESOURCE/**", "$HOME/.melvra/**", "$HOME/melvra/**",
                         "$DOWNLOAD/**", "$DESKTOP/**", "$DOCUMENTS/**"};
  context.acl = std::make_shared<const fw::acl::Tables>(resolved_tables());
  return context;
}

}  // namespace melvra::config
