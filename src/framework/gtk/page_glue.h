// The parts of the GTK back end that need no GTK: the page API script, the
// scripts that carry events and channel messages into pages, the reading of
// browser switches and the asset-scope check. Kept apart so that they can be
// tested without a display.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/api/invoke.h"
#include "framework/api/types.h"

namespace melvra::fw::gtk {

inline constexpr std::string_view kAppScheme = "melvra-app";
inline constexpr std::string_view kIpcScheme = "melvra-ipc";
inline constexpr std::string_view kAssetScheme = "melvra-asset";
// Every page of the app lives below this prefix.
inline constexpr std::string_view kAppUrlPrefix = "melvra-app://localhost/";

// Whether `url` is one of the app's own pages.
bool is_app_url(std::string_view url);

// The URL a window opens: a declared path becomes a page of the app, a text
// with a scheme ("https:", "about:", "data:") is taken as it is.
std::string page_url(std::string_view declared);

// The script every app page of a window with IPC receives before its own
// scripts run. It defines `window.__MELVRA_HOST__` and does nothing on any
// other origin.
std::string_view page_api_script();

// Scripts that hand an event or a channel message to the page API. Each
// checks the page's origin again where it runs, since the page may have
// navigated away between the engine's check and the script's arrival.
std::string event_script(std::string_view name, const Json& payload);
std::string event_script(std::string_view name, const OrderedJson& record);
std::string channel_script(std::uint64_t id, const ChannelMessage& message);

// What the engine makes of the Chromium-style switches a window declares
// (and those given to the whole process). Switches it has no equivalent for
// are ignored; a later switch overrides an earlier one.
struct BrowserSwitches {
  // "--autoplay-policy=no-user-gesture-required": media may play without a
  // user gesture.
  bool autoplay_without_gesture = false;
  // "--disable-gpu" turns hardware acceleration off; "--ignore-gpu-blocklist"
  // and "--enable-gpu-rasterization" ask for it always.
  std::optional<bool> hardware_acceleration;
  // "--proxy-server=<url>", with "http://" added to a bare host:port.
  std::optional<std::string> proxy;
};
BrowserSwitches parse_browser_switches(std::string_view args);

// Whether the machine has a GPU for the web engine to draw with: a DRM device
// in `dri_folder` (normally /dev/dri), unless `always_software` (the value of
// LIBGL_ALWAYS_SOFTWARE, when set) makes GL software-only anyway.
bool gpu_present(const std::filesystem::path& dri_folder, std::optional<std::string_view> always_software);

// The web views' hardware acceleration: what the switches ask for on a
// machine with a GPU. Without one, GL is the CPU's emulation of it, which
// costs more memory and time than drawing without it, so it is off.
std::optional<bool> hardware_acceleration_for(std::optional<bool> asked, bool gpu);

// The media type served for a local file, by its extension (any case).
std::string_view file_content_type(const std::filesystem::path& path);

}  // namespace melvra::fw::gtk
