#include "app/ducking.h"

#include "core/log.h"
#include "platform/audio_ducking.h"

namespace melvra::app {

void duck_notification_thread(const fw::AppHandle& app) {
  auto watched = platform::watch_audio_ducking([&app](bool ducked) {
    if (auto sent = app.emit(std::string(kAudioDuckEvent), ducked); !sent) {
      MELVRA_ERROR(kDuckingLogTarget, log::tag::audio, "failed to emit audio-duck: {}", sent.error());
    }
  });
  // Failing to connect and losing the connection end ducking for this run
  // alike; the program runs on without the event.
  if (!watched) MELVRA_ERROR(kDuckingLogTarget, log::tag::audio, "audio ducking notifications unavailable: {}", watched.error());
}

}  // namespace melvra::app
