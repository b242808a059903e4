// The program's side of the pulse module (pulse_module.h).
#include "platform/linux/pulse_module.h"

#include "core/module.h"
#include "platform/audio_ducking.h"

namespace melvra::platform {

namespace linux_pulse {

namespace {

// Constant initialisation makes this usable from any other static's constructor, whatever the
// order.
constinit core::LazyModule<ModuleTable> g_module{kModuleFile, kModuleEntry};

}  // namespace

std::expected<const ModuleTable*, std::string> module() { return g_module.get(); }

}  // namespace linux_pulse

// An error here can come from loading the module or, once it is loaded, from the capture itself;
// the caller gets text either way.
std::expected<std::unique_ptr<AudioCapture>, std::string> open_loopback_capture() {
  auto pulse = linux_pulse::module();
  if (!pulse) return std::unexpected(std::move(pulse.error()));
  return (*pulse)->open_loopback_capture();
}

std::expected<void, std::string> watch_audio_ducking(const std::function<void(bool ducked)>& on_change) {
  auto pulse = linux_pulse::module();
  if (!pulse) return std::unexpected(std::move(pulse.error()));
  return (*pulse)->watch_audio_ducking(on_change);
}

// Ends in list_streams, which opens a new connection for each call, so the result is a snapshot.
std::expected<std::vector<PlaybackStream>, std::string> list_playback_streams() {
  auto pulse = linux_pulse::module();
  if (!pulse) return std::unexpected(std::move(pulse.error()));
  return (*pulse)->list_playback_streams();
}

}  // namespace melvra::platform
