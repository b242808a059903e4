// The media plugin "media": the system's media session, which shows what
// plays and sends the media keys back.
//
// The page publishes the current track and the playback state:
//   initialize_session {request: {appId?, appName?}}
//     makes the session visible to the system. Answers null even when the
//     system has no media session to offer (no session bus): a desktop
//     without one is not the page's fault, so it is logged as a warning and
//     is_enabled stays false. A later call tries again.
//   set_metadata {metadata: {title?, artist?, album?, albumArtist?, duration?,
//                 artworkUrl?, artworkData?}}
//     a new current track; keys left out are empty, duration is in seconds.
//   set_playback_info {info: {status?, position?, shuffle?, repeatMode?,
//                      playbackRate?}}
//     keys left out keep their current value. status is "playing", "paused"
//     or "stopped"; repeatMode "none", "all" or "one"; position in seconds,
//     never negative; playbackRate above 0.
//   set_playback_status {status}, set_position {position}, clear_metadata
//   get_metadata (null without a track), get_playback_info,
//   get_playback_status, get_position: what the page last set.
//   is_enabled: whether the system shows the session now.
// A refused call changes nothing.
//
// The system's transport controls come back as action numbers 0 to 5 (play,
// pause, toggle, stop, next, previous), and a request to see the player as
// platform::kMediaRaiseAction, handed to `MediaSessionState::handler` on the
// main thread. The desktop shows the session under the app's product name
// and identifier (its desktop entry).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/api/app.h"
#include "platform/media_session.h"

namespace melvra::fw::plugins {

// The system's media transport controls: the handler receives the action
// numbers 0 to 5 (play, pause, toggle, stop, next, previous), the raise
// action and others.
struct MediaSessionState {
  std::mutex mutex;
  std::function<void(int action)> handler;
};

// What the page sets and the system shows: the media session's own records.
using platform::MediaMetadata;
using platform::MediaSessionHost;
using platform::MediaSnapshot;
using platform::PlaybackInfo;
using platform::PlaybackStatus;
using platform::RepeatMode;

// The media plugin on the desktop's own session (platform/media_session.h).
Plugin media(std::shared_ptr<MediaSessionState> state);
// The media plugin on `host`.
Plugin media(std::shared_ptr<MediaSessionState> state, std::shared_ptr<MediaSessionHost> host);

}  // namespace melvra::fw::plugins
