// The sound server's client library and everything that calls it are built
// as a module of their own (melvra-pulse.so), loaded on first use: the client
// library brings two dozen more with it, which no start should wait for.
//
// The program's side (pulse_module.cpp) holds the contract functions of
// audio_capture.h, audio_ducking.h and audio_sessions.h that need the
// library and forwards them to the module's table; the module's own
// definitions are hidden inside it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_capture.h"
#include "platform/audio_sessions.h"

namespace melvra::platform::linux_pulse {

inline constexpr const char* kModuleFile = "melvra-pulse.so";
inline constexpr const char* kModuleEntry = "melvra_pulse_module";

// The module and the program of one build share the table's layout (the
// build stamp sees to it).
struct ModuleTable {
  std::expected<std::unique_ptr<AudioCapture>, std::string> (*open_loopback_capture)() = nullptr;
  std::expected<void, std::string> (*watch_audio_ducking)(const std::function<void(bool ducked)>& on_change) =
      nullptr;
  std::expected<std::vector<PlaybackStream>, std::string> (*list_playback_streams)() = nullptr;
  std::string (*merge_sound_properties)(std::optional<std::string_view> existing, const SoundLabel& label) = nullptr;
};

// The module's table, loaded on the first call; the reason when the module
// is missing or refused.
std::expected<const ModuleTable*, std::string> module();

}  // namespace melvra::platform::linux_pulse
