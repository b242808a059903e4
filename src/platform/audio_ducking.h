// Notifications that the system lowers ("ducks") the program's audio for a
// communication stream, and lifts it again.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace melvra::platform {

// Watches the default sound server for calls and calls `on_change` with true
// when the first one starts and false when the last one ends. A call is a
// playback stream whose "media.role" is "phone", the sound server's own
// convention for streams that duck the others. Streams already playing when
// the watch starts count.
//
// Blocks for as long as the server is connected; `on_change` runs on the
// sound client's own thread meanwhile. Returns the client library's error
// text when the server cannot be reached or the connection is lost (after a
// last false when a call was on); it never starts a server and never retries.
std::expected<void, std::string> watch_audio_ducking(const std::function<void(bool ducked)>& on_change);

}  // namespace melvra::platform
