// The "audio-ducking" thread: tells the pages when the system lowers the
// program's audio for a call, and when it lifts it again.
#pragma once

#include "framework/api/app.h"

namespace melvra::app {

inline constexpr std::string_view kAudioDuckEvent = "audio-duck";
inline constexpr std::string_view kDuckingLogTarget = "melvra::app::ducking::windows_impl";

// Body of the thread; runs for as long as the sound server is connected,
// then logs why it ended and returns.
void duck_notification_thread(const fw::AppHandle& app);

}  // namespace melvra::app
