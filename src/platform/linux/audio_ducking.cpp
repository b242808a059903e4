#include "platform/audio_ducking.h"

namespace melvra::platform {

// Pulse reports ducking through stream corking of the role "phone"; the
// watcher comes with the Pulse client of the desktop integration.
void watch_audio_ducking(const std::function<void(bool)>&) {}

}  // namespace melvra::platform
