/*
 * Publishes the page's media player on the D-Bus session bus under the MPRIS interfaces and passes
 * the desktop's commands back as action numbers. The host turns calls from other threads into jobs
 * on a GLib main context, and one dedicated thread runs them, so the bus object keeps its state
 * without locks. The first start creates the thread, stores the state and then connects; later
 * snapshots are compared with the last one shown, and only differences are signalled. The playback
 * position is computed from an anchor, the elapsed time and the rate.
 */
#include "platform/linux/mpris.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/thread.h"
#include "platform/linux/session_bus.h"

namespace melvra::platform {

namespace {

template <typename T = void>
using Result = std::expected<T, std::string>;
using linux_desktop::session_bus_address;
using linux_desktop::take_error_message;

constexpr std::string_view kLogTarget = "melvra_lib::framework::mpris";
constexpr std::size_t kThreadStack = 512 * 1024;

// Both names must match the XML below: the callbacks tell the two interfaces apart by comparing
// with them.
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// The two interfaces as desktop tools introspect them. LoopStatus, Rate,
// Shuffle and Volume are writable by the protocol; set_property refuses
// them, since the page's player has no way to hear of such a change.
constexpr char kIntrospection[] = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="LoopStatus" type="s" access="readwrite"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Shuffle" type="b" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// The player methods that are transport actions, with the action numbers
// the plugin's handler knows.
constexpr std::array<std::pair<std::string_view, int>, 6> kPlayerActions{{
    {"Play", 0},
    {"Pause", 1},
    {"PlayPause", 2},
    {"Stop", 3},
    {"Next", 4},
    {"Previous", 5},
}};

// The player properties that can change; Position is left out, as clients
// follow it through Seeked and the rate rather than through change signals.
constexpr std::array<const char*, 7> kChangingProperties{"PlaybackStatus", "LoopStatus",  "Rate",       "Shuffle",
                                                         "Metadata",       "MinimumRate", "MaximumRate"};

constexpr std::int64_t kMaxMicroseconds = std::numeric_limits<std::int64_t>::max();

std::int64_t to_microseconds(double seconds) {
  // Written as a negated test so that NaN, for which every ordered comparison is false, gives 0
  // along with zero and negative values.
  if (!(seconds > 0)) return 0;
  const double value = seconds * 1e6;
  // As a double the limit rounds up to 2^63, one past the largest int64, so anything below it fits
  // llround; infinity ends here too. 1.5 seconds goes on and gives 1500000.
  if (value >= static_cast<double>(kMaxMicroseconds)) return kMaxMicroseconds;
  return std::llround(value);
}

// D-Bus strings must be UTF-8 without NUL bytes; what the page sent is
// repaired rather than refused, so one odd tag does not hide the track.
GVariant* text_variant(const std::string& text) {
  // The length form also rejects an embedded NUL, at which c_str() would otherwise cut the text
  // short.
  if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return g_variant_new_string(text.c_str());
  gchar* repaired = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return g_variant_new_take_string(repaired);
}

// The artist fields are lists by the protocol, so the page's single text becomes a list of one,
// even if it names several people.
GVariant* text_list_variant(const std::string& text) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  g_variant_builder_add_value(&builder, text_variant(text));
  return g_variant_builder_end(&builder);
}

GVariant* empty_text_list() { return g_variant_new_strv(nullptr, 0); }

// Runs `job` on the thread that iterates `context`.
void run_on(GMainContext* context, std::function<void()> job) {
  // On the heap because the job may outlive this call; the destroy callback deletes it whether it
  // ran or was dropped with the context.
  auto* boxed = new std::function<void()>(std::move(job));
  // Called on the thread that owns the context, this runs the job at once; from another thread it
  // queues it, and jobs of this equal priority run in the order queued. One queued before the loop
  // starts waits for it.
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Everything the session's own thread touches. Only `visible` is read from
// other threads.
class Bus {
 public:
  // The context is private to this session, so its callbacks run only where run() iterates it. The
  // initialisers rely on the member order: loop_ needs context_, and anchor_time_ calls the clock
  // in options_.
  explicit Bus(MprisOptions options)
      : options_(std::move(options)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        node_(g_dbus_node_info_new_for_xml(kIntrospection, nullptr)) {}
  ~Bus() {
    disconnect();
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  GMainContext* context() const { return context_; }
  bool visible() const { return visible_.load(); }

  // The thread's body.
  void run() {
    // GDBus delivers a connection's method calls and its closed signal to the thread-default
    // context in force when the objects were registered and the connection was made; without this
    // they would go to the global default context.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    disconnect();
    g_main_context_pop_thread_default(context_);
  }

  // Meant for a job on the session's thread, since connection_ has no lock. It gives the name back
  // first, then lets run() return.
  void stop() {
    disconnect();
    g_main_loop_quit(loop_);
  }

  void set_actions(MediaSessionHost::Actions actions) { actions_ = std::move(actions); }
  void set_identity(MediaSessionIdentity identity) { identity_ = std::move(identity); }

  // Connects, exports the player and takes a name, unless that is done.
  Result<> connect() {
    // A repeated start lands here and keeps the name and objects it has; a dead connection is
    // cleared away and made anew.
    if (connection_ != nullptr && !g_dbus_connection_is_closed(connection_)) return {};
    disconnect();
    if (node_ == nullptr) return std::unexpected(std::string("the player's interface description does not parse"));
    auto address = options_.bus_address ? Result<std::string>(*options_.bus_address) : session_bus_address();
    if (!address) return std::unexpected(address.error());

    GError* error = nullptr;
    // A connection of its own rather than the process-wide one, so closing it in disconnect()
    // affects no other user of the bus.
    connection_ = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) return std::unexpected(fmt::format("no session bus: {}", take_error_message(error)));
    // The connection is ours alone: its loss must not end the process.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    closed_handler_ = g_signal_connect(connection_, "closed", G_CALLBACK(&Bus::on_closed), this);

    static const GDBusInterfaceVTable kVTable{&Bus::on_method_call, &Bus::on_get_property, &Bus::on_set_property, {}};
    const std::string path(kMprisObjectPath);
    // The objects are registered before the name is asked for, so a client that sees the name
    // appear finds the player complete.
    for (guint* id : {&root_id_, &player_id_}) {
      // The index follows the order of the interfaces in the XML: 0 is the root, 1 the player.
      GDBusInterfaceInfo* interface = node_->interfaces[id == &root_id_ ? 0 : 1];
      *id = g_dbus_connection_register_object(connection_, path.c_str(), interface, &kVTable, this, nullptr, &error);
      if (*id == 0) {
        auto message = fmt::format("failed to publish the media player: {}", take_error_message(error));
        disconnect();
        return std::unexpected(std::move(message));
      }
    }

    const std::string primary(kMprisBusName);
    auto owned = request_name(primary);
    // Another connection holds the plain name, so the process id makes it unique: pid 4321 gives
    // the ending `.instance4321`. An error, unlike a taken name, is not followed by a second try.
    if (owned && !*owned) owned = request_name(fmt::format("{}.instance{}", primary, ::getpid()));
    if (!owned || !*owned) {
      auto message = owned ? fmt::format("the bus name {} and its instance name are taken", primary) : owned.error();
      disconnect();
      return std::unexpected(std::move(message));
    }
    visible_ = true;
    MELVRA_INFO(kLogTarget, log::tag::sys, "media session on the session bus as {}", name_);
    return {};
  }

  // Takes the page's newest state and tells the bus what changed.
  void show(MediaSnapshot next) {
    const auto now = options_.clock();
    // Only a changed serial makes next.info.position count. With the same serial that field is
    // ignored and the position goes on being derived from the anchor.
    const bool jumped = next.position_serial != shown_.position_serial;
    if (jumped) {
      anchor_us_ = to_microseconds(next.info.position);
      anchor_time_ = now;
    } else if (next.info.status != shown_.info.status || next.info.playback_rate != shown_.info.playback_rate) {
      // The position runs on from where it is now, at the new pace.
      anchor_us_ = position_at(now);
      anchor_time_ = now;
    }
    std::array<GVariant*, kChangingProperties.size()> before{};
    if (connection_ != nullptr) {
      // The old values, taken while shown_ still holds them. The getter returns floating
      // references; sinking them makes them ours to unref below.
      for (std::size_t i = 0; i < before.size(); ++i)
        before[i] = g_variant_ref_sink(player_property(kChangingProperties[i]));
    }
    shown_ = std::move(next);
    // Without a bus the state is still kept, so a later connect() exports the newest one.
    if (connection_ == nullptr) return;

    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    bool any = false;
    for (std::size_t i = 0; i < before.size(); ++i) {
      GVariant* after = g_variant_ref_sink(player_property(kChangingProperties[i]));
      // Compared as finished variants, so a snapshot that repeats the same track and status sends
      // nothing.
      if (!g_variant_equal(before[i], after)) {
        g_variant_builder_add(&changed, "{sv}", kChangingProperties[i], after);
        any = true;
      }
      g_variant_unref(after);
      g_variant_unref(before[i]);
    }
    const std::string path(kMprisObjectPath);
    if (any) {
      // The new values go out with the signal, and the null for the last `as` gives an empty list
      // of invalidated names. g_variant_new consumes the builder; the other branch has to free it
      // by hand.
      emit(path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
           g_variant_new("(sa{sv}as)", kPlayerInterface, &changed, nullptr));
    } else {
      g_variant_builder_clear(&changed);
    }
    // Comes with shown_ already new: `now` equals the anchor time here, so this is the page's
    // position, held within the track's length.
    if (jumped) emit(path, kPlayerInterface, "Seeked", g_variant_new("(x)", position_at(now)));
  }

 private:
  // True when the name is ours, false when another connection holds it.
  Result<bool> request_name(const std::string& name) {
    // Without this flag the bus would queue us for a taken name and hand it over later; with it a
    // taken name is a plain refusal.
    constexpr guint32 kDoNotQueue = 4;
    constexpr guint32 kPrimaryOwner = 1;
    constexpr guint32 kAlreadyOwner = 4;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name.c_str(), kDoNotQueue),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr)
      return std::unexpected(fmt::format("failed to take the bus name {}: {}", name, take_error_message(error)));
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // A refusal is a normal answer, not an error, so that connect() can try the instance name.
    if (result != kPrimaryOwner && result != kAlreadyOwner) return false;
    name_ = name;
    return true;
  }

  void emit(const std::string& path, const char* interface, const char* signal, GVariant* parameters) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(), interface, signal, parameters, &error)) {
      MELVRA_WARN(kLogTarget, log::tag::sys, "failed to signal {}: {}", signal, take_error_message(error));
    }
  }

  // Undoes connect() from any stage of it, also half-way or when nothing is connected, and may be
  // called repeatedly.
  void disconnect() {
    visible_ = false;
    if (connection_ == nullptr) return;
    // Removed first, so that our own close below is not reported by on_closed as a lost bus.
    if (closed_handler_ != 0) g_signal_handler_disconnect(connection_, closed_handler_);
    closed_handler_ = 0;
    for (guint* id : {&root_id_, &player_id_}) {
      if (*id != 0) g_dbus_connection_unregister_object(connection_, *id);
      *id = 0;
    }
    // Closing gives the name back at once.
    if (!g_dbus_connection_is_closed(connection_)) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
    name_.clear();
  }

  // Works out the position: the anchor, plus the time since then multiplied by the rate while
  // playing. Anchored at 10 s with rate 1.5, it is 16 s after 4 s; paused, it stays at 10 s.
  std::int64_t position_at(std::chrono::steady_clock::time_point now) const {
    double value = static_cast<double>(anchor_us_);
    if (shown_.info.status == PlaybackStatus::playing) {
      value += std::chrono::duration<double, std::micro>(now - anchor_time_).count() * shown_.info.playback_rate;
    }
    // Between two snapshots the sum can run past the end of the track, so the duration caps it; a
    // missing or zero duration sets no bound.
    if (shown_.metadata && shown_.metadata->duration && *shown_.metadata->duration > 0) {
      value = std::min(value, static_cast<double>(to_microseconds(*shown_.metadata->duration)));
    }
    if (value >= static_cast<double>(kMaxMicroseconds)) return kMaxMicroseconds;
    // The floor of 0 catches a negative rate running back past the start.
    return std::llround(std::max(value, 0.0));
  }

  // With no track the dictionary is empty, which is still a valid a{sv}. For a track the id and
  // title are always there, while the other texts are left out when empty.
  GVariant* metadata() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (shown_.metadata) {
      const MediaMetadata& track = *shown_.metadata;
      const std::string id = fmt::format("{}{}", kMprisTrackPrefix, shown_.track);
      g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(id.c_str()));
      g_variant_builder_add(&builder, "{sv}", "xesam:title", text_variant(track.title));
      if (!track.artist.empty())
        g_variant_builder_add(&builder, "{sv}", "xesam:artist", text_list_variant(track.artist));
      if (!track.album.empty()) g_variant_builder_add(&builder, "{sv}", "xesam:album", text_variant(track.album));
      if (!track.album_artist.empty()) {
        g_variant_builder_add(&builder, "{sv}", "xesam:albumArtist", text_list_variant(track.album_artist));
      }
      if (track.duration) {
        g_variant_builder_add(&builder, "{sv}", "mpris:length", g_variant_new_int64(to_microseconds(*track.duration)));
      }
      if (!track.artwork_url.empty()) {
        g_variant_builder_add(&builder, "{sv}", "mpris:artUrl", text_variant(track.artwork_url));
      }
    }
    return g_variant_builder_end(&builder);
  }

  // Returns a floating variant, or null for an unknown name. show() uses the result for the names
  // in kChangingProperties without a null check, so each of them must be answered here.
  GVariant* player_property(std::string_view name) const {
    const PlaybackInfo& info = shown_.info;
    if (name == "PlaybackStatus") {
      switch (info.status) {
        case PlaybackStatus::playing:
          return g_variant_new_string("Playing");
        case PlaybackStatus::paused:
          return g_variant_new_string("Paused");
        case PlaybackStatus::stopped:
          break;
      }
      return g_variant_new_string("Stopped");
    }
    if (name == "LoopStatus") {
      switch (info.repeat_mode) {
        case RepeatMode::all:
          return g_variant_new_string("Playlist");
        case RepeatMode::one:
          return g_variant_new_string("Track");
        case RepeatMode::none:
          break;
      }
      return g_variant_new_string("None");
    }
    if (name == "Rate") return g_variant_new_double(info.playback_rate);
    // The page chooses its own pace; the range only has to hold it.
    if (name == "MinimumRate") return g_variant_new_double(std::min(1.0, info.playback_rate));
    // The range always holds both 1.0 and the present rate: at 1.5 it is 1.0 to 1.5, at 0.5 it is
    // 0.5 to 1.0.
    if (name == "MaximumRate") return g_variant_new_double(std::max(1.0, info.playback_rate));
    if (name == "Shuffle") return g_variant_new_boolean(info.shuffle);
    if (name == "Metadata") return metadata();
    if (name == "Volume") return g_variant_new_double(1.0);
    if (name == "Position") return g_variant_new_int64(position_at(options_.clock()));
    if (name == "CanSeek") return g_variant_new_boolean(FALSE);
    if (name == "CanGoNext" || name == "CanGoPrevious" || name == "CanPlay" || name == "CanPause" ||
        name == "CanControl") {
      return g_variant_new_boolean(TRUE);
    }
    return nullptr;
  }

  GVariant* root_property(std::string_view name) const {
    if (name == "CanQuit" || name == "HasTrackList") return g_variant_new_boolean(FALSE);
    if (name == "CanRaise") return g_variant_new_boolean(TRUE);
    if (name == "Identity") return text_variant(identity_.name);
    if (name == "DesktopEntry") return text_variant(identity_.desktop_entry);
    if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") return empty_text_list();
    return nullptr;
  }

  // ---- GDBus callbacks, on the session's thread ----

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    // Each path answers the invocation exactly once; a caller would otherwise wait until its
    // time-out.
    auto* self = static_cast<Bus*>(data);
    const std::string_view name(method);
    if (std::string_view(interface) == kPlayerInterface) {
      for (const auto& [action_name, action] : kPlayerActions) {
        if (action_name != name) continue;
        if (self->actions_) self->actions_(action);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
      }
      if (name == "OpenUri") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                   "the player opens no addresses");
        return;
      }
    } else if (name == "Raise") {
      if (self->actions_) self->actions_(kMediaRaiseAction);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // Quit, Seek and SetPosition: the matching Can* is false, so a call has
    // no effect.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                   const gchar* property, GError** error, gpointer data) {
    const auto* self = static_cast<const Bus*>(data);
    GVariant* value = std::string_view(interface) == kRootInterface ? self->root_property(property)
                                                                     : self->player_property(property);
    // A null value must come with an error set, which GDBus passes on to the client.
    if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return value;
  }

  static gboolean on_set_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                  GVariant*, GError** error, gpointer) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED, "%s follows the player in the page", property);
    return FALSE;
  }

  static void on_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
    auto* self = static_cast<Bus*>(data);
    MELVRA_WARN(kLogTarget, log::tag::sys, "the session bus went away: {}",
                error != nullptr ? error->message : "closed");
    // Clears the connection, so a later start connects again; until then snapshots are only
    // stored.
    self->disconnect();
  }

  MprisOptions options_;
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusNodeInfo* node_;
  GDBusConnection* connection_ = nullptr;
  gulong closed_handler_ = 0;
  guint root_id_ = 0;
  guint player_id_ = 0;
  std::string name_;
  MediaSessionHost::Actions actions_;
  MediaSessionIdentity identity_;
  MediaSnapshot shown_;
  std::int64_t anchor_us_ = 0;
  std::chrono::steady_clock::time_point anchor_time_ = options_.clock();
  std::atomic<bool> visible_{false};
};

// mutex_ guards thread_, while bus_ is set once in the constructor and then only read, so
// visible() needs no lock.
class MprisHost final : public MediaSessionHost {
 public:
  explicit MprisHost(MprisOptions options) {
    // Filled in before the Bus exists, because its anchor_time_ calls the clock during
    // construction.
    if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
    bus_ = std::make_shared<Bus>(std::move(options));
  }

  ~MprisHost() override {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    Bus* bus = bus_.get();
    // Queued behind jobs already handed in, so those still run first. On the session's own thread
    // it runs at once.
    run_on(bus->context(), [bus] { bus->stop(); });
    // The last owner of the app may let go on the session's own thread,
    // while it reports an action; that thread ends by itself.
    if (g_main_context_is_owner(bus->context())) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void start(MediaSessionIdentity identity, MediaSnapshot snapshot, Actions actions, Started started) override {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      // The thread keeps its own shared reference, so the Bus outlives a host that is destroyed on
      // this very thread and detaches it.
      auto thread = core::start_thread([bus = bus_] { bus->run(); }, kThreadStack);
      if (!thread) {
        started(std::unexpected(fmt::format("no thread for the media session: {}", thread.error())));
        return;
      }
      thread_ = std::move(*thread);
    }
    Bus* bus = bus_.get();
    // The raw pointer is enough: the thread that runs the job holds the Bus, and the job itself
    // lies in a context the Bus owns.
    run_on(bus->context(), [bus, identity = std::move(identity), snapshot = std::move(snapshot),
                            actions = std::move(actions), started = std::move(started)]() mutable {
             bus->set_identity(std::move(identity));
             bus->set_actions(std::move(actions));
             // Before connect(), so that the first clients find the full state; with no connection
             // yet it only stores it.
             bus->show(std::move(snapshot));
             started(bus->connect());
           });
  }

  void publish(MediaSnapshot snapshot) override {
    std::lock_guard lock(mutex_);
    // Before the first start there is nothing to show; start brings the
    // whole state.
    if (!thread_.joinable()) return;
    Bus* bus = bus_.get();
    run_on(bus->context(), [bus, snapshot = std::move(snapshot)]() mutable { bus->show(std::move(snapshot)); });
  }

  bool visible() const override { return bus_->visible(); }

 private:
  std::shared_ptr<Bus> bus_;
  std::mutex mutex_;
  core::Thread thread_;
};

}  // namespace

std::shared_ptr<MediaSessionHost> mpris_host(MprisOptions options) {
  return std::make_shared<MprisHost>(std::move(options));
}

namespace {

// The desktop's session, made on its first start: until then there is
// nothing to show, and a start that never shows one pays nothing of the bus.
class DeferredHost final : public MediaSessionHost {
 public:
  void start(MediaSessionIdentity identity, MediaSnapshot snapshot, Actions actions, Started started) override {
    made()->start(std::move(identity), std::move(snapshot), std::move(actions), std::move(started));
  }

  void publish(MediaSnapshot snapshot) override {
    // Before the first start a host only keeps what start brings again.
    if (const auto host = made_if_any()) host->publish(std::move(snapshot));
  }

  bool visible() const override {
    const auto host = made_if_any();
    return host && host->visible();
  }

 private:
  // Creates the host under the lock, so two first starts at once share one. The shared pointer
  // lets the caller use it after the lock is gone.
  std::shared_ptr<MediaSessionHost> made() {
    std::lock_guard lock(mutex_);
    if (!host_) host_ = mpris_host();
    return host_;
  }

  // Null until the first start; host_ is never reset after that.
  std::shared_ptr<MediaSessionHost> made_if_any() const {
    std::lock_guard lock(mutex_);
    return host_;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<MediaSessionHost> host_;
};

}  // namespace

// Each call gives a separate session, which costs only this wrapper until it is started.
std::shared_ptr<MediaSessionHost> system_media_session() { return std::make_shared<DeferredHost>(); }

}  // namespace melvra::platform
