// The system's media session: what the desktop shows of the track that
// plays (title, artists, album, artwork, playback state and position), and
// the transport controls (media keys, shell applets) it sends back.
//
// Linux: an MPRIS player on the D-Bus session bus (platform/linux/mpris.h).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace melvra::platform {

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

// Whose player the desktop shows: the program's name, and the name of its
// desktop entry (the identifier, without ".desktop"), by which the desktop
// finds the program's icon and raises its window.
struct MediaSessionIdentity {
  std::string name;
  std::string desktop_entry;
};

// The action the system sends when the user asks to see the player itself.
inline constexpr int kMediaRaiseAction = 6;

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
  // The action numbers 0 to 5: play, pause, toggle, stop, next, previous;
  // and kMediaRaiseAction.
  using Actions = std::function<void(int action)>;
  using Started = std::function<void(std::expected<void, std::string>)>;

  virtual ~MediaSessionHost() = default;
  // Makes the session visible as `identity` with `snapshot`, then calls
  // `started` once, from any thread. Actions of the system's controls go to
  // `actions`, from the host's own thread. Starting a visible session again
  // only reports success.
  virtual void start(MediaSessionIdentity identity, MediaSnapshot snapshot, Actions actions, Started started) = 0;
  // The page changed something; a host that is not visible only keeps it.
  virtual void publish(MediaSnapshot snapshot) = 0;
  // Whether the system shows the session now.
  virtual bool visible() const = 0;
};

// The desktop's own session, on the user's session bus.
std::shared_ptr<MediaSessionHost> system_media_session();

}  // namespace melvra::platform
