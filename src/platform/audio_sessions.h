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

#include <chrono>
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

// The labelling thread's passes over the playback streams. Each pass lists
// the streams afresh and checks those played by `root`'s process tree for
// the label's name; a stream that lacks it is logged at debug level, once.
// The tree is read again at the top of passes 1 to 20 and of every fourth
// pass after, and whenever a stream's process is not in it or it is more than
// five passes old. Without a server a pass does nothing.
class StreamLabelCheck {
 public:
  StreamLabelCheck(pid_t root, std::string label_name);

  // Runs the next pass; returns the streams of the tree it found unlabelled
  // that no earlier pass reported.
  std::vector<PlaybackStream> pass();
  // The number of the last pass run (0 before the first).
  std::uint64_t passes() const { return pass_; }
  // The pause after the last pass: 1 s up to pass 20, then 15 s.
  std::chrono::seconds pause() const;

 private:
  void refresh_tree();

  pid_t root_;
  std::string label_name_;
  std::set<pid_t> tree_;
  std::uint64_t tree_pass_ = 0;
  std::uint64_t pass_ = 0;
  std::set<std::uint32_t> reported_;
};

// Body of the labelling thread started by process start; never returns.
// Runs the passes of a `StreamLabelCheck` of this process, each followed by
// its pause.
[[noreturn]] void label_audio_sessions_loop(std::string label_name);

}  // namespace melvra::platform
