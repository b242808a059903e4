// The media session on Linux (platform/media_session.h): an MPRIS player
// object that desktop shells, media keys daemons and applets find on the
// D-Bus session bus.
//
// The session lives on a private connection to the bus, served by a thread
// of its own with its own GLib main context, so that it works the same under
// any engine (a GTK loop on the main thread or none at all). Losing the bus
// never ends the program; the next start connects again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/media_session.h"

namespace melvra::platform {

// The well-known name; when another process holds it (a second copy, a
// developer build beside the installed one), "<name>.instance<pid>".
inline constexpr std::string_view kMprisBusName = "org.mpris.MediaPlayer2.melvra";
inline constexpr std::string_view kMprisObjectPath = "/org/mpris/MediaPlayer2";
// Track ids are "<prefix><n>", n counting the tracks the page announced.
inline constexpr std::string_view kMprisTrackPrefix = "/org/melvra/track/";

struct MprisOptions {
  // A D-Bus address; none: the session bus of the environment
  // (linux/session_bus.h). A bus is never started on the program's behalf.
  std::optional<std::string> bus_address;
  // Where the playing position's time comes from; none: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

std::shared_ptr<MediaSessionHost> mpris_host(MprisOptions options = {});

}  // namespace melvra::platform
