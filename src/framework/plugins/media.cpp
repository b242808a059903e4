/*
 * Serves the page's media commands against one shared MediaSnapshot and passes each change on to
 * the system's session host. A command that sets something reads and checks its arguments first,
 * then edits and publishes the snapshot under the session's mutex, and only then answers; the
 * getters copy the snapshot under the same mutex and answer from the copy. initialize_session
 * starts the host with the snapshot as it stands, so values set before it are not lost. Actions
 * from the host travel the other way: they are posted to the app and end in the handler held by
 * MediaSessionState.
 */
#include "framework/plugins/media.h"

#include <cmath>
#include <typeindex>
#include <utility>

#include "core/args.h"
#include "core/json_read.h"
#include "core/log.h"
#include "framework/api/app_core.h"

// The page's names of the session's states; beside the enums, where the
// record reader looks for them.
namespace melvra::platform {

// The names must stay equal to those status_name writes, or a page could not send back what it has
// read. RepeatMode and repeat_name are paired in the same way.
constexpr auto json_shape(core::json::tag<PlaybackStatus>) {
  namespace json = core::json;
  return json::enumeration("PlaybackStatus", json::unit("playing", PlaybackStatus::playing),
                           json::unit("paused", PlaybackStatus::paused),
                           json::unit("stopped", PlaybackStatus::stopped));
}

constexpr auto json_shape(core::json::tag<RepeatMode>) {
  namespace json = core::json;
  return json::enumeration("RepeatMode", json::unit("none", RepeatMode::none), json::unit("all", RepeatMode::all),
                           json::unit("one", RepeatMode::one));
}

}  // namespace melvra::platform

namespace melvra::fw::plugins {

namespace json = core::json;

namespace {

constexpr std::string_view kLogTarget = "melvra_lib::framework::media";

// ---- what the page sends ----

struct RequestArgs {
  std::optional<std::string> appId;
  std::optional<std::string> appName;
};
constexpr auto json_shape(json::tag<RequestArgs>) {
  return json::record("SessionRequest", json::field("appId", &RequestArgs::appId),
                      json::field("appName", &RequestArgs::appName));
}

struct MetadataArgs {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> albumArtist;
  std::optional<double> duration;
  std::optional<std::string> artworkUrl;
  std::optional<std::string> artworkData;
};
constexpr auto json_shape(json::tag<MetadataArgs>) {
  using json::field;
  return json::record("MediaMetadata", field("title", &MetadataArgs::title), field("artist", &MetadataArgs::artist),
                      field("album", &MetadataArgs::album), field("albumArtist", &MetadataArgs::albumArtist),
                      field("duration", &MetadataArgs::duration), field("artworkUrl", &MetadataArgs::artworkUrl),
                      field("artworkData", &MetadataArgs::artworkData));
}

// An empty field here means that the current value stays, so it must not be given a default: a
// false shuffle and a missing shuffle have different results.
struct InfoArgs {
  std::optional<PlaybackStatus> status;
  std::optional<double> position;
  std::optional<bool> shuffle;
  std::optional<RepeatMode> repeatMode;
  std::optional<double> playbackRate;
};
constexpr auto json_shape(json::tag<InfoArgs>) {
  using json::field;
  return json::record("PlaybackInfo", field("status", &InfoArgs::status), field("position", &InfoArgs::position),
                      field("shuffle", &InfoArgs::shuffle), field("repeatMode", &InfoArgs::repeatMode),
                      field("playbackRate", &InfoArgs::playbackRate));
}

// ---- what the page gets back ----

std::string_view status_name(PlaybackStatus status) {
  // There is no default branch, so a compiler can warn when an enumerator is added without a name.
  // A value outside the enum falls through to stopped.
  switch (status) {
    case PlaybackStatus::playing:
      return "playing";
    case PlaybackStatus::paused:
      return "paused";
    case PlaybackStatus::stopped:
      break;
  }
  return "stopped";
}

std::string_view repeat_name(RepeatMode mode) {
  switch (mode) {
    case RepeatMode::all:
      return "all";
    case RepeatMode::one:
      return "one";
    case RepeatMode::none:
      break;
  }
  return "none";
}

// Every key is written, even without a value: missing texts are empty strings, and a missing
// duration is null rather than 0, which would be a real length.
Json metadata_json(const MediaMetadata& metadata) {
  return {{"title", metadata.title},
          {"artist", metadata.artist},
          {"album", metadata.album},
          {"albumArtist", metadata.album_artist},
          {"duration", metadata.duration ? Json(*metadata.duration) : Json(nullptr)},
          {"artworkUrl", metadata.artwork_url},
          {"artworkData", metadata.artwork_data}};
}

Json info_json(const PlaybackInfo& info) {
  return {{"status", status_name(info.status)},
          {"position", info.position},
          {"shuffle", info.shuffle},
          {"repeatMode", repeat_name(info.repeat_mode)},
          {"playbackRate", info.playback_rate}};
}

// ---- the session ----

struct Session {
  std::shared_ptr<MediaSessionState> state;
  std::shared_ptr<MediaSessionHost> host;
  // Guards snapshot, and also keeps the publish and start calls to the host from overlapping.
  std::mutex mutex;
  MediaSnapshot snapshot;
};

using Command = void (*)(Session&, const AppHandle&, Invoke&);

// An absent value passes, and so does 0; -1, NaN and infinity are refused. `key` is the argument
// the value came in and `name` the value itself: a bad duration is reported as duration under the
// key metadata.
Result<> check_seconds(std::optional<double> value, std::string_view name, std::string_view key,
                       std::string_view command) {
  if (value && !(std::isfinite(*value) && *value >= 0)) {
    return std::unexpected(
        core::args::invalid(key, command, fmt::format("{} must be a number of seconds, 0 or more", name)));
  }
  return {};
}

// Applies `change` to the snapshot and shows the result, holding the lock so
// that the host sees the changes in the order they were made.
template <typename Change>
void change_and_publish(Session& session, const Invoke& invoke, Change change) {
  {
    std::lock_guard lock(session.mutex);
    change(session.snapshot);
    session.host->publish(session.snapshot);
  }
  invoke.resolver.resolve(nullptr);
}

void initialize_session(Session& session, const AppHandle& app, Invoke& invoke) {
  // The identity the system shows is the installed program's (its name and
  // identifier, which names its desktop entry), not the page's choice: the
  // request is checked and otherwise not used.
  auto request = core::args::optional<RequestArgs>(invoke.args_or_empty(), "request", "initialize_session");
  if (!request) return invoke.resolver.reject(request.error());

  // Weak: the host outlives no app, and an action that comes while the app
  // ends is dropped.
  std::weak_ptr<AppCore> weak = app.core().weak_from_this();
  // Captures the handler's state rather than the session: the session owns the host, so a host
  // that kept a callback owning the session would form a cycle.
  MediaSessionHost::Actions actions = [weak, state = session.state](int action) {
    const auto core = weak.lock();
    if (!core) return;
    (void)AppHandle(core).post([state, action] {
      // The handler is copied out and called unlocked, so it may itself take the state's mutex,
      // for instance to replace the handler, without a deadlock. An empty handler drops the
      // action.
      std::function<void(int)> handler;
      {
        std::lock_guard lock(state->mutex);
        handler = state->handler;
      }
      if (handler) handler(action);
    });
  };
  // The answer waits for the host's own report, so it comes when the host calls this, not when
  // start returns. The resolver is copied because invoke is only a reference and may be gone by
  // then.
  MediaSessionHost::Started started = [resolver = invoke.resolver](Result<> shown) {
    if (!shown) MELVRA_WARN(kLogTarget, log::tag::sys, "the system media session is not available: {}", shown.error());
    resolver.resolve(nullptr);
  };
  platform::MediaSessionIdentity identity{app.context().product_name, app.context().identifier};
  // Held over the start so that no publish falls between reading the snapshot and starting: a
  // track set at the same moment is either in this snapshot or published after it. Neither
  // callback above takes this mutex.
  std::lock_guard lock(session.mutex);
  session.host->start(std::move(identity), session.snapshot, std::move(actions), std::move(started));
}

void set_metadata(Session& session, const AppHandle&, Invoke& invoke) {
  constexpr std::string_view kCommand = "set_metadata";
  auto read = core::args::required<MetadataArgs>(invoke.args_or_empty(), "metadata", kCommand);
  if (!read) return invoke.resolver.reject(read.error());
  if (auto checked = check_seconds(read->duration, "duration", "metadata", kCommand); !checked)
    return invoke.resolver.reject(checked.error());
  MediaMetadata metadata{
      .title = read->title.value_or(""),
      .artist = read->artist.value_or(""),
      .album = read->album.value_or(""),
      .album_artist = read->albumArtist.value_or(""),
      .duration = read->duration,
      .artwork_url = read->artworkUrl.value_or(""),
      .artwork_data = read->artworkData.value_or(""),
  };
  change_and_publish(session, invoke, [&metadata](MediaSnapshot& snapshot) {
    snapshot.metadata = std::move(metadata);
    // Goes up with each accepted call, even for the same title twice, so a reader of the snapshot
    // can tell a new track from an unchanged one: from 4, two equal calls lead to 6.
    ++snapshot.track;
  });
}

void clear_metadata(Session& session, const AppHandle&, Invoke& invoke) {
  // Only the track goes; its number, the position and the playback state stay as they were.
  change_and_publish(session, invoke, [](MediaSnapshot& snapshot) { snapshot.metadata.reset(); });
}

void set_playback_info(Session& session, const AppHandle&, Invoke& invoke) {
  constexpr std::string_view kCommand = "set_playback_info";
  auto read = core::args::required<InfoArgs>(invoke.args_or_empty(), "info", kCommand);
  if (!read) return invoke.resolver.reject(read.error());
  if (auto checked = check_seconds(read->position, "position", "info", kCommand); !checked)
    return invoke.resolver.reject(checked.error());
  if (read->playbackRate && !(std::isfinite(*read->playbackRate) && *read->playbackRate > 0)) {
    return invoke.resolver.reject(core::args::invalid("info", kCommand, "playbackRate must be a number above 0"));
  }
  // The checks are done by now, so the fields change together in one publish: {position: 30,
  // shuffle: true} changes those two and leaves status, repeat mode and rate alone.
  change_and_publish(session, invoke, [&read](MediaSnapshot& snapshot) {
    PlaybackInfo& info = snapshot.info;
    if (read->status) info.status = *read->status;
    if (read->position) {
      info.position = *read->position;
      // Counts positions that were sent, not positions that differ, so setting 30 while the
      // snapshot already says 30 still shows up as a change. It is not touched when position is
      // missing.
      ++snapshot.position_serial;
    }
    if (read->shuffle) info.shuffle = *read->shuffle;
    if (read->repeatMode) info.repeat_mode = *read->repeatMode;
    if (read->playbackRate) info.playback_rate = *read->playbackRate;
  });
}

void set_playback_status(Session& session, const AppHandle&, Invoke& invoke) {
  auto status = core::args::required<PlaybackStatus>(invoke.args_or_empty(), "status", "set_playback_status");
  if (!status) return invoke.resolver.reject(status.error());
  change_and_publish(session, invoke, [&status](MediaSnapshot& snapshot) { snapshot.info.status = *status; });
}

void set_position(Session& session, const AppHandle&, Invoke& invoke) {
  constexpr std::string_view kCommand = "set_position";
  auto position = core::args::required<double>(invoke.args_or_empty(), "position", kCommand);
  if (!position) return invoke.resolver.reject(position.error());
  if (auto checked = check_seconds(*position, "position", "position", kCommand); !checked)
    return invoke.resolver.reject(checked.error());
  change_and_publish(session, invoke, [&position](MediaSnapshot& snapshot) {
    snapshot.info.position = *position;
    ++snapshot.position_serial;
  });
}

MediaSnapshot current(Session& session) {
  std::lock_guard lock(session.mutex);
  return session.snapshot;
}

void get_metadata(Session& session, const AppHandle&, Invoke& invoke) {
  const auto snapshot = current(session);
  invoke.resolver.resolve(snapshot.metadata ? metadata_json(*snapshot.metadata) : Json(nullptr));
}

void get_playback_info(Session& session, const AppHandle&, Invoke& invoke) {
  invoke.resolver.resolve(info_json(current(session).info));
}

void get_playback_status(Session& session, const AppHandle&, Invoke& invoke) {
  invoke.resolver.resolve(status_name(current(session).info.status));
}

void get_position(Session& session, const AppHandle&, Invoke& invoke) {
  invoke.resolver.resolve(current(session).info.position);
}

void is_enabled(Session& session, const AppHandle&, Invoke& invoke) {
  // Asked of the host each time, since the snapshot does not say whether the system shows it.
  invoke.resolver.resolve(session.host->visible());
}

}  // namespace

Plugin media(std::shared_ptr<MediaSessionState> state) {
  return media(std::move(state), platform::system_media_session());
}

Plugin media(std::shared_ptr<MediaSessionState> state, std::shared_ptr<MediaSessionHost> host) {
  Plugin plugin{.name = "media"};
  plugin.state_type = std::type_index(typeid(MediaSessionState));
  // Copied here because the session takes the pointer by move further down; the plugin and the
  // session share one state.
  plugin.state = state;

  auto session = std::make_shared<Session>();
  session->state = std::move(state);
  session->host = std::move(host);
  const std::pair<std::string_view, Command> commands[] = {
      {"initialize_session", &initialize_session},
      {"set_metadata", &set_metadata},
      {"clear_metadata", &clear_metadata},
      {"set_playback_info", &set_playback_info},
      {"set_playback_status", &set_playback_status},
      {"set_position", &set_position},
      {"get_metadata", &get_metadata},
      {"get_playback_info", &get_playback_info},
      {"get_playback_status", &get_playback_status},
      {"get_position", &get_position},
      {"is_enabled", &is_enabled},
  };
  for (const auto& [name, command] : commands) {
    // Each command's lambda holds the session, so it lives as long as the plugin's commands do,
    // and all of them work on the same snapshot.
    plugin.commands.emplace(std::string(name), [session, command](const AppHandle& app, Invoke& invoke) {
      command(*session, app, invoke);
    });
  }
  return plugin;
}

}  // namespace melvra::fw::plugins
