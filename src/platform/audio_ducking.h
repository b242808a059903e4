// Notifications that the system lowers ("ducks") the program's audio for a
// communication stream, and lifts it again.
#pragma once

#include <functional>

namespace melvra::platform {

// Watches for duck notifications and calls `on_change` with true when the
// audio is ducked and false when it is restored. Blocks for as long as the
// platform can report them; returns at once where it cannot.
void watch_audio_ducking(const std::function<void(bool ducked)>& on_change);

}  // namespace melvra::platform
