// Discord rich presence against a fake Discord: a Unix socket in a temporary
// runtime folder that speaks the frame protocol, answers the handshake with
// READY, records every frame and can hang up.
#include "integrations/discord.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/context.h"
#include "core/clock.h"
#include "core/log.h"
#include "framework/model/model_backend.h"
#include "support/answer.h"
#include "support/model_app.h"
#include "support/fake_discord.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace melvra::integrations {
namespace {

using fw::Json;
using test::Answer;
using test::fails;
using namespace std::chrono_literals;

// The handshake's length byte in HandshakeAndActivityFramesOnTheWire counts these ten digits, so
// an id of another length changes that number too.
constexpr const char* kAppId = "1234567890";

// The runtime folder is set before main, while the process has one thread.
const std::string& runtime_dir() {
  // The lambda runs once, on the first call, and later calls return the same path, so the fakes
  // and the code under test agree on one folder.
  static const std::string dir = [] {
    char pattern[] = "/tmp/melvra-discord-XXXXXX";
    // mkdtemp writes the folder's name over the six X's, which is why the pattern is a writable
    // array. It returns null on failure, and /tmp then takes the folder's place.
    const char* made = ::mkdtemp(pattern);
    std::string path = made != nullptr ? made : "/tmp";
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    ::setenv("TMPDIR", path.c_str(), 1);
    ::unsetenv("TMP");
    ::unsetenv("TEMP");
    // With TMPDIR equal to the runtime folder and TMP and TEMP gone, the machine's own settings
    // add no folder to the search; the count of 40 candidates below rests on this.
    return path;
  }();
  return dir;
}
// The initialiser is here for the call it makes, and the value is never read. Without it the
// environment would change at the first use of the folder, perhaps after a test had already
// searched for sockets.
[[maybe_unused]] const bool kEnvironmentReady = !runtime_dir().empty();

// The fake Discord of tests/support, in this process's runtime folder.
class FakeDiscord : public test::FakeDiscord {
 public:
  // `index` is the number at the end of the socket's name and so decides how early the search
  // meets this fake. `folder` is a folder below the runtime folder, and empty means the runtime
  // folder itself.
  explicit FakeDiscord(int index = 0, Greeting greeting = Greeting::ready, const std::string& folder = "")
      : test::FakeDiscord(runtime_dir(), index, greeting, folder) {}
};
using Frame = test::DiscordFrame;
using test::le32;

using test::LogCapture;

// ---- pieces without a connection -------------------------------------------

TEST(DiscordFrames, HeaderIsLittleEndianOpAndLength) {
  // The length counts the payload without the header: {"a":1} has 7 bytes, and close is op 2.
  const std::string frame = encode_discord_frame(DiscordOp::close, "{\"a\":1}");
  // The size of 15 (8 header bytes and 7 of payload) must be given, because a string built from
  // the literal alone would end at its first zero byte.
  EXPECT_EQ(frame, std::string("\x02\x00\x00\x00\x07\x00\x00\x00{\"a\":1}", 15));
  // A length above 255 shows the byte order: 0x1234 goes out as 34 12 00 00.
  const std::string big = encode_discord_frame(DiscordOp::frame, std::string(0x1234, 'x'));
  EXPECT_EQ(big.substr(0, 8), std::string("\x01\x00\x00\x00\x34\x12\x00\x00", 8));
}

TEST(DiscordFrames, SocketsAreSearchedPerFolderThenIndex) {
  const auto candidates = discord_socket_candidates();
  // The runtime folder (also TMPDIR), the sandboxed clients' folders under
  // it, and /tmp.
  ASSERT_EQ(candidates.size(), 40u);
  // Folder f and index i stand at position 10 * f + i, so four folders of ten sockets make the 40,
  // and position 20 is index 0 of the third folder.
  EXPECT_EQ(candidates[0], runtime_dir() + "/discord-ipc-0");
  EXPECT_EQ(candidates[9], runtime_dir() + "/discord-ipc-9");
  EXPECT_EQ(candidates[10], runtime_dir() + "/app/com.discordapp.Discord/discord-ipc-0");
  EXPECT_EQ(candidates[20], runtime_dir() + "/snap.discord/discord-ipc-0");
  EXPECT_EQ(candidates[30], "/tmp/discord-ipc-0");
}

TEST(DiscordActivityShape, DefaultsAndTimestamps) {
  struct Case {
    DiscordActivity given;
    Json shown;
  };
  // An unset field leaves no key behind, except the large image, which falls back to "melvra" and
  // so keeps "assets" present. "timestamps" appears once either time is set: a start of 100 alone
  // gives {"start": 100} and no "end".
  const std::vector<Case> cases = {
      {{}, Json{{"assets", {{"large_image", "melvra"}}}}},
      {{.details = "Song", .state = "Artist", .large_image = "https://c/x.jpg", .large_text = "Album",
        .small_image = "pause"},
       Json{{"details", "Song"},
            {"state", "Artist"},
            {"assets", {{"large_image", "https://c/x.jpg"}, {"large_text", "Album"}, {"small_image", "pause"}}}}},
      {{.start_time = 100}, Json{{"assets", {{"large_image", "melvra"}}}, {"timestamps", {{"start", 100}}}}},
      {{.end_time = 200}, Json{{"assets", {{"large_image", "melvra"}}}, {"timestamps", {{"end", 200}}}}},
      {{.start_time = 100, .end_time = 200},
       Json{{"assets", {{"large_image", "melvra"}}}, {"timestamps", {{"start", 100}, {"end", 200}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(discord_activity_json(c.given), c.shown) << c.shown.dump();
}

TEST(DiscordAppId, NativeTextIsCopiedLossilyAndReleased) {
  // Being static, the counter can be used by the lambda without a capture, so the lambda still
  // converts to a plain function pointer.
  static int released = 0;
  auto release = [](char* text) {
    ++released;
    std::free(text);
  };
  // Null stands for no text: the result is empty and the release function is not called.
  EXPECT_EQ(take_native_text(nullptr, release), "");
  EXPECT_EQ(released, 0);
  EXPECT_EQ(take_native_text(::strdup("42"), release), "42");
  // The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, whose three bytes are EF BF
  // BD; the valid "4" before it stays.
  EXPECT_EQ(take_native_text(::strdup("4\xff"), release), "4\xEF\xBF\xBD");
  // One release for each of the two non-null texts, counted after their contents were copied out.
  EXPECT_EQ(released, 2);
}

// ---- the command against the fake ------------------------------------------

class DiscordCommand : public ::testing::Test {
 protected:
  void SetUp() override { presence_->set_enabled(true); }

  // A presence switched on, as the app gets it; none of an earlier one's
  // connection or probe time.
  static std::shared_ptr<DiscordPresence> fresh_presence(std::function<std::string()> app_id = [] {
    return std::string(kAppId);
  }) {
    // A null `app_id` arrives here as an empty function, which is how
    // RefusedOrMissingIdDoesNotConnect sets up a presence without an id.
    auto presence = std::make_shared<DiscordPresence>(std::move(app_id));
    presence->set_enabled(true);
    return presence;
  }

  // Runs `body` with an app on the model back end, from a thread of its own;
  // the app holds `presence_`.
  void with_app(const std::function<void(const fw::AppHandle&)>& body) {
    fw::Builder builder;
    // `presence_` is read when with_app is called, so a test that needs another presence must
    // replace it before that.
    builder.manage(presence_);
    // The result is compared because a body that never ran would otherwise leave the test with no
    // failed expectation.
    EXPECT_EQ(test::run_model_app(builder, config::generated_context(), std::make_shared<fw::model::ModelBackend>(),
                                  body),
              test::kBodyDone);
  }

  static Answer call(const fw::AppHandle& app, Json args) {
    fw::Invoke invoke;
    invoke.command = "discord";
    invoke.body = std::move(args);
    // Blocks until the command has finished, so the calls in a body run one after the other and
    // the server's counts can be compared between them.
    auto reply = app.runtime().block_on(discord_command(app, std::move(invoke)));
    // A refused command becomes a failed Answer with its error text. A successful reply must hold
    // JSON, or std::get throws.
    if (!reply) return fails(reply.error());
    return std::get<Json>(*reply);
  }
  // The outer key names the command's argument and the inner one picks the variant: {"action":
  // "init"} is sent as {"action": {"action": "init"}}.
  static Answer act(const fw::AppHandle& app, Json action) { return call(app, Json{{"action", std::move(action)}}); }

  // GoogleTest builds a new fixture for each test, so no connection or probe time passes from one
  // test to the next.
  std::shared_ptr<DiscordPresence> presence_ = fresh_presence();
};

TEST_F(DiscordCommand, HandshakeAndActivityFramesOnTheWire) {
  FakeDiscord server;
  with_app([&](const fw::AppHandle& app) {
    EXPECT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", true}}));
    // One handshake from the probe, one from the kept connection.
    EXPECT_EQ(server.handshakes(), 2);
    const std::string handshake = "{\"client_id\":\"1234567890\",\"v\":1}";
    // Op 0, then the length 0x20: the handshake text has 32 bytes. The size of 8 keeps the zero
    // bytes of the header in the string.
    EXPECT_EQ(server.frames().at(0).raw,
              std::string("\x00\x00\x00\x00\x20\x00\x00\x00", 8) + handshake);

    EXPECT_EQ(act(app, {{"action", "update_status"}, {"details", "Song"}, {"start_time", 1700000000}}),
              Answer(Json{{"success", true}}));
    const auto sent = server.activity_frames();
    ASSERT_EQ(sent.size(), 1u);
    // The length field starts at byte 4 and leaves out the 8 bytes of header, hence the
    // subtraction.
    EXPECT_EQ(le32(sent[0].raw, 4), sent[0].raw.size() - 8);
    const Json& payload = sent[0].payload;
    EXPECT_EQ(payload["args"]["pid"], static_cast<std::int64_t>(::getpid()));
    EXPECT_EQ(payload["args"]["activity"],
              (Json{{"details", "Song"}, {"assets", {{"large_image", "melvra"}}}, {"timestamps", {{"start", 1700000000}}}}));
    EXPECT_TRUE(payload["nonce"].is_string() && !payload["nonce"].get<std::string>().empty());

    EXPECT_EQ(act(app, {{"action", "clear_status"}}), Answer(Json{{"success", true}}));
    const auto cleared = server.activity_frames();
    ASSERT_EQ(cleared.size(), 2u);
    // Clearing sends one more activity frame whose arguments lack the "activity" key; the
    // connection stays up.
    EXPECT_FALSE(cleared[1].payload["args"].contains("activity"));
    // Each of the two frames carries a nonce of its own, so a repeated one would fail here.
    EXPECT_NE(cleared[1].payload["nonce"], payload["nonce"]);
  });
}

TEST_F(DiscordCommand, SettingOffNeverContactsDiscord) {
  FakeDiscord server;
  presence_->set_enabled(false);
  with_app([&](const fw::AppHandle& app) {
    EXPECT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", false}}));
    // With the setting off an update still answers success, so the caller cannot tell from the
    // reply that nothing was sent.
    EXPECT_EQ(act(app, {{"action", "update_status"}, {"details", "x"}}), Answer(Json{{"success", true}}));
    // "toggle" cannot overrule the setting: asked to enable, it answers false.
    EXPECT_EQ(act(app, {{"action", "toggle"}, {"enable", true}}), Answer(Json{{"enabled", false}}));
    EXPECT_EQ(act(app, {{"action", "is_enabled"}}), Answer(Json{{"enabled", false}}));
  });
  // Checked after the app has ended, so a frame sent while it shuts down would be caught as well.
  EXPECT_TRUE(server.frames().empty());
}

TEST_F(DiscordCommand, ProbesAtMostOnceInTenSecondsWhileDiscordIsAway) {
  // Time moves only through advance(), which lets the test stand exactly on either side of the
  // ten-second limit.
  core::clock::TestClock clock;
  with_app([&](const fw::AppHandle& app) {
    // No server exists yet, so this probe fails and opens the window at time 0.
    EXPECT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", false}}));
    FakeDiscord server;
    // Inside the window: answered as not running, without a connection.
    EXPECT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", false}}));
    EXPECT_EQ(act(app, {{"action", "update_status"}}), Answer(Json{{"success", true}}));
    // Now at 9.999 s, still inside the window; the next step of 1 ms reaches 10.000 s, where a
    // probe is allowed again.
    clock.advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
    EXPECT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", false}}));
    // The server has been listening through all three calls, so zero handshakes shows that they
    // were answered without trying a socket.
    EXPECT_EQ(server.handshakes(), 0);
    // Once the window has passed a probe goes out again.
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", true}}));
    EXPECT_EQ(act(app, {{"action", "is_enabled"}}), Answer(Json{{"enabled", true}}));
  });
}

TEST_F(DiscordCommand, StatusAfterInitNeedsNoProbe) {
  core::clock::TestClock clock;
  FakeDiscord server;
  with_app([&](const fw::AppHandle& app) {
    // Asking for the status probes Discord but keeps no connection, hence running without a
    // client.
    EXPECT_EQ(act(app, {{"action", "get_status"}}),
              Answer(Json{{"status", "Discord RPC Status: enabled=false, has_client=false, discord_running=true"}}));
    // The status question has used up this window's probe. Without these ten seconds "init" would
    // take Discord to be away, although it is running.
    clock.advance(std::chrono::seconds(10));
    ASSERT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", true}}));
    const int before = server.handshakes();
    EXPECT_EQ(act(app, {{"action", "get_status"}}),
              Answer(Json{{"status", "Discord RPC Status: enabled=true, has_client=true, discord_running=true"}}));
    // A stored client counts as proof that Discord runs, so the second question adds no handshake.
    EXPECT_EQ(server.handshakes(), before);
  });
}

TEST_F(DiscordCommand, FailedSendReconnectsAndSendsOnceMore) {
  FakeDiscord server;
  // Must exist before "init", whose two log lines are looked for at the end.
  LogCapture logs;
  with_app([&](const fw::AppHandle& app) {
    ASSERT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", true}}));
    server.drop_next_activity();
    EXPECT_EQ(act(app, {{"action", "update_status"}, {"state", "again"}}), Answer(Json{{"success", true}}));
    // Probe, kept connection and reconnection make three; the reconnection is not preceded by
    // another probe.
    EXPECT_EQ(server.handshakes(), 3);
    const auto sent = server.activity_frames();
    // The server records the dropped frame too, so the failed send and its repeat both show up.
    ASSERT_EQ(sent.size(), 2u);
    // Only the activity is compared, since the nonces of two frames may differ.
    EXPECT_EQ(sent[0].payload["args"]["activity"], sent[1].payload["args"]["activity"]);
    EXPECT_EQ(act(app, {{"action", "is_enabled"}}), Answer(Json{{"enabled", true}}));
  });
  const std::string target = "melvra_lib::integrations::discord";
  int failures = 0;
  for (const auto& line : logs.lines()) {
    if (line.target != target) continue;
    // What the user listens to never reaches the log.
    EXPECT_EQ(line.text.find("again"), std::string::npos) << line.text;
    if (line.text.starts_with("[srv] / failed to set activity: ")) {
      EXPECT_EQ(line.level, log::Level::error);
      ++failures;
    } else {
      EXPECT_EQ(line.level, log::Level::info) << line.text;
    }
  }
  // The lost send is reported once, as an error, even though the call as a whole succeeded.
  EXPECT_EQ(failures, 1);
  const auto lines = logs.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [&](const auto& line) {
    return line.target == target && line.text == "[srv] / init, app_id_override=None";
  }));
  EXPECT_TRUE(std::ranges::any_of(lines, [&](const auto& line) {
    return line.target == target && line.text == "[srv] / manual discord RPC initialization";
  }));
}

TEST_F(DiscordCommand, ServerGoneBetweenCallsIsReconnected) {
  auto server = std::make_unique<FakeDiscord>();
  with_app([&](const fw::AppHandle& app) {
    ASSERT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", true}}));
    // The presence still holds its client for the closed socket and finds out at the next send.
    server.reset();  // Discord quits...
    server = std::make_unique<FakeDiscord>(3);  // ...and comes back on another socket
    EXPECT_EQ(act(app, {{"action", "update_status"}, {"details", "back"}}), Answer(Json{{"success", true}}));
    // The new fake counts from zero: its single handshake is the reconnection, made without a
    // probe and without a new "init".
    EXPECT_EQ(server->handshakes(), 1);
    const auto sent = server->activity_frames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["args"]["activity"]["details"], "back");
  });
}

TEST_F(DiscordCommand, SettingOffClearsAndCloses) {
  FakeDiscord server;
  with_app([&](const fw::AppHandle& app) {
    ASSERT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", true}}));
    ASSERT_EQ(act(app, {{"action", "update_status"}, {"details", "x"}}), Answer(Json{{"success", true}}));
    presence_->set_enabled(false);
    // Read without waiting: the clearing frame has to be with the server by the time set_enabled
    // returns.
    const auto sent = server.activity_frames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].payload["args"].contains("activity"));
    // The server may notice a hang-up a little later, so this waits. Both connections, the probe's
    // and the kept one, must have closed.
    EXPECT_TRUE(server.wait_for([&] { return server.closed() == server.handshakes(); }));
    EXPECT_EQ(act(app, {{"action", "is_enabled"}}), Answer(Json{{"enabled", false}}));
    EXPECT_EQ(act(app, {{"action", "update_status"}, {"details", "y"}}), Answer(Json{{"success", true}}));
    // Still two frames: the update with "y" answered success but sent nothing.
    EXPECT_EQ(server.activity_frames().size(), 2u);
  });
}

TEST_F(DiscordCommand, ToggleOffKeepsTheSetting) {
  core::clock::TestClock clock;
  FakeDiscord server;
  with_app([&](const fw::AppHandle& app) {
    ASSERT_EQ(act(app, {{"action", "toggle"}, {"enable", true}}), Answer(Json{{"enabled", true}}));
    EXPECT_EQ(act(app, {{"action", "toggle"}, {"enable", false}}), Answer(Json{{"enabled", false}}));
    // Toggling off drops the client and leaves the setting on, so "is_enabled" below answers false
    // for want of a connection, not because of the setting.
    EXPECT_TRUE(presence_->enabled());
    EXPECT_EQ(act(app, {{"action", "is_enabled"}}), Answer(Json{{"enabled", false}}));
    // With no client stored the probe window applies again: inside it Discord
    // counts as away, after it "init" connects again.
    EXPECT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", false}}));
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", true}}));
  });
}

// The presence is the app's: once its app has ended and nothing else holds
// it, its connection to Discord closes, and the next app's presence starts
// with none.
TEST_F(DiscordCommand, TheConnectionEndsWithThePresenceThatHeldIt) {
  FakeDiscord server;
  with_app([&](const fw::AppHandle& app) {
    ASSERT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", true}}));
  });
  // A weak pointer observes the old presence without keeping it alive.
  const std::weak_ptr<DiscordPresence> ended = presence_;
  // Drops the fixture's own hold on the old presence. The app has ended, so a presence that lives
  // on must be held by something else.
  presence_ = fresh_presence();
  EXPECT_TRUE(ended.expired()) << "the ended app still holds its presence";
  EXPECT_TRUE(server.wait_for([&] { return server.closed() == server.handshakes(); }));
  with_app([&](const fw::AppHandle& app) {
    EXPECT_EQ(act(app, {{"action", "is_enabled"}}), Answer(Json{{"enabled", false}}));
  });
}

TEST_F(DiscordCommand, RefusedOrMissingIdDoesNotConnect) {
  {
    // The block ends this fake before the next one takes the same socket name, index 0.
    FakeDiscord server(0, FakeDiscord::Greeting::refuse);
    with_app([&](const fw::AppHandle& app) {
      EXPECT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", false}}));
      // The refused probe is the one contact; no connection attempt follows it.
      EXPECT_EQ(server.handshakes(), 1);
    });
  }
  presence_ = fresh_presence(nullptr);
  FakeDiscord server;
  with_app([&](const fw::AppHandle& app) {
    EXPECT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", false}}));
    // This server would have answered READY, so zero handshakes shows that a missing id stops the
    // attempt before any socket is opened.
    EXPECT_EQ(server.handshakes(), 0);
  });
}

// A socket that refuses the handshake does not end the search: the client in
// a sandbox folder further down the list is found and kept.
TEST_F(DiscordCommand, ARefusingSocketIsPassedForTheNextOne) {
  FakeDiscord stale(0, FakeDiscord::Greeting::refuse);
  for (const char* folder : {"app/com.discordapp.Discord", "snap.discord"}) {
    // A new presence for each round, so that the first round's client and probe window do not
    // answer for the second.
    presence_ = fresh_presence();
    // Index 3 puts this fake at position 13 of the search in the first round and 23 in the second,
    // both behind the refusing one at position 0.
    FakeDiscord sandboxed(3, FakeDiscord::Greeting::ready, folder);
    with_app([&](const fw::AppHandle& app) {
      EXPECT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", true}})) << folder;
      EXPECT_EQ(act(app, {{"action", "update_status"}, {"details", "Song"}}), Answer(Json{{"success", true}}));
      EXPECT_EQ(sandboxed.activity_frames().size(), 1u) << folder;
    });
  }
  // Two rounds with two searches each: the refusing socket comes first every time and is asked
  // again, not remembered.
  EXPECT_EQ(stale.handshakes(), 4) << "probe and connection, for each client";
}

// Another user's Discord socket is never talked to, not even one whose file
// was handed to this user afterwards (the listener is what counts): the
// activity goes only to this user's Discord further down the list.
TEST_F(DiscordCommand, AnotherUsersSocketIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The runtime folder becomes a shared one, as /tmp is.
  ASSERT_EQ(::chmod(runtime_dir().c_str(), 01777), 0);
  const std::string foreign_path = runtime_dir() + "/discord-ipc-0";
  for (const bool handed_over : {false, true}) {
    SCOPED_TRACE(handed_over ? "socket file handed to this user" : "socket file of the other user");
    presence_ = fresh_presence();
    // The listener's user is that of its process, so the other user's fake must be a separate
    // program. setpriv switches user and group and drops the extra groups before starting it.
    test::ChildProcess foreign("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", FAKE_DISCORD_PROGRAM,
                                                    runtime_dir(), "0"});
    // A SIGTERM that came before the handler was set would kill the program, and its exit status
    // below would not be 0.
    ASSERT_TRUE(foreign.wait_until_catching(SIGTERM));
    struct stat status {};
    ASSERT_EQ(::lstat(foreign_path.c_str(), &status), 0);
    // Confirms the starting point: without a socket of the other user in first place the rest
    // would prove nothing.
    ASSERT_EQ(status.st_uid, 65534u);
    if (handed_over) {
      // This changes the owner of the file but not of the process that listens on it, so a check
      // of the file alone would accept the socket.
      ASSERT_EQ(::chown(foreign_path.c_str(), ::getuid(), ::getgid()), 0);
    }
    // Index 1 comes right after the foreign socket, so the search has to pass that one to arrive
    // here.
    FakeDiscord own(1);
    with_app([&](const fw::AppHandle& app) {
      EXPECT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", true}}));
      EXPECT_EQ(act(app, {{"action", "update_status"}, {"details", "Song Title"}, {"state", "Artist"}}),
                Answer(Json{{"success", true}}));
    });
    EXPECT_EQ(own.activity_frames().size(), 1u);
    foreign.send(SIGTERM);
    // The program has to end before its standard error is read, so that the text searched below is
    // complete.
    ASSERT_EQ(foreign.wait(), 0);
    const std::string heard = foreign.stderr_text();
    EXPECT_EQ(heard.find("op "), std::string::npos) << heard;
    EXPECT_EQ(heard.find("Song Title"), std::string::npos) << heard;
    // Clears the name for the next round, whose fake takes the same path.
    std::filesystem::remove(foreign_path);
  }
  ::chmod(runtime_dir().c_str(), 0700);
}

// A Discord of this user that answers with frames meant for someone else,
// one every 20 ms for 20 s, holds an exchange for its deadline and no more:
// the call ends with the deadline while the server is still sending.
TEST(DiscordDeadline, AnExchangeEndsAtItsDeadlineWhateverTheServerSends) {
  const std::string deadline = "Discord did not answer within 3 s";
  {
    // This fake floods in place of READY, so the deadline is tested on the handshake; the second
    // half tests it on an activity.
    FakeDiscord server(0, FakeDiscord::Greeting::flood);
    DiscordIpcClient client(kAppId);
    const auto connected = client.connect();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), deadline);
    // The flood lasts 20 s and the deadline is 3 s, so the call must return first. A client that
    // restarted its timer at each frame would sit through the flood, and this count would be 1.
    EXPECT_EQ(server.floods_completed(), 0);
  }
  FakeDiscord server;
  DiscordIpcClient client(kAppId);
  // The handshake goes normally here, so the flood that starts next meets a connection already in
  // use.
  ASSERT_TRUE(client.connect());
  server.flood_activities();
  const auto sent = client.set_activity(Json{{"details", "Song"}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), deadline);
  EXPECT_EQ(server.floods_completed(), 0);
}

// Through the command: the update fails at the deadline (logged), its one
// resend too, and switching the setting off does not wait on the server.
TEST_F(DiscordCommand, AHostileDiscordHoldsNeitherUpdatesNorQuitting) {
  FakeDiscord server;
  LogCapture logs;
  with_app([&](const fw::AppHandle& app) {
    ASSERT_EQ(act(app, {{"action", "init"}}), Answer(Json{{"enabled", true}}));
    server.flood_activities();
    // The caller gets success even though the send and its resend both fail; the failure shows in
    // the log alone.
    EXPECT_EQ(act(app, {{"action", "update_status"}, {"details", "Song"}}), Answer(Json{{"success", true}}));
    presence_->set_enabled(false);
    EXPECT_EQ(act(app, {{"action", "is_enabled"}}), Answer(Json{{"enabled", false}}));
  });
  // The flood of 20 s must still be running after the update, its resend and the switch-off, which
  // leaves no room for waiting it out.
  EXPECT_EQ(server.floods_completed(), 0);
  // The whole list is compared, order included: the failed resend and the switch-off add no line
  // of their own.
  EXPECT_EQ(logs.texts("melvra_lib::integrations::discord"),
            (std::vector<std::string>{"[srv] / manual discord RPC initialization", "[srv] / init, app_id_override=None",
                                      "[srv] / failed to set activity: Discord did not answer within 3 s"}));
}

TEST_F(DiscordCommand, MalformedActionsAreArgumentErrors) {
  with_app([&](const fw::AppHandle& app) {
    struct Case {
      Json args;
      std::string error;
    };
    // No fake runs here, since these arguments fail before Discord matters. The first case lacks
    // the argument altogether, and the last gives a bare string where an object with an inner
    // "action" is expected.
    const std::vector<Case> cases = {
        {Json::object(), "missing required key action"},
        {{{"action", {{"action", "dance"}}}}, "unknown variant `dance`"},
        {{{"action", {{"action", "toggle"}}}}, "missing field `enable`"},
        {{{"action", {{"action", "toggle"}, {"enable", "yes"}}}}, "expected a boolean"},
        {{{"action", {{"action", "update_status"}, {"start_time", "now"}}}}, "invalid type: string \"now\""},
        {{{"action", "init"}}, "internally tagged enum DiscordAction"},
    };
    for (const auto& c : cases) {
      // Uses call and not act, because act adds the outer key itself and could not leave it out.
      const Answer answer = call(app, c.args);
      ASSERT_FALSE(answer) << c.args.dump();
      EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
      // rfind with position 0 can match only at the start, so this tests a prefix, while the
      // case's own text may stand anywhere in the message.
      EXPECT_EQ(answer.error().rfind("invalid args `action` for command `discord`: ", 0), 0u) << answer.error();
    }
    // Unknown keys are ignored.
    EXPECT_EQ(call(app, {{"action", {{"action", "is_enabled"}, {"extra", 1}}}, {"other", true}}),
              Answer(Json{{"enabled", false}}));
  });
}

}  // namespace
}  // namespace melvra::integrations
