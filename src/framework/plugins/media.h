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
// pause, toggle, stop, next, previous), handed to `MediaSessionState::handler`
// on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/api/app.h"

namespace melvra::fw::plugins {

// The system's media transport controls: the handler receives the action
// numbers 0 to 5 (play, pause, toggle, stop, next, previous) and others.
struct MediaSessionState {
  std::mutex mutex;
  std::function<void(int action)> handler;
};

enum class PlaybackStatus : std::uint8_t { playing, paused, stopped };
enum class RepeatMode : std::uint8_t { none, all, one };

struct MediaMetadata {
  std::string title;
  std::string artist;
  std::string album;
  std::string album_artist;
  std::optional<double> duration;  // seconds
  std::string artwork_url;
  std::string artwork_data;
  bool operator==(const MediaMetadata&) const = default;
};

struct PlaybackInfo {
  PlaybackStatus status = PlaybackStatus::stopped;
  double position = 0;  // seconds
  bool shuffle = false;
  RepeatMode repeat_mode = RepeatMode::none;
  double playback_rate = 1;
  bool operator==(const PlaybackInfo&) const = default;
};

// Everything the system's session shows, as the page last set it.
struct MediaSnapshot {
  std::optional<MediaMetadata> metadata;
  // Counts set_metadata calls: each one is a new track for the system, even
  // when its fields repeat the previous one.
  std::uint64_t track = 0;
  PlaybackInfo info;
  // Counts the page's position settings, so that a host can tell a jump
  // from a position that merely stayed the same.
  std::uint64_t position_serial = 0;
  bool operator==(const MediaSnapshot&) const = default;
};

// The system side of the session, one per engine or desktop. Its calls may
// come from any thread and must not block: the work happens elsewhere.
class MediaSessionHost {
 public:
  using Actions = std::function<void(int action)>;
  using Started = std::function<void(Result<>)>;

  virtual ~MediaSessionHost() = default;
  // Makes the session visible with `snapshot`, then calls `started` once,
  // from any thread. Actions of the system's controls go to `actions`, from
  // the host's own thread. Starting a visible session again only reports
  // success.
  virtual void start(MediaSnapshot snapshot, Actions actions, Started started) = 0;
  // The page changed something; a host that is not visible only keeps it.
  virtual void publish(MediaSnapshot snapshot) = 0;
  // Whether the system shows the session now.
  virtual bool visible() const = 0;
};

// The media plugin on the desktop's own session (MPRIS on the session bus).
Plugin media(std::shared_ptr<MediaSessionState> state);
Plugin media(std::shared_ptr<MediaSessionState> state, std::shared_ptr<MediaSessionHost> host);

}  // namespace melvra::fw::plugins
