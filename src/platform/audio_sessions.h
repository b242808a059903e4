// Audio-session labelling: gives the program's audio streams the product's
// name in the system's mixer for as long as the process runs.
#pragma once

namespace melvra::platform {

// Body of the labelling thread started by process start. Returns when the
// platform has nothing to label.
void label_audio_sessions_loop();

}  // namespace melvra::platform
