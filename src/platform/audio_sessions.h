// Audio-session labelling: the program's sound is played by the web engine's
// child processes, and the system's sound settings should still show it
// under the product's name and icon.
//
// On the sound server the label is a client property: every client of the
// process tree carries the product's name, icon name and id because process
// start puts them into the environment that the children inherit
// (the merged `kSoundPropertiesVariable`, set before the first thread). The labelling
// thread then checks, pass by pass, that every playback stream of the tree
// carries the name; it cannot rename another client's stream.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace melvra::platform {

// What the sound settings show for the program's streams.
struct SoundLabel {
  std::string name;       // "application.name"
  std::string icon_name;  // "application.icon_name", an icon-theme name
  std::string id;         // "application.id"
};

// The name of the variable the sound client library reads the override from.
inline constexpr const char* kSoundPropertiesVariable = "PULSE_PROP_OVERRIDE";

// The override text: the user's own `existing` value with the label's three
// properties set on top, so that entries naming other keys are kept. A user
// value that the client library cannot read would be ignored by it, and is
// replaced.
std::string merge_sound_properties(std::optional<std::string_view> existing, const SoundLabel& label);

// `root` and every descendant of it, found breadth-first through the parent
// links in /proc. Holds only `root` when /proc cannot be read.
std::set<pid_t> collect_process_tree(pid_t root);

// A playback stream on the default sound server.
struct PlaybackStream {
  std::uint32_t index = 0;
  // "application.process.id" of the client that plays it, when it tells.
  std::optional<pid_t> pid;
  // "application.name", empty when it has none.
  std::string application_name;
};

// The playback streams on the default sound server, or the client library's
// error text when the server cannot be reached. Never starts a server.
std::expected<std::vector<PlaybackStream>, std::string> list_playback_streams();

// Body of the labelling thread started by process start; never returns.
// Checks every playback stream of this process's tree for `label_name`, at
// first every second, from the 21st pass on every 15 seconds.
[[noreturn]] void label_audio_sessions_loop(std::string label_name);

}  // namespace melvra::platform
