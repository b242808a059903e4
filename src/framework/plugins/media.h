// The media plugin "media": the system's media session, which shows what
// plays and sends the media keys back.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "framework/api/app.h"

namespace melvra::fw::plugins {

// The system's media transport controls: the handler receives the action
// numbers 0 to 5 (play, pause, toggle, stop, next, previous) and others.
struct MediaSessionState {
  std::mutex mutex;
  std::function<void(int action)> handler;
};
Plugin media(std::shared_ptr<MediaSessionState> state);

}  // namespace melvra::fw::plugins
