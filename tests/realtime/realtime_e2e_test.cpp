// The realtime session end to end: the real program through the headless
// driver, against a scripted gRPC server on 127.0.0.1 over TLS with the
// run-time test CA, reached through the test hooks (test domains, extra
// root, connect-to). The page hands over a channel, reads server messages as
// raw bytes on it and sends its own as raw invoke bodies.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include "api/realtime/codec.h"
#include "config/identity.h"
#include "core/codec.h"
#include "realtime.pb.h"
#include "support/drive.h"
#include "support/grpc_server.h"
#include "support/test_pki.h"

namespace melvra::realtime {
namespace {

using namespace std::chrono_literals;
using test::Drive;
using test::Json;

// Passed with the start action and carried back on the driver's lines, which is how a test finds
// the server's messages. The stop actions pass 8 instead.
constexpr std::uint64_t kChannel = 7;

// A gate the test opens for the server's script.
class Gate {
 public:
  // The flag is set under the mutex and stays set, so a script that reaches wait after the gate
  // was opened passes at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Gives up after 20 seconds and returns as if opened, so a test that fails before it opens the
  // gate does not leave the server's script blocked for good.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The realtime service of both test domains: one TLS server, its CA in a
// file for MELVRA_TEST_EXTRA_ROOTS.
class RealtimeService {
 public:
  // mkdtemp replaces the X's in place, so it needs a writable string, and folder_ is taken from it
  // only afterwards. The unnamed ofstream closes at the end of its statement, which puts the whole
  // certificate on disk before a test can start the program.
  RealtimeService() {
    std::string pattern = (std::filesystem::temp_directory_path() / "melvra-realtime-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    std::ofstream(folder_ / "ca.pem") << ca_.cert_pem();
  }
  ~RealtimeService() { std::filesystem::remove_all(folder_); }

  test::GrpcTestServer& server() { return server_; }

  // Both test domains lead to the one local server. Only the connection is redirected: the program
  // still asks for the domain's own name, which the server's certificate has to carry.
  std::map<std::string, std::optional<std::string>> env() const {
    const std::string port = std::to_string(server_.port());
    return {{"MELVRA_TEST_PRIMARY_DOMAIN", "melvra.test"},
            {"MELVRA_TEST_FALLBACK_DOMAIN", "melvra-fallback.test"},
            {"MELVRA_TEST_EXTRA_ROOTS", (folder_ / "ca.pem").string()},
            {"MELVRA_TEST_CONNECT_TO",
             "grpc.melvra.test:443:127.0.0.1:" + port + ",grpc.melvra-fallback.test:443:127.0.0.1:" + port},
            {"MELVRA_LOG", "melvra_lib::api::realtime=info"}};
  }

 private:
  // Must stay above server_: members are initialised in the order of declaration, and the server's
  // certificate is issued by this CA.
  test::TestCa ca_;
  std::filesystem::path folder_;
  test::GrpcTestServer server_{{.tls = ca_.issue({"grpc.melvra.test", "grpc.melvra-fallback.test"})}};
};

Json start_args(const std::string& token) {
  return {{"action", {{"action", "start"}, {"token", token}}}, {"onEvent", {{"channel", kChannel}}}};
}

std::vector<std::uint8_t> bytes_of(const google::protobuf::Message& message) { return encode(message); }

// Tests compare the whole line, so the null payload and the target are checked along with the
// name.
Json event_line(const std::string& name) { return {{"event", name}, {"payload", nullptr}, {"to", "*"}}; }

// Follows one session through its states: offline before the start, messages in both directions
// while the stream is open, offline again after the server refuses the token.
TEST(RealtimeEndToEnd, MessagesBothWaysUntilTheTokenIsRefused) {
  Gate refuse;
  RealtimeService service;
  ServerEvent ready;
  ready.set_sequence(1);
  ready.mutable_ready()->set_session_id("s-1");
  // The script holds the call open after its first message. Without the gate the refusal could end
  // the session before the test has sent anything back.
  service.server().set_script([&](test::GrpcCall& call) {
    call.open();
    call.send(bytes_of(ready));
    refuse.wait();
    call.finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "expired"));
  });
  ClientEvent watch;
  watch.mutable_watch_room()->set_room_id("room-1");

  Drive drive({.env = service.env()});
  drive.wait_ready();
  // The message itself is valid, so the error can only come from the missing session.
  EXPECT_EQ(drive.invoke("realtime_send", Json::object(), {.raw = bytes_of(watch)})["err"], "offline");
  EXPECT_EQ(drive.invoke("realtime", {{"action", {{"action", "pause"}}}, {"onEvent", {{"channel", kChannel}}}})["err"],
            "invalid args `action` for command `realtime`: unknown variant `pause`, expected `start` or `stop`");
  ASSERT_EQ(test::outcome(drive.invoke("realtime", start_args("tok-e2e"))), (Json{{"ok", nullptr}}));

  // Lines without a channel yield 0 here, which is not kChannel, so they are skipped.
  const Json message = drive.read_until([](const Json& line) { return line.value("channel", 0) == kChannel; }, 20s);
  EXPECT_EQ(message, (Json{{"channel", kChannel}, {"bytes", core::base64_encode(bytes_of(ready))}}));
  ASSERT_TRUE(service.server().wait_for_calls(1, 10s));
  const auto call = service.server().call(0);
  // The authority shows that the primary domain was used and not the fallback, though both reach
  // the same server.
  EXPECT_EQ(call->authority(), "grpc.melvra.test");
  EXPECT_EQ(call->header("authorization"), "Bearer tok-e2e");
  EXPECT_EQ(call->header("x-client-type"), "desktop");
  EXPECT_EQ(call->header("x-app-version"), config::kVersionText);

  EXPECT_EQ(test::outcome(drive.invoke("realtime_send", Json::object(), {.raw = bytes_of(watch)})),
            (Json{{"ok", nullptr}}));
  const auto received = call->receive(10s);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, bytes_of(watch));
  EXPECT_EQ(drive.invoke("realtime_send", {{"bytes", Json::array({1, 2})}})["err"], "realtime_send expects raw bytes");
  // A single byte cannot be a whole field, since a key needs a value after it. The expected text
  // comes from the codec itself: the program must hand its error on unchanged. The stream is still
  // open here, so "offline" is not the reason.
  EXPECT_EQ(drive.invoke("realtime_send", Json::object(), {.raw = std::vector<std::uint8_t>{0x0A}})["err"],
            decode_client_event(std::vector<std::uint8_t>{0x0A}).error());

  refuse.open();
  EXPECT_EQ(drive.read_until([](const Json& line) { return line.contains("event"); }, 20s),
            event_line("realtime_unauthorized"));
  EXPECT_EQ(drive.invoke("realtime_send", Json::object(), {.raw = bytes_of(watch)})["err"], "offline");
  // Stop succeeds even though the refusal has already ended the session.
  EXPECT_EQ(test::outcome(drive.invoke("realtime", {{"action", {{"action", "stop"}}}, {"onEvent", {{"channel", 8}}}})),
            (Json{{"ok", nullptr}}));
  drive.close_input();
  EXPECT_EQ(drive.wait_exit(), 0);
  // The token must not reach the log. This is checked after the exit, when the program can write
  // no more.
  EXPECT_EQ(drive.stderr_text().find("tok-e2e"), std::string::npos) << drive.stderr_text();
  // A refused token is reported as realtime_unauthorized alone, without a second event for the
  // closed stream.
  for (const auto& line : drive.events()) EXPECT_NE(line["event"], "realtime_closed");
}

TEST(RealtimeEndToEnd, AStreamThatEndsIsReportedAndStopEndsTheSession) {
  Gate end;
  RealtimeService service;
  std::atomic<int> calls{0};
  // The first call ends with OK once the gate opens. A later one would be held until it is
  // cancelled, so a reconnect could not produce another closed event by itself.
  service.server().set_script([&](test::GrpcCall& call) {
    call.open();
    if (calls++ == 0) {
      end.wait();
      return call.finish(grpc::Status::OK);
    }
    call.wait_cancelled(20s);
  });
  Drive drive({.env = service.env()});
  drive.wait_ready();
  ASSERT_EQ(test::outcome(drive.invoke("realtime", start_args("tok-e2e"))), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(service.server().wait_for_calls(1, 10s));
  end.open();
  // Even a stream that the server ends with status OK counts as closed for the page.
  EXPECT_EQ(drive.read_until([](const Json& line) { return line.contains("event"); }, 20s),
            event_line("realtime_closed"));

  // Stopped while waiting to reconnect: the session is gone.
  ASSERT_EQ(test::outcome(drive.invoke("realtime", {{"action", {{"action", "stop"}}}, {"onEvent", {{"channel", 8}}}})),
            (Json{{"ok", nullptr}}));
  // The stop is answered once the session is gone: the next invoke finds none.
  EXPECT_EQ(drive.invoke("realtime_send", Json::object(), {.raw = std::vector<std::uint8_t>{}})["err"], "offline");
  drive.close_input();
  EXPECT_EQ(drive.wait_exit(), 0);
  // Counted after the exit, so no further call can come: the stop took effect before the program
  // connected again.
  EXPECT_EQ(service.server().call_count(), 1U);
  // These lines are logged at info level, which env() switches on through MELVRA_LOG.
  EXPECT_NE(drive.stderr_text().find("[grpc] / realtime stream ended"), std::string::npos) << drive.stderr_text();
  EXPECT_NE(drive.stderr_text().find("[grpc] / realtime stopped"), std::string::npos) << drive.stderr_text();
}

}  // namespace
}  // namespace melvra::realtime
