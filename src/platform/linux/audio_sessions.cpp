#include "platform/audio_sessions.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/linux/pulse_module.h"

namespace melvra::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "melvra::platform::audio_sessions";

// The parent id from the text of /proc/<pid>/stat: "pid (comm) state ppid ...",
// where comm may itself hold blanks and parentheses.
std::optional<pid_t> parent_from_stat(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream rest{std::string(stat.substr(close + 1))};
  std::string state;
  long parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return static_cast<pid_t>(parent);
}

}  // namespace

std::string merge_sound_properties(std::optional<std::string_view> existing, const SoundLabel& label) {
  // Nothing of the user's to keep: the three properties are written here, in
  // the client library's syntax, without loading it.
  if (!existing || existing->empty()) {
    const auto quoted = [](std::string_view value) {
      std::string out = "\"";
      for (const char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + '"';
    };
    return fmt::format("application.name = {} application.icon_name = {} application.id = {}", quoted(label.name),
                       quoted(label.icon_name), quoted(label.id));
  }
  auto pulse = linux_pulse::module();
  if (!pulse) {
    // Unread, the user's values are dropped, as an unreadable text would be.
    MELVRA_WARN(kTarget, log::tag::audio, "the sound properties are not merged: {}", pulse.error());
    return merge_sound_properties(std::nullopt, label);
  }
  return (*pulse)->merge_sound_properties(existing, label);
}

std::set<pid_t> collect_process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [rest, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || rest != name.data() + name.size()) continue;
    // A process may end between the listing and the read; it is skipped.
    std::ifstream file(it->path() / "stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;
    if (const auto parent = parent_from_stat(stat)) children.emplace(*parent, pid);
  }

  std::set<pid_t> tree;
  std::deque<pid_t> queue{root};
  while (!queue.empty()) {
    const pid_t parent = queue.front();
    queue.pop_front();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (tree.insert(it->second).second) queue.push_back(it->second);
    }
  }
  tree.insert(root);
  return tree;
}

StreamLabelCheck::StreamLabelCheck(pid_t root, std::string label_name)
    : root_(root), label_name_(std::move(label_name)) {
  refresh_tree();
}

void StreamLabelCheck::refresh_tree() {
  tree_ = collect_process_tree(root_);
  tree_pass_ = pass_;
}

std::chrono::seconds StreamLabelCheck::pause() const {
  return pass_ < 21 ? std::chrono::seconds(1) : std::chrono::seconds(15);
}

std::vector<PlaybackStream> StreamLabelCheck::pass() {
  ++pass_;
  if (pass_ < 21 || pass_ % 4 == 0) refresh_tree();
  std::vector<PlaybackStream> found;
  // Without a server there is nothing to check; the next pass tries again.
  auto streams = list_playback_streams();
  if (!streams) return found;
  std::set<std::uint32_t> still_unlabelled;
  for (auto& stream : *streams) {
    if (!stream.pid || *stream.pid == 0) continue;
    if (pass_ - tree_pass_ > 5 || !tree_.contains(*stream.pid)) refresh_tree();
    if (!tree_.contains(*stream.pid) || stream.application_name == label_name_) continue;
    // The label comes from the environment the client started with; the
    // client library offers no way to rename another client's stream, so a
    // stream that escaped it can only be reported.
    still_unlabelled.insert(stream.index);
    if (reported_.contains(stream.index)) continue;
    MELVRA_DEBUG(kTarget, log::tag::audio, "stream {} of process {} is not labelled \"{}\" (its name is \"{}\")",
                 stream.index, *stream.pid, label_name_, stream.application_name);
    found.push_back(std::move(stream));
  }
  // Stream indices are reused once a stream ends.
  reported_ = std::move(still_unlabelled);
  return found;
}

void label_audio_sessions_loop(std::string label_name) {
  StreamLabelCheck check(::getpid(), std::move(label_name));
  for (;;) {
    check.pass();
    std::this_thread::sleep_for(check.pause());
  }
}

}  // namespace melvra::platform
