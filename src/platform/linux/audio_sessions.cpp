#include "platform/audio_sessions.h"

namespace melvra::platform {

// The Pulse stream names are set when streams are created, which comes with
// desktop integration; until then there is nothing to label.
void label_audio_sessions_loop() {}

}  // namespace melvra::platform
