// The sound-label work that needs the sound server's client library: built
// into the pulse module (pulse_module.h) with the capture and the ducking.
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/xmalloc.h>

#include <charconv>

#include "core/build_stamp.h"
#include "platform/audio_capture.h"
#include "platform/audio_ducking.h"
#include "platform/linux/pulse_client.h"
#include "platform/linux/pulse_module.h"

namespace melvra::platform::linux_pulse {

namespace {

// Keeps the properties already set and overwrites the three that make up the label. With
// "media.role=music application.name=old" and a label named "new", the role stays, the name
// becomes "new", and the icon name and id are added.
std::string merge_properties(std::optional<std::string_view> existing, const SoundLabel& label) {
  pa_proplist* properties = nullptr;
  if (existing && !existing->empty()) properties = pa_proplist_from_string(std::string(*existing).c_str());
  // Reached when there was no text, when it was empty, or when the library could not parse it.
  if (properties == nullptr) properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, label.name.c_str());
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, label.icon_name.c_str());
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, label.id.c_str());
  char* text = pa_proplist_to_string_sep(properties, " ");
  std::string out = text != nullptr ? text : "";
  // The library allocated this text, so its own free function must release it.
  pa_xfree(text);
  pa_proplist_free(properties);
  return out;
}

std::expected<std::vector<PlaybackStream>, std::string> list_streams() {
  auto connection = Connection::open("sound labels");
  if (!connection) return std::unexpected(connection.error());
  std::vector<PlaybackStream> streams;
  // Called once for each playback stream, then a last time with eol set and no info. It captures
  // nothing, so that it converts to the C callback type; the list comes in through data.
  const auto on_info = [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    PlaybackStream stream{.index = info->index};
    if (const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME)) stream.application_name = name;
    if (const char* pid_text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
      const std::string_view text(pid_text);
      pid_t pid = 0;
      const auto [rest, parsed] = std::from_chars(text.data(), text.data() + text.size(), pid);
      // The whole text must be a number: "1234" sets the pid, while "1234x" leaves it unset and
      // the stream is still listed.
      if (parsed == std::errc() && rest == text.data() + text.size()) stream.pid = pid;
    }
    static_cast<std::vector<PlaybackStream>*>(data)->push_back(std::move(stream));
  };
  // The callback writes to a local list, which is sound because finish returns only once the
  // operation has ended or been cancelled.
  auto listed = connection->finish(pa_context_get_sink_input_info_list(connection->context(), on_info, &streams));
  if (!listed) return std::unexpected(listed.error());
  return streams;
}

}  // namespace

}  // namespace melvra::platform::linux_pulse

MELVRA_MODULE_STAMP();

// The unmangled, exported name must stay equal to kModuleEntry.
extern "C" __attribute__((visibility("default"))) const melvra::platform::linux_pulse::ModuleTable*
melvra_pulse_module() {
  namespace pulse = melvra::platform::linux_pulse;
  // Static, so the returned pointer outlives the call. The first two entries must resolve to the
  // module's own definitions, not to the program's forwarders of the same name, which would call
  // back into this table.
  static const pulse::ModuleTable table{
      .open_loopback_capture = &melvra::platform::open_loopback_capture,
      .watch_audio_ducking = &melvra::platform::watch_audio_ducking,
      .list_playback_streams = &pulse::list_streams,
      .merge_sound_properties = &pulse::merge_properties,
  };
  return &table;
}
