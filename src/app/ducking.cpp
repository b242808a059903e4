#include "app/ducking.h"

#include "core/log.h"
#include "platform/audio_ducking.h"

namespace melvra::app {

void duck_notification_thread(const fw::AppHandle& app) {
  platform::watch_audio_ducking([&app](bool ducked) {
    if (auto sent = app.emit(std::string(kAudioDuckEvent), ducked); !sent) {
      MELVRA_ERROR("melvra::app::ducking::windows_impl", log::tag::audio, "failed to emit audio-duck: {}", sent.error());
    }
  });
}

}  // namespace melvra::app
