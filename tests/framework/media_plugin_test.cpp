// The media plugin on the model back end with the program's permission
// data, its session published over MPRIS on a private D-Bus daemon: the page
// calls go through the invoke route from the windows, and a separate bus
// client reads the player as a desktop shell would and presses its buttons.
#include <fmt/format.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/permissions.h"
#include "core/log.h"
#include "framework/api/app.h"
#include "framework/api/app_core.h"
#include "framework/model/model_backend.h"
#include "framework/plugins/media.h"
#include "framework/run_within.h"
#include "platform/linux/mpris.h"
#include "support/answer.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/session_bus.h"
#include "support/temp_home.h"

namespace melvra::fw {
namespace {

using platform::kMprisBusName;
using test::Answer;
using test::fails;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace nlohmann::literals;

// Drives a whole app in-process and checks both sides of its media session. A page thread posts
// invokes to the app's main thread and waits for the answers, while a bus client on that same page
// thread reads properties, calls player methods and collects signals over D-Bus. Actions caused by
// player methods travel the other way, through the session's handler into a shared record that the
// test waits on. The bus address is passed through the process environment, so it has to be set
// before an app or client connects. A test starts by waiting until the player's name is free,
// because the tests share one bus.
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
// The limit for a page's answer, for the handler's actions and for polling the bus. It is well
// below the 60 seconds that run() gives the loop, so a single stuck step is reported by its own
// check first.
constexpr auto kPatience = std::chrono::seconds(10);

// ---- a session bus of the tests' own ----

class PrivateSessionBus : public ::testing::Environment {
 public:
  // GoogleTest runs this once before the first test. A fatal failure here means there is no bus to
  // test against, so the address is exported only after the error text was found empty.
  void SetUp() override {
    bus_ = std::make_unique<test::SessionBus>();
    ASSERT_EQ(bus_->error(), "");
    // Before any app thread exists.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }

  void TearDown() override { bus_.reset(); }

 private:
  std::unique_ptr<test::SessionBus> bus_;
};

// Initialising this variable registers the environment before main() starts the tests. GoogleTest
// takes ownership of the object, so nothing here may delete it.
[[maybe_unused]] const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

// Gives an empty string when the variable is unset, since a std::string must not be built from a
// null pointer.
std::string bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr ? address : "";
}

// ---- a desktop's view of the bus ----

using VariantPtr = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// The shapes MPRIS uses, as JSON; the D-Bus type of each leaf is checked
// separately where it matters.
Json to_json(GVariant* value) {
  // Boxes are unwrapped at whatever depth they occur, so a property reply of type (v) holding the
  // string Playing becomes ["Playing"] with no trace of the variant.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    VariantPtr inner(g_variant_get_variant(value), &g_variant_unref);
    return to_json(inner.get());
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(value) != FALSE;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(value, nullptr);
  }
  // This has to come before the general array case, because a{sv} is an array type too. Taken
  // there, its entries would match no case and come out as the text "<{sv}>".
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("a{sv}"))) {
    Json out = Json::object();
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const gchar* key = nullptr;
    GVariant* item = nullptr;
    // The & in the format borrows the key from the container, so it is not freed. The value
    // arrives already unboxed as a new reference, which has to be released in each round.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &item)) {
      out[key] = to_json(item);
      g_variant_unref(item);
    }
    return out;
  }
  // An empty tuple becomes [], which is why a successful method without results is compared with
  // Json::array() in the tests.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_ARRAY) || g_variant_is_of_type(value, G_VARIANT_TYPE_TUPLE)) {
    Json out = Json::array();
    for (gsize i = 0; i < g_variant_n_children(value); ++i) {
      VariantPtr item(g_variant_get_child_value(value, i), &g_variant_unref);
      out.push_back(to_json(item.get()));
    }
    return out;
  }
  // A type without a case turns into its type string, such as "<i>" for a 32-bit integer. A
  // comparison then fails and shows the unexpected type instead of a converted number.
  return fmt::format("<{}>", g_variant_get_type_string(value));
}

// The value at `pointer`, or null.
Json pick(const Json& value, const Json::json_pointer& pointer) {
  // Testing with contains first keeps at() from throwing, so a matcher can be tried on signals of
  // quite different shape.
  return value.contains(pointer) ? value.at(pointer) : Json();
}

// The body is the signal's argument tuple as a JSON array, so a Seeked signal at 42 seconds is
// held as [42000000].
struct Signal {
  std::string name;
  Json body;
};

// A connection of its own, used from one thread; signals of the player are
// collected while `wait_for` iterates its context.
class BusClient {
 public:
  // The context becomes the thread's default before anything subscribes, because GDBus delivers a
  // subscription's signals to the context that was the default at that time. The destructor pops
  // it again, so a client must be created and destroyed on the same thread.
  BusClient() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // The early return leaves connection_ null. The destructor still has the context to pop and
    // release, and skips the connection.
    if (connection_ == nullptr) {
      ADD_FAILURE() << "no bus client: " << error->message;
      g_error_free(error);
      return;
    }
    // With exit-on-close off, losing the bus does not end the test process.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // The filter is the object path alone. Sender, interface and member stay open, so Seeked and
    // PropertiesChanged come in through this one subscription although they belong to different
    // interfaces.
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, nullptr, nullptr, "/org/mpris/MediaPlayer2", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* parameters,
           gpointer data) {
          // This runs inside wait_for's iteration of the context, on the client's own thread, so
          // signals_ needs no lock.
          static_cast<BusClient*>(data)->signals_.push_back({signal, to_json(parameters)});
        },
        this, nullptr);
  }
  // Teardown reverses the setup: the callback holding this goes first, then the connection, then
  // the context. Closing the connection also makes the bus drop names the client had requested.
  ~BusClient() {
    if (connection_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(connection_, subscription_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  // The subscription keeps a raw pointer to this object, and the destructor releases the handles,
  // so a copy would leave both broken.
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // The reply's arguments as JSON, or the D-Bus error text.
  Answer call(const std::string& destination, const char* path, const char* interface, const char* method,
              GVariant* parameters = nullptr) {
    // A floating parameters value is consumed by the call, so callers pass a fresh g_variant_new
    // and do not release it. The call blocks for up to 5000 ms without iterating context_, so
    // signals arriving meanwhile are collected by a later wait_for.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, destination.c_str(), path, interface, method, parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // Exactly one of reply and error is set. The message is copied before the error that owns it
    // is freed.
    if (reply == nullptr) {
      std::string text = error->message;
      g_error_free(error);
      return fails(std::move(text));
    }
    VariantPtr owned(reply, &g_variant_unref);
    return to_json(reply);
  }

  Answer player_call(const char* method, GVariant* parameters = nullptr) {
    return call(std::string(kMprisBusName), "/org/mpris/MediaPlayer2", kPlayer, method, parameters);
  }

  // One property of the player object under `name`, as the reply's value.
  Answer get(const char* interface, const char* property, const std::string& name = std::string(kMprisBusName)) {
    // The reply is a one-element tuple around a variant, so to_json gives ["Paused"] for a paused
    // player and element 0 is the value itself.
    auto reply = call(name, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", interface, property));
    if (!reply) return reply;
    return (*reply)[0];
  }
  // The D-Bus type of one entry of the player's Metadata.
  std::string metadata_type(const char* key) {
    // Talks to the bus directly instead of through call(), because to_json drops the distinction
    // checked here: an object path and a string both become JSON strings, and 32-bit and 64-bit
    // integers both become numbers.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, std::string(kMprisBusName).c_str(),
                                                  "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kPlayer, "Metadata"), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      g_error_free(error);
      return "no reply";
    }
    VariantPtr owned(reply, &g_variant_unref);
    GVariant* boxed = nullptr;
    // Unboxing hands over a new reference to the dictionary, which the next line takes into
    // ownership.
    g_variant_get(reply, "(v)", &boxed);
    VariantPtr metadata(boxed, &g_variant_unref);
    // The lookup unboxes the entry, so the type reported is "x" or "as" and not "v". A missing key
    // gives null, for which unique_ptr does not run its deleter.
    VariantPtr entry(g_variant_lookup_value(metadata.get(), key, nullptr), &g_variant_unref);
    return entry ? g_variant_get_type_string(entry.get()) : "absent";
  }

  // An error reply also counts as not owned, so a false result alone does not prove that the bus
  // answered.
  bool has_owner(const std::string& name) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                      g_variant_new("(s)", name.c_str()));
    return reply && (*reply)[0] == true;
  }
  // The name belongs to this client's connection and lasts until the destructor closes it, so the
  // client has to outlive the part of the test that needs the name taken.
  Answer request_name(const std::string& name) {
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name.c_str(), 4u));
  }

  // Iterates the client's context until `done` holds or patience runs out.
  template <typename Done>
  bool wait_for(Done done) {
    // Before each check of the condition the pending events are dispatched without blocking, so
    // done() sees the signals delivered so far. It may itself make blocking calls, as has_owner
    // does.
    return test::eventually(
        [&] {
          while (g_main_context_iteration(context_, FALSE)) {
          }
          return static_cast<bool>(done());
        },
        kPatience);
  }
  // The first signal of `name` received so far that `match` accepts.
  template <typename Match>
  std::optional<Json> wait_for_signal(const std::string& name, Match match) {
    // The search covers everything collected since the client connected, and nothing is removed
    // from it. A signal that arrived before the wait still counts, and two waits may match the
    // same signal, so a matcher needs a value that tells its signal apart.
    std::optional<Json> found;
    wait_for([&] {
      for (const auto& signal : signals_) {
        if (signal.name == name && match(signal.body)) found = signal.body;
      }
      return found.has_value();
    });
    // Empty when patience ran out, which EXPECT_TRUE on the result reports as a failure.
    return found;
  }

 private:
  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
  guint subscription_ = 0;
  std::vector<Signal> signals_;
};

// ---- the app ----

// The actions the media session's handler received, and whether each came
// on the main thread.
struct Actions {
  // Guards the list and the flag, which the handler writes while the page thread waits on them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> received;
  bool all_on_main = true;

  // Returns a copy made under the lock. On a timeout it returns what has arrived, so the failing
  // comparison shows the actual actions. If count is already reached it returns at once and does
  // not wait for further ones.
  std::vector<int> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kPatience, [&] { return received.size() >= count; });
    return received;
  }
};

// Runs on a thread of its own while the app's loop runs: each call is handed
// to the main thread as a page's invoke and waited for.
class Page {
 public:
  explicit Page(AppHandle app) : app_(std::move(app)) {}

  // Must not be called on the main thread: it would block the very loop that has to run the posted
  // task, and end in "no answer".
  Answer call(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
    // Shared between this frame and the resolver, so an answer that comes after the wait has timed
    // out still finds a live promise.
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto future = answer->get_future();
    AppCore& core = app_.core();
    // The lambda is mutable so that the arguments it captured can be moved on into the invoke.
    app_.post([&core, answer, command, args = std::move(args), window]() mutable {
      Invoke invoke;
      invoke.command = command;
      invoke.body = std::move(args);
      invoke.window = window;
      invoke.webview = window;
      // The resolver passes errors on like values, since the promise holds the whole Result. A
      // promise takes one value, so a second answer would throw.
      invoke.resolver = Resolver([answer](Result<Json> result) { answer->set_value(std::move(result)); });
      static_cast<EngineHost&>(core).on_invoke(std::move(invoke));
    });
    if (future.wait_for(kPatience) != std::future_status::ready) return fails("no answer");
    return future.get();
  }
  // Builds the route's full command name: get_metadata becomes plugin:media|get_metadata, the form
  // that also appears in the refusal messages.
  Answer media(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
    return call("plugin:media|" + command, std::move(args), window);
  }

 private:
  AppHandle app_;
};

class MediaPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session of the previous test leaves the bus with its app.
    BusClient bus;
    EXPECT_TRUE(bus.wait_for([&] { return !bus.has_owner(std::string(kMprisBusName)); }))
        << "an ended app still holds the player's name";
  }

  // Builds the app with the four windows, the real permission data and the
  // media plugin (on `host`, or on the session bus), runs `body` as the
  // pages would while the loop runs, then ends the app.
  void run(const std::function<void(Page&)>& body, std::shared_ptr<plugins::MediaSessionHost> host = nullptr) {
    // The calling thread becomes the app's main thread and stays in here until the loop has ended,
    // while the body runs on a second thread. The identifier set below is what the desktop reads
    // back as DesktopEntry.
    Context context;
    context.identifier = "test.melvra.app";
    context.product_name = "Melvra";
    context.version = "1.2.3.4";
    // The tests publish from main. The other three labels exist so that calls from them can be
    // shown to be refused.
    context.windows = {WindowDeclaration{.label = "main"}, WindowDeclaration{.label = "auth"},
                       WindowDeclaration{.label = "miniplayer"}, WindowDeclaration{.label = "overlay"}};
    // With the program's resolved tables in place, the refusals tested are those of its actual
    // permissions and not of a set made up for the tests.
    context.acl = std::make_shared<const acl::Tables>(config::resolved_tables());

    auto state = std::make_shared<plugins::MediaSessionState>();
    {
      // No app handle in here: the handler must not keep the app alive.
      const auto main_thread = std::this_thread::get_id();
      // The handler is assigned under the state's own mutex, which belongs to the plugin state and
      // is separate from the one guarding the recorded actions.
      std::lock_guard lock(state->mutex);
      // Captures the shared record by value, so it stays valid for as long as the handler exists,
      // independent of the fixture.
      state->handler = [actions = actions_, main_thread](int action) {
        std::lock_guard guard(actions->mutex);
        actions->received.push_back(action);
        // Once false the flag stays false, so a single action on another thread is still visible
        // at the end of the test.
        actions->all_on_main = actions->all_on_main && std::this_thread::get_id() == main_thread;
        actions->changed.notify_all();
      };
    }
    Builder builder;
    // Without a host the plugin is created by the overload that takes the state alone. Tests pass
    // a host to replace the clock or the bus address.
    builder.plugin(host ? plugins::media(state, std::move(host)) : plugins::media(state));
    // Setup only starts the page thread and returns. Running the body here would block, because
    // its calls are answered by a loop that has not started yet.
    builder.setup([&body](const AppHandle& app) -> Result<> {
      std::thread([&body, app] {
        Page page(app);
        body(page);
        // Reached as well when an ASSERT in the body fails, since that returns from the body's
        // lambda only. The loop then ends with code 0 and the failure is reported by the assertion
        // itself.
        app.exit(0);
      }).detach();
      return {};
    });
    auto built = builder.build(std::move(context), std::make_shared<model::ModelBackend>());
    ASSERT_TRUE(built) << built.error();
    // A loop that does not end within 60 seconds fails here; the expected 0 is the code given to
    // app.exit.
    EXPECT_EQ(test::run_within(*built, std::chrono::seconds(60)), 0);
  }

  // The page's form of a track: camelCase keys, and a duration in seconds. The desktop is expected
  // to see 215 as 215,000,000 microseconds.
  const Json kTrack = {{"title", "Night Drive"}, {"artist", "The Lanterns"},
                       {"album", "Coastline"},   {"albumArtist", "The Lanterns"},
                       {"duration", 215},        {"artworkUrl", "https://img.example/c/42.jpg"},
                       {"artworkData", ""}};
  // Whole numbers are used on purpose-neutral terms: the JSON library compares 0 with 0.0 and 1
  // with 1.0 as equal, so these match answers given as doubles.
  const Json kPlaying = {
      {"status", "playing"}, {"position", 0}, {"shuffle", false}, {"repeatMode", "none"}, {"playbackRate", 1}};

  test::TempHome home_;
  // GoogleTest builds a new fixture for each test, so the record starts empty every time.
  std::shared_ptr<Actions> actions_ = std::make_shared<Actions>();
};

// ---------------------------------------------------------------- the player as the desktop sees it

TEST_F(MediaPlugin, TheDesktopSeesThePlayerThePageDescribes) {
  run([&](Page& page) {
    BusClient bus;
    // Building the app with the plugin does not publish anything yet; the name appears only once
    // the page has asked for a session.
    EXPECT_FALSE(bus.has_owner(std::string(kMprisBusName)));
    EXPECT_EQ(page.media("is_enabled"), Json(false));
    EXPECT_EQ(page.media("initialize_session", {{"request", {{"appId", "melvra"}, {"appName", "Melvra"}}}}),
              Json(nullptr));
    EXPECT_EQ(page.media("is_enabled"), Json(true));
    ASSERT_TRUE(bus.has_owner(std::string(kMprisBusName)));

    EXPECT_EQ(bus.get(kRoot, "Identity"), Json("Melvra"));
    EXPECT_EQ(bus.get(kRoot, "DesktopEntry"), Json("test.melvra.app")) << "the app's identifier";
    EXPECT_EQ(bus.get(kRoot, "CanRaise"), Json(true));
    for (const char* property : {"CanQuit", "HasTrackList"}) {
      EXPECT_EQ(bus.get(kRoot, property), Json(false)) << property;
    }
    EXPECT_EQ(bus.get(kRoot, "SupportedUriSchemes"), Json::array());
    EXPECT_EQ(bus.get(kRoot, "SupportedMimeTypes"), Json::array());
    for (const char* property : {"CanPlay", "CanPause", "CanGoNext", "CanGoPrevious", "CanControl"}) {
      EXPECT_EQ(bus.get(kPlayer, property), Json(true)) << property;
    }
    EXPECT_EQ(bus.get(kPlayer, "CanSeek"), Json(false));
    EXPECT_EQ(bus.get(kPlayer, "PlaybackStatus"), Json("Stopped"));
    EXPECT_EQ(bus.get(kPlayer, "Metadata"), Json::object()) << "no track yet";

    // A track change, as the player announces it.
    EXPECT_EQ(page.media("set_metadata", {{"metadata", kTrack}}), Json(nullptr));
    EXPECT_EQ(page.media("set_playback_info", {{"info", kPlaying}}), Json(nullptr));
    // The first track gets number 1, and 215 seconds become 215 × 1,000,000 = 215,000,000
    // microseconds. Artist and album artist are single strings on the page's side but lists here,
    // and artworkData has no counterpart.
    EXPECT_EQ(bus.get(kPlayer, "Metadata"), Json({{"mpris:trackid", "/org/melvra/track/1"},
                                                  {"xesam:title", "Night Drive"},
                                                  {"xesam:artist", {"The Lanterns"}},
                                                  {"xesam:album", "Coastline"},
                                                  {"xesam:albumArtist", {"The Lanterns"}},
                                                  {"mpris:length", 215'000'000},
                                                  {"mpris:artUrl", "https://img.example/c/42.jpg"}}));
    // The comparison above cannot tell an object path from a string, so the wire types are checked
    // separately: o is an object path, x a 64-bit integer, as a list of strings.
    EXPECT_EQ(bus.metadata_type("mpris:trackid"), "o");
    EXPECT_EQ(bus.metadata_type("mpris:length"), "x");
    EXPECT_EQ(bus.metadata_type("xesam:artist"), "as");
    EXPECT_EQ(bus.get(kPlayer, "PlaybackStatus"), Json("Playing"));
    EXPECT_EQ(bus.get(kPlayer, "Rate"), Json(1.0));
    EXPECT_EQ(bus.get(kPlayer, "Shuffle"), Json(false));

    // The same track again is a new track for the desktop.
    EXPECT_EQ(page.media("set_metadata", {{"metadata", kTrack}}), Json(nullptr));
    const auto again = bus.get(kPlayer, "Metadata");
    ASSERT_TRUE(again);
    // The number goes up with each set_metadata even when the content is identical, so this second
    // call gives 2 and the next track below gives 3.
    EXPECT_EQ(again->value("mpris:trackid", ""), "/org/melvra/track/2");

    // Repeat modes and the rest of the playback state.
    const std::pair<const char*, const char*> modes[] = {{"all", "Playlist"}, {"one", "Track"}, {"none", "None"}};
    // The order matters little to the mapping, but the last round leaves the player paused,
    // shuffled and at rate 1.5, which the checks after the loop rely on.
    for (const auto& [mode, loop] : modes) {
      EXPECT_EQ(page.media(
                    "set_playback_info",
                    {{"info", {{"status", "paused"}, {"repeatMode", mode}, {"shuffle", true}, {"playbackRate", 1.5}}}}),
                Json(nullptr));
      EXPECT_EQ(bus.get(kPlayer, "LoopStatus"), Json(loop)) << mode;
    }
    EXPECT_EQ(bus.get(kPlayer, "PlaybackStatus"), Json("Paused"));
    EXPECT_EQ(bus.get(kPlayer, "Shuffle"), Json(true));
    EXPECT_EQ(bus.get(kPlayer, "Rate"), Json(1.5));
    // The upper limit follows the page's rate, so the advertised maximum is not below the current
    // 1.5.
    EXPECT_EQ(bus.get(kPlayer, "MaximumRate"), Json(1.5));

    // Artist and album may be empty: those entries are left out.
    EXPECT_EQ(page.media("set_metadata", {{"metadata", {{"title", "Demo"}, {"artist", ""}}}}), Json(nullptr));
    // Keys the page left out, such as duration and artworkUrl, produce no entry either; what
    // remains is the title and the track id.
    EXPECT_EQ(bus.get(kPlayer, "Metadata"), Json({{"mpris:trackid", "/org/melvra/track/3"}, {"xesam:title", "Demo"}}));

    EXPECT_EQ(page.media("clear_metadata"), Json(nullptr));
    EXPECT_EQ(bus.get(kPlayer, "Metadata"), Json::object());
    EXPECT_EQ(page.media("get_metadata"), Json(nullptr));

    // A second start in the same life changes nothing.
    EXPECT_EQ(page.media("initialize_session", {{"request", {{"appId", "melvra"}, {"appName", "Melvra"}}}}),
              Json(nullptr));
    // Paused is left from the loop above. A session started afresh would say Stopped, as it did at
    // the beginning.
    EXPECT_EQ(bus.get(kPlayer, "PlaybackStatus"), Json("Paused"));
  });
  // The name goes with the app (checked again by the next test's set-up).
  BusClient bus;
  EXPECT_TRUE(bus.wait_for([&] { return !bus.has_owner(std::string(kMprisBusName)); }));
}

TEST_F(MediaPlugin, PositionIsInMicrosecondsAndRunsOnlyWhilePlaying) {
  // The session's time, moved by hand.
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{} +
                                                         std::chrono::hours(1)};
  // Load and store are two separate steps, which is enough because the body's thread is the only
  // writer. The atomic is for the host, which reads the time through the clock callback.
  const auto advance = [&](std::chrono::milliseconds by) { now = now.load() + by; };
  run(
      [&](Page& page) {
        BusClient bus;
        ASSERT_EQ(page.media("initialize_session", {{"request", {{"appId", "melvra"}, {"appName", "Melvra"}}}}),
                  Json(nullptr));
        ASSERT_EQ(page.media("set_metadata", {{"metadata", kTrack}}), Json(nullptr));
        Json paused = kPlaying;
        paused["status"] = "paused";
        paused["position"] = 42;
        ASSERT_EQ(page.media("set_playback_info", {{"info", paused}}), Json(nullptr));
        // 42 seconds are read back as 42 × 1,000,000 microseconds. A position that comes with the
        // playback info is announced by Seeked just like one from set_position.
        EXPECT_EQ(bus.get(kPlayer, "Position"), Json(42'000'000));
        EXPECT_TRUE(bus.wait_for_signal("Seeked", [](const Json& body) { return body == Json::array({42'000'000}); }));

        ASSERT_EQ(page.media("set_position", {{"position", 100.5}}), Json(nullptr));
        // The earlier Seeked at 42 seconds is still in the client's list, so the matcher asks for
        // the exact new value: 100.5 seconds is 100,500,000.
        EXPECT_TRUE(bus.wait_for_signal("Seeked", [](const Json& body) { return body == Json::array({100'500'000}); }));
        EXPECT_EQ(bus.get(kPlayer, "Position"), Json(100'500'000));
        advance(std::chrono::milliseconds(30));
        EXPECT_EQ(bus.get(kPlayer, "Position"), Json(100'500'000)) << "paused: the position stands";

        ASSERT_EQ(page.media("set_playback_status", {{"status", "playing"}}), Json(nullptr));
        // From here the clock stands still between the advances, so the difference between the two
        // readings is exact: 30 ms at rate 1 is 30,000 microseconds.
        const auto first = bus.get(kPlayer, "Position");
        advance(std::chrono::milliseconds(30));
        const auto later = bus.get(kPlayer, "Position");
        ASSERT_TRUE(first && later);
        EXPECT_GE(first->get<std::int64_t>(), 100'500'000);
        EXPECT_GT(later->get<std::int64_t>(), first->get<std::int64_t>()) << "playing: the position runs on";
        EXPECT_EQ(later->get<std::int64_t>(), first->get<std::int64_t>() + 30'000) << "at the page's rate of 1";

        // Never past the end of the track.
        ASSERT_EQ(page.media("set_position", {{"position", 215}}), Json(nullptr));
        // The position already equals the track's 215 seconds and the player is still playing, so
        // without the limit this step would give 215,030,000.
        advance(std::chrono::milliseconds(30));
        EXPECT_EQ(bus.get(kPlayer, "Position"), Json(215'000'000));
      },
      platform::mpris_host({.clock = [&] { return now.load(); }}));
}

TEST_F(MediaPlugin, EveryChangeIsSignalled) {
  run([&](Page& page) {
    BusClient bus;
    ASSERT_EQ(page.media("initialize_session"), Json(nullptr)) << "the request may be left out";
    ASSERT_EQ(page.media("set_playback_status", {{"status", "playing"}}), Json(nullptr));
    // PropertiesChanged carries (interface, {property: value}, invalidated).
    const auto changed = [](const std::string& property, Json value) {
      // Builds a matcher for one property: for PlaybackStatus the pointer is /1/PlaybackStatus,
      // which finds Playing in [player interface, {"PlaybackStatus": "Playing"}, []]. Signals
      // without that property give null and do not match.
      return [pointer = Json::json_pointer("/1/" + property), value](const Json& body) {
        return pick(body, "/0"_json_pointer) == kPlayer && pick(body, pointer) == value;
      };
    };
    EXPECT_TRUE(bus.wait_for_signal("PropertiesChanged", changed("PlaybackStatus", "Playing")));
    ASSERT_EQ(page.media("set_metadata", {{"metadata", {{"title", "Echoes"}}}}), Json(nullptr));
    EXPECT_TRUE(bus.wait_for_signal("PropertiesChanged", [](const Json& body) {
      return pick(body, "/1/Metadata/xesam:title"_json_pointer) == "Echoes";
    }));
    // One call changes two properties. The waits below hold whether these arrive in one signal or
    // in two, and in either order, because each searches the whole list.
    ASSERT_EQ(page.media("set_playback_info", {{"info", {{"repeatMode", "all"}, {"shuffle", true}}}}), Json(nullptr));
    EXPECT_TRUE(bus.wait_for_signal("PropertiesChanged", changed("LoopStatus", "Playlist")));
    EXPECT_TRUE(bus.wait_for_signal("PropertiesChanged", changed("Shuffle", true)));
    ASSERT_EQ(page.media("clear_metadata"), Json(nullptr));
    EXPECT_TRUE(bus.wait_for_signal("PropertiesChanged", changed("Metadata", Json::object())));
  });
}

// ---------------------------------------------------------------- the system's buttons

TEST_F(MediaPlugin, PlayerMethodsReachTheHandlerOnTheMainThread) {
  run([&](Page& page) {
    BusClient bus;
    ASSERT_EQ(page.media("initialize_session", {{"request", {{"appId", "melvra"}, {"appName", "Melvra"}}}}),
              Json(nullptr));
    EXPECT_EQ(bus.player_call("PlayPause"), Json::array());
    EXPECT_EQ(bus.player_call("Next"), Json::array());
    // PlayPause arrives as 2 and Next as 4. The calls are made one after the other and each waits
    // for its reply, so the order of the actions can be checked too.
    EXPECT_THAT(actions_->wait_for(2), ElementsAre(2, 4));
    for (const char* method : {"Play", "Pause", "Stop", "Previous"}) {
      EXPECT_EQ(bus.player_call(method), Json::array()) << method;
    }
    // The list is cumulative: the first two entries are followed by Play as 0, Pause as 1, Stop as
    // 3 and Previous as 5.
    EXPECT_THAT(actions_->wait_for(6), ElementsAre(2, 4, 0, 1, 3, 5));

    // Raising asks for the player's window.
    EXPECT_EQ(bus.call(std::string(kMprisBusName), "/org/mpris/MediaPlayer2", kRoot, "Raise"), Json::array());
    EXPECT_THAT(actions_->wait_for(7), ElementsAre(2, 4, 0, 1, 3, 5, platform::kMediaRaiseAction));

    // Seeking is declared impossible and does nothing; opening addresses and
    // writing the page's settings are refused.
    EXPECT_EQ(bus.player_call("Seek", g_variant_new("(x)", std::int64_t{5'000'000})), Json::array());
    // The error text from GDBus contains the D-Bus error name, so looking for NotSupported checks
    // the kind of error without fixing the wording.
    EXPECT_THAT(bus.player_call("OpenUri", g_variant_new("(s)", "file:///etc/passwd")).error(),
                HasSubstr("NotSupported"));
    const auto set = bus.call(std::string(kMprisBusName), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                              "Set", g_variant_new("(ssv)", kPlayer, "LoopStatus", g_variant_new_string("Track")));
    EXPECT_FALSE(set);
    // No playback info was sent in this test, so None is the initial value and shows that the
    // refused write left no trace.
    EXPECT_EQ(bus.get(kPlayer, "LoopStatus"), Json("None"));
    // The handler runs on the main thread: once a page's invoke made after
    // the calls has been answered there, any action they caused has arrived.
    EXPECT_EQ(page.media("is_enabled"), Json(true));
    // Seven actions are already there, so this returns at once; an eighth one caused by Seek,
    // OpenUri or Set would make the size 8.
    EXPECT_EQ(actions_->wait_for(7).size(), 7u) << "no further actions";
  });
  // The flag is read after the app has ended, so it covers the actions of the whole run.
  std::lock_guard lock(actions_->mutex);
  EXPECT_TRUE(actions_->all_on_main);
}

// ---------------------------------------------------------------- the page's side

TEST_F(MediaPlugin, OnlyTheMainWindowPublishesAndUnknownCommandsAreRefused) {
  run([&](Page& page) {
    // Each label is a declared window of the app, so the refusal comes from the permissions and
    // not from an unknown window.
    for (const char* window : {"miniplayer", "overlay", "auth"}) {
      EXPECT_EQ(page.media("set_metadata", {{"metadata", kTrack}}, window),
                fails("Command plugin:media|set_metadata not allowed by ACL"))
          << window;
    }
    // Asked from the main window, which may read. Null means that no track is held.
    EXPECT_EQ(page.media("get_metadata"), Json(nullptr)) << "the refused calls changed nothing";
    // Held by the page's binding, but neither in the catalogue nor granted.
    EXPECT_EQ(page.media("next"), fails("Command plugin:media|next not allowed by ACL"));
    EXPECT_EQ(page.media("previous"), fails("Command plugin:media|previous not allowed by ACL"));
  });
}

TEST_F(MediaPlugin, GettersAnswerWhatWasLastSet) {
  run([&](Page& page) {
    // No session is started in this test: the getters answer from the plugin's state, which
    // setters change without a bus name being owned.
    EXPECT_EQ(page.media("get_metadata"), Json(nullptr));
    EXPECT_EQ(page.media("get_playback_status"), Json("stopped"));
    EXPECT_EQ(page.media("get_position"), Json(0.0));
    EXPECT_EQ(page.media("get_playback_info"), Json({{"status", "stopped"},
                                                     {"position", 0.0},
                                                     {"shuffle", false},
                                                     {"repeatMode", "none"},
                                                     {"playbackRate", 1.0}}));

    // What the pages send on a track change, with their fallbacks.
    EXPECT_EQ(page.media("set_metadata", {{"metadata", kTrack}}), Json(nullptr));
    // The track comes back in the page's own form, with seconds and plain strings, not in the
    // converted form the desktop sees.
    EXPECT_EQ(page.media("get_metadata"), Json(kTrack));
    EXPECT_EQ(page.media("set_playback_info", {{"info", kPlaying}}), Json(nullptr));
    EXPECT_EQ(page.media("get_playback_info"), Json(kPlaying));

    EXPECT_EQ(page.media("set_playback_status", {{"status", "paused"}}), Json(nullptr));
    EXPECT_EQ(page.media("set_position", {{"position", 12.25}}), Json(nullptr));
    EXPECT_EQ(page.media("get_playback_status"), Json("paused"));
    EXPECT_EQ(page.media("get_position"), Json(12.25));
    // Keys left out of the info keep their values; unknown keys are ignored.
    EXPECT_EQ(page.media("set_playback_info", {{"info", {{"shuffle", true}, {"volume", 3}}}}), Json(nullptr));
    // Only shuffle was given, so the status and position from the two single setters and the rate
    // from the earlier info remain; volume does not appear.
    EXPECT_EQ(page.media("get_playback_info"), Json({{"status", "paused"},
                                                     {"position", 12.25},
                                                     {"shuffle", true},
                                                     {"repeatMode", "none"},
                                                     {"playbackRate", 1}}));
    // Metadata keys left out are empty: a new track forgets the old one.
    EXPECT_EQ(page.media("set_metadata", {{"metadata", {{"title", "Solo"}}}}), Json(nullptr));
    // Unlike playback info, metadata is replaced as a whole. The missing duration is null rather
    // than 0, so an unknown length stays distinct from a length of zero.
    EXPECT_EQ(page.media("get_metadata"), Json({{"title", "Solo"},
                                                {"artist", ""},
                                                {"album", ""},
                                                {"albumArtist", ""},
                                                {"duration", nullptr},
                                                {"artworkUrl", ""},
                                                {"artworkData", ""}}));
  });
}

TEST_F(MediaPlugin, WrongArgumentsAreRefusedAndChangeNothing) {
  // The error is matched as a substring, so an entry can give the full message or just the part
  // that matters.
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // The cases cover missing arguments, wrong types, unknown variants and numbers out of range. The
  // limits differ: duration and position accept 0, while playbackRate must be above it.
  const std::vector<Case> cases = {
      {"initialize_session",
       {{"request", "melvra"}},
       "invalid args `request` for command `initialize_session`: invalid type: string \"melvra\", expected struct "
       "SessionRequest"},
      {"set_metadata", Json::object(), "missing"},
      {"set_metadata",
       {{"metadata", {{"title", 5}}}},
       "invalid args `metadata` for command `set_metadata`: invalid type: integer `5`, expected a string"},
      {"set_metadata", {{"metadata", {{"duration", "3:35"}}}}, "invalid type: string \"3:35\""},
      {"set_metadata", {{"metadata", {{"duration", -1}}}}, "duration must be a number of seconds, 0 or more"},
      {"set_playback_info",
       {{"info", {{"status", "loud"}}}},
       "unknown variant `loud`, expected one of `playing`, `paused`, `stopped`"},
      {"set_playback_info", {{"info", {{"repeatMode", "shuffle"}}}}, "unknown variant `shuffle`"},
      {"set_playback_info", {{"info", {{"shuffle", "yes"}}}}, "expected a boolean"},
      {"set_playback_info", {{"info", {{"position", -0.5}}}}, "position must be a number of seconds, 0 or more"},
      {"set_playback_info", {{"info", {{"playbackRate", 0}}}}, "playbackRate must be a number above 0"},
      {"set_playback_status", Json::object(), "missing"},
      {"set_playback_status", {{"status", true}}, "invalid args `status` for command `set_playback_status`"},
      {"set_position", {{"position", "10"}}, "invalid args `position` for command `set_position`"},
      {"set_position", {{"position", -3}}, "position must be a number of seconds, 0 or more"},
  };
  run([&](Page& page) {
    for (const auto& each : cases) {
      const auto answer = page.media(each.command, each.args);
      // Printing the arguments identifies the entry in a failure. An accepted call ends the loop
      // here, since there would be no error text to compare.
      ASSERT_FALSE(answer) << each.command << " " << each.args.dump();
      EXPECT_THAT(answer.error(), HasSubstr(each.error)) << each.command << " " << each.args.dump();
    }
    // The state is checked once after the loop, so a change left behind by one of the refused
    // calls shows up as a difference from the initial values.
    EXPECT_EQ(page.media("get_metadata"), Json(nullptr));
    EXPECT_EQ(page.media("get_playback_info"), Json({{"status", "stopped"},
                                                     {"position", 0.0},
                                                     {"shuffle", false},
                                                     {"repeatMode", "none"},
                                                     {"playbackRate", 1.0}}));
  });
}

// ---------------------------------------------------------------- the bus's own troubles

TEST_F(MediaPlugin, ATakenNameGivesTheInstanceName) {
  // Lives on the test's own thread and outlasts run(), so the name is taken before the app starts
  // and stays taken until the test ends.
  BusClient other;
  ASSERT_EQ(other.request_name(std::string(kMprisBusName)), Json::array({1})) << "the other player owns the name";
  run([&](Page& page) {
    BusClient bus;
    ASSERT_EQ(page.media("initialize_session"), Json(nullptr));
    // The fallback name ends in the process id, for example .instance4321 for process 4321. The
    // app runs inside the test process, so getpid() here gives the same number.
    const auto instance = fmt::format("{}.instance{}", kMprisBusName, ::getpid());
    EXPECT_TRUE(bus.has_owner(instance));
    EXPECT_EQ(bus.get(kRoot, "Identity", instance), Json("Melvra"));
    EXPECT_EQ(page.media("is_enabled"), Json(true));
  });
}

TEST_F(MediaPlugin, WithoutABusThePageIsAnsweredAndTheCommandsStillWork) {
  // Has to exist before the app starts, so that the warning from the session's start is captured.
  test::LogCapture log("warn");
  // A path inside the test's temporary home at which no socket is created, so connecting fails
  // without touching the shared bus.
  const auto missing = home_.path() / "no-such-bus";
  run(
      [&](Page& page) {
        EXPECT_EQ(page.media("initialize_session", {{"request", {{"appId", "melvra"}, {"appName", "Melvra"}}}}),
                  Json(nullptr))
            << "a desktop without a session bus is not the page's error";
        // This is how the page can tell that nothing was published, as initialize_session itself
        // answers without an error.
        EXPECT_EQ(page.media("is_enabled"), Json(false));
        EXPECT_EQ(page.media("set_metadata", {{"metadata", kTrack}}), Json(nullptr));
        EXPECT_EQ(page.media("set_playback_status", {{"status", "playing"}}), Json(nullptr));
        EXPECT_EQ(page.media("get_metadata"), Json(kTrack));
        EXPECT_EQ(page.media("get_playback_status"), Json("playing"));
      },
      platform::mpris_host({.bus_address = "unix:path=" + missing.string()}));
  std::vector<std::string> warnings;
  // Lines from other log targets are left out, so unrelated warnings do not affect the count.
  for (const auto& line : log.lines("melvra_lib::framework::media")) {
    if (line.level == log::Level::warn) warnings.push_back(line.text);
  }
  // One warning for the failed start is expected, and none for the commands that follow it. The
  // count is asserted before the element is read.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0],
              ::testing::StartsWith("[sys] / the system media session is not available: no session bus: "));
}

}  // namespace
}  // namespace melvra::fw
