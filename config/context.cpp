#include "config/context.h"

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

std::vector<fw::WindowDeclaration> declared_windows() {
  fw::WindowDeclaration main;
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.size = {1280, 800};
  main.min_size = fw::Size{940, 600};
  main.visible = false;  // the set-up hook shows it once it is ready
  main.decorations = false;
  main.create_at_start = true;

  fw::WindowDeclaration overlay;
  overlay.label = "overlay";
  overlay.url = "overlay.html";
  overlay.title = "Overlay";
  overlay.visible = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.create_at_start = false;

  fw::WindowDeclaration auth;
  auth.label = "auth";
  auth.url = "about:blank";
  auth.title = "Authentication";
  auth.visible = false;
  auth.create_at_start = false;
  auth.ipc = false;  // outside sign-in pages get no bridge to the native side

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
  return context;
}

}  // namespace melvra::config
