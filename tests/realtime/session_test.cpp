// The realtime session against a real gRPC server on 127.0.0.1: the slot,
// `realtime_send`, the session task's stream, its pings, its rejections,
// errors and back-off, the domain fallback and TLS. Time goes through a
// clock moved by hand; nothing here waits real seconds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <iostream>
#include <thread>

#include "api/fallback.h"
#include "api/realtime/codec.h"
#include "api/realtime/commands.h"
#include "api/realtime/slot.h"
#include "config/domains.h"
#include "config/identity.h"
#include "realtime/session_support.h"
#include "support/test_pki.h"

namespace melvra::realtime {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::decode_client;
using testing::eventually;
using testing::pong_event;
using testing::ready_event;

// The program reads its domains once: the test domains, set before any test asks.
const bool kDomainsSet = [] {
  ::setenv("MELVRA_TEST_PRIMARY_DOMAIN", "melvra.test", 1);
  ::setenv("MELVRA_TEST_FALLBACK_DOMAIN", "melvra-fallback.test", 1);
  // The value exists only so that the lambda runs while this file's statics are initialised, ahead
  // of the tests; the fallback test asserts it.
  return true;
}();

// These follow from the test domains above with `grpc.` in front. They serve as certificate names,
// connect-to hosts and expected authorities.
constexpr const char* kPrimaryHost = "grpc.melvra.test";
constexpr const char* kFallbackHost = "grpc.melvra-fallback.test";

// Opened once by the test; scripts wait on it.
class Gate {
 public:
  // A gate stays open, so a script that reaches `wait` after the test has opened it passes
  // straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Gives false when the time runs out, so a failed test cannot leave a server script blocked for
  // good.
  bool wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

grpc::Status status(grpc::StatusCode code, const std::string& message = {}) { return grpc::Status(code, message); }

// Runs sessions through the same entry points the page's commands use, against a server that each
// test sets up. The session slot and the fallback state are shared by the whole process, so each
// test starts from a reset fallback state and leaves no task behind.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() { api::reset_api_fallback(); }

  ~SessionTest() override {
    // Every task ends before the runtime and the clock it waits on go away.
    stop_and_settle();
    // The log and events are printed only for a failed test, where they show how far the session
    // got.
    if (HasFailure()) {
      for (const auto& line : log_.lines()) std::cerr << "  log: " << line << '\n';
      for (const auto& event : page_.events()) std::cerr << "  event: " << event << '\n';
    }
    // Whatever happened, no token reached the log.
    for (const auto& line : log_.lines()) {
      // An empty token would be found in any line, so what goes into `tokens_` has to be
      // non-empty.
      for (const auto& token : tokens_) EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
    api::reset_api_fallback();
  }

  // Stops the session and waits until its tasks are gone, so that nothing
  // they report to can go away under them.
  void stop_and_settle() {
    stop_realtime();
    EXPECT_TRUE(eventually([] { return realtime_tasks_alive() == 0; }));
  }
  // The same at the end of a scope: declared after what the session uses.
  struct Settle {
    // Locals are destroyed in reverse order, so a Settle declared after a server and its counters
    // ends the session while these still exist. The fixture's destructor would come too late for
    // that.
    SessionTest* test;
    ~Settle() { test->stop_and_settle(); }
  };

  // The session's pings, back-off and stream age follow the manual clock, but the connect timeout
  // passes in real time: the test with the silent server sees it expire without moving the clock.
  SessionEnvironment environment(std::string endpoint, ChannelSettings settings = {}) {
    SessionEnvironment out;
    out.executor = runtime_->executor();
    out.emit = page_.emitter();
    out.endpoint = std::move(endpoint);
    out.channel = std::move(settings);
    out.connect_timeout = 5s;
    out.clock = clock_;
    return out;
  }

  // "start" as the `realtime` command does it.
  void start(const std::string& token, const std::string& endpoint, std::uint64_t channel = 1,
             ChannelSettings settings = {}) {
    // Remembered for the destructor, which searches the log for each token used. Tests that call
    // run_realtime directly with a token add it themselves.
    tokens_.push_back(token);
    run_realtime(RealtimeArgs{RealtimeStart{token}, page_.channel(channel)},
                 [&] { return environment(endpoint, settings); });
  }

  // Blocks the test thread until the coroutine has finished, so the result is known when the call
  // returns.
  fw::Result<> page_send(fw::InvokeBody body) { return runtime_->block_on(realtime_send(std::move(body))); }
  fw::Result<> page_send(const ClientEvent& event) { return page_send(fw::Bytes(bytes_of(event))); }

  // TLS to the test hosts through the connect-to mapping.
  ChannelSettings tls_settings(std::uint16_t primary_port, std::uint16_t fallback_port, bool trust_test_ca = true) {
    ChannelSettings settings = default_channel_settings();
    settings.connect_to = {{kPrimaryHost, 443, "127.0.0.1", primary_port}, {kFallbackHost, 443, "127.0.0.1", fallback_port}};
    if (trust_test_ca) settings.extra_roots_pem = {ca_.cert_pem()};
    return settings;
  }

  // For example, "INFO" and "realtime stopped" give "INFO [grpc] / realtime stopped", the form in
  // which LogCapture returns a line.
  std::string line(const char* level, const std::string& text) const { return std::string(level) + " [grpc] / " + text; }

  testing::LogCapture log_;
  testing::PageRecorder page_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  test::TestCa ca_;
  std::vector<std::string> tokens_;
  // Last, so that it goes first: no task outlives what it reports to.
  std::unique_ptr<core::Runtime> runtime_ = std::move(*core::Runtime::create({.workers = 3}));
};

TEST_F(SessionTest, OpensWithBearerAndClientMetadataAndForwardsEveryMessageButPong) {
  test::GrpcTestServer server;
  server.set_script([](test::GrpcCall& call) {
    call.open();
    // An undeclared field (99) on the ready message does not reach the page.
    test::Frame ready = bytes_of(ready_event(1, "s1"));
    // The tag for field 99 as a varint is 99 * 8 + 0 = 792, written as 0x98 0x06, followed by the
    // value 1.
    ready.insert(ready.end(), {0x98, 0x06, 0x01});
    call.send(ready);
    call.send(bytes_of(pong_event(5)));
    // An event with a sequence but no payload. It is forwarded as well: a pong is the kind that
    // gets held back, not whatever carries no content.
    ServerEvent bare;
    bare.set_sequence(6);
    call.send(bytes_of(bare));
    call.wait_cancelled(30s);
  });
  EXPECT_FALSE(page_send(ClientEvent()).has_value()) << "offline before any start";

  start("tok-1", "http://" + server.address());
  ASSERT_TRUE(server.wait_for_calls(1, 10s));
  const auto call = server.call(0);
  EXPECT_EQ(call->method(), "/melvra.realtime.Realtime/Session");
  EXPECT_EQ(call->authority(), server.address());
  EXPECT_EQ(call->header("authorization"), "Bearer tok-1");
  EXPECT_EQ(call->header("x-client-type"), "desktop");
  EXPECT_EQ(call->header("x-app-version"), config::kVersionText);

  // The bare event was sent after the pong, so once it has arrived the pong has been dealt with,
  // and the exact comparison below proves that it was left out.
  ASSERT_TRUE(page_.wait_messages(1, 2));
  ServerEvent bare;
  bare.set_sequence(6);
  EXPECT_EQ(page_.messages(1), (std::vector<fw::Bytes>{bytes_of(ready_event(1, "s1")), bytes_of(bare)}));
  EXPECT_EQ(log_.count(line("INFO", "realtime stream opened")), 1U);
  EXPECT_TRUE(page_.events().empty());
  EXPECT_TRUE(realtime_slot_state().has_outbox);
}

TEST_F(SessionTest, PagesMessagesGoOutReencodedAndBadBodiesAreRefused) {
  test::GrpcTestServer server;
  start("tok-1", "http://" + server.address());
  ASSERT_TRUE(server.wait_for_calls(1, 10s));
  // The server can see the call before the session has stored its outbox, and a message sent in
  // between would be refused as offline.
  ASSERT_TRUE(eventually([] { return realtime_slot_state().has_outbox; }));

  ClientEvent presence;
  presence.mutable_watch_room()->set_room_id("room-7");
  test::Frame with_unknown = bytes_of(presence);
  // The tag is 100 * 8 + 0 = 800, which gives the bytes 0xA0 0x06. The server must get the message
  // without these three bytes, which shows that it was decoded and encoded again rather than
  // passed through.
  with_unknown.insert(with_unknown.end(), {0xA0, 0x06, 0x01});  // field 100, undeclared
  ASSERT_TRUE(page_send(fw::Bytes(with_unknown)));
  const auto sent = server.call(0)->receive(10s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, bytes_of(presence));

  // 0x22 announces field 4 with a length, 5 is that length, and only one byte follows.
  const fw::Bytes malformed{0x22, 0x05, 0x0A};  // a nested message longer than the bytes
  const auto refused = page_send(malformed);
  ASSERT_FALSE(refused);
  // The page gets the decoder's own text, so the expected value is taken from the decoder and does
  // not depend on the protobuf library's wording.
  EXPECT_EQ(refused.error(), decode_client_event(malformed).error());
  EXPECT_TRUE(refused.error().starts_with("failed to decode Protobuf message: ")) << refused.error();

  for (const fw::Json& body : {fw::Json::object(), fw::Json::array(), fw::Json("x")}) {
    EXPECT_EQ(page_send(body), fw::Result<>(std::unexpected(std::string("realtime_send expects raw bytes"))));
  }
  // Waits a short real time, since the absence of a message can only be shown by giving it a
  // chance to arrive.
  EXPECT_FALSE(server.call(0)->receive(200ms)) << "a refused message was sent";
}

TEST_F(SessionTest, PingsEveryTwentyFiveSecondsWithTheLastSequenceSeen) {
  Gate pong;
  test::GrpcTestServer server;  // after what its script uses
  server.set_script([&pong](test::GrpcCall& call) {
    call.open();
    pong.wait();
    call.send(bytes_of(ready_event(4, "s")));
    call.send(bytes_of(pong_event(9)));
    call.wait_cancelled(30s);
  });
  start("tok-1", "http://" + server.address());
  ASSERT_TRUE(server.wait_for_calls(1, 10s));
  const auto call = server.call(0);

  // The first tick is consumed when the stream opens: the first ping is 25 s away.
  ASSERT_EQ(clock_->pending(WaitKind::ping), std::optional(25000ms));
  // One millisecond short of the deadline nothing may be sent; the next step of 1 ms lands on it
  // exactly.
  clock_->advance(24999ms);
  EXPECT_FALSE(call->receive(100ms));
  clock_->advance(1ms);
  auto first = call->receive(10s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(decode_client(*first).has_ping());
  // The server has sent nothing yet, so there is no sequence to report and the ping carries 0.
  EXPECT_EQ(decode_client(*first).ping().last_sequence(), 0U);

  pong.open();
  // Only the ready message can be waited for on the page. The pong with sequence 9 comes right
  // behind it and may still be unread when the next ping goes out.
  ASSERT_TRUE(page_.wait_messages(1, 1));
  // The pong leaves no trace but the pings after it: every 25 s a ping goes
  // out with the ready's sequence until the pong is read, then with the pong's.
  std::uint64_t carried = 4;
  // The first ping normally settles it, and the limit of 100 periods keeps the test finite if the
  // pong is never taken into account. A value other than 4 ends the loop, and the check after it
  // accepts only 9.
  for (int period = 0; period < 100 && carried == 4; ++period) {
    ASSERT_EQ(clock_->pending(WaitKind::ping), std::optional(25000ms));
    clock_->advance(25s);
    auto next = call->receive(10s);
    ASSERT_TRUE(next);
    ASSERT_TRUE(decode_client(*next).has_ping());
    carried = decode_client(*next).ping().last_sequence();
  }
  EXPECT_EQ(carried, 9U);
  EXPECT_EQ(page_.messages(1).size(), 1U) << "the pong reached the page";
}

TEST_F(SessionTest, ARefusedTokenEndsTheSessionUntilTheNextStart) {
  struct Case {
    const char* name;
    std::function<void(test::GrpcCall&)> refuse;
  };
  // The token can be refused as the answer to the call itself or after messages have already
  // flowed. Both have to end in the same state.
  const Case cases[] = {
      {"before the stream opens", [](test::GrpcCall& call) { call.finish(status(grpc::StatusCode::UNAUTHENTICATED)); }},
      {"while streaming",
       [](test::GrpcCall& call) {
         call.open();
         call.send(bytes_of(ready_event(1, "s")));
         call.finish(status(grpc::StatusCode::UNAUTHENTICATED, "token revoked"));
       }},
  };
  // A deque keeps references to its elements valid when another is added at the end, so `page` and
  // the pointers held by earlier sessions stay good.
  std::deque<testing::PageRecorder> pages;  // outlive the sessions that report to them
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& page = pages.emplace_back();
    std::atomic<int> calls{0};
    test::GrpcTestServer server;
    const Settle settle{this};
    server.set_script([&](test::GrpcCall& call) {
      // Only the first call is refused; the second, made with the new token, stays open.
      if (calls++ == 0) return c.refuse(call);
      call.open();
      call.wait_cancelled(30s);
    });
    const auto env = [&] {
      auto out = environment("http://" + server.address());
      out.emit = page.emitter();
      return out;
    };
    tokens_.push_back("tok-old");
    run_realtime(RealtimeArgs{RealtimeStart{"tok-old"}, page_.channel(1)}, env);
    ASSERT_TRUE(page.wait_events(1));
    // The event can reach the page before the task has wound up, so the state is polled rather
    // than read once.
    ASSERT_TRUE(eventually([] { return !realtime_slot_state().running; }));
    EXPECT_EQ(page.events(), std::vector<std::string>{"realtime_unauthorized"});
    EXPECT_TRUE(realtime_slot_state().present) << "the record stays until the next start";
    // The record is still there, but it has no outbox, and sending fails just as it does without a
    // session.
    EXPECT_EQ(page_send(ClientEvent()), fw::Result<>(std::unexpected(std::string("offline"))));
    // A retry would show up as a pending back-off sleep. 100 ms of real time is allowed for one to
    // appear.
    EXPECT_FALSE(clock_->pending(WaitKind::backoff, 100ms)) << "a rejected session does not retry";

    tokens_.push_back("tok-new");
    run_realtime(RealtimeArgs{RealtimeStart{"tok-new"}, page_.channel(1)}, env);
    ASSERT_TRUE(server.wait_for_calls(2, 10s));
    EXPECT_EQ(server.call(1)->header("authorization"), "Bearer tok-new");
    // Still one event: the new session has neither failed nor repeated the old one's report.
    EXPECT_EQ(page.events(), std::vector<std::string>{"realtime_unauthorized"});
  }
  EXPECT_EQ(log_.count(line("WARN", "realtime rejected the token")), 2U);
}

TEST_F(SessionTest, EndedAndFailedStreamsReconnectWithGrowingBackoff) {
  std::atomic<int> calls{0};
  test::GrpcTestServer server;  // after what its script uses
  // Four calls take the session through a clean end, an undecodable message, a refusal before
  // opening and finally a stream that stays open.
  server.set_script([&calls](test::GrpcCall& call) {
    switch (calls++) {
      case 0:
        call.open();
        return call.finish(grpc::Status::OK);
      case 1:
        call.open();
        // 0xFF has its continuation bit set with no byte after it, so it is a varint cut short and
        // cannot be decoded.
        call.send({0xFF});  // not a message
        call.wait_cancelled(10s);
        return;
      case 2:
        return call.finish(status(grpc::StatusCode::UNAVAILABLE, "maintenance"));
      default:
        call.open();
        call.wait_cancelled(30s);
    }
  });
  start("tok-1", "http://" + server.address());

  ASSERT_TRUE(page_.wait_events(1));
  EXPECT_TRUE(log_.wait_for(line("INFO", "realtime stream ended")));
  // No stream has failed before, so the cap is 5000 ms and the wait lies in its upper half. The
  // clock is then moved by exactly this wait, which is the least that lets the session try again.
  auto wait = clock_->pending(WaitKind::backoff);
  ASSERT_TRUE(wait);
  EXPECT_GE(*wait, 2500ms);
  EXPECT_LE(*wait, 5000ms);
  EXPECT_EQ(page_send(ClientEvent()), fw::Result<>(std::unexpected(std::string("offline"))))
      << "offline while waiting to reconnect";
  clock_->advance(*wait);

  ASSERT_TRUE(page_.wait_events(2));
  // Takes the expected text from the decoder itself. "(retry 1)" shows that the clean end before
  // it was counted too, although it was logged as an ended stream and not as an error.
  const std::string decode_error = decode_server_event(test::Frame{0xFF}).error();
  EXPECT_TRUE(log_.wait_for(line("ERROR", "realtime stream error: " + decode_error + " (retry 1)")));
  ASSERT_TRUE(server.wait_for_calls(2, 10s));
  // The session has to cancel the call itself, since the server's script is still holding it open.
  EXPECT_TRUE(server.call(1)->wait_cancelled(10s)) << "the malformed frame ended the call";
  wait = clock_->pending(WaitKind::backoff);
  ASSERT_TRUE(wait);
  EXPECT_GE(*wait, 5000ms);
  EXPECT_LE(*wait, 10000ms);
  clock_->advance(*wait);

  ASSERT_TRUE(page_.wait_events(3));
  EXPECT_TRUE(log_.wait_for(line("ERROR", "realtime stream error: UNAVAILABLE: maintenance (retry 2)")));
  wait = clock_->pending(WaitKind::backoff);
  ASSERT_TRUE(wait);
  // Two attempts are behind this one, so the cap has doubled twice, from 5000 to 20000 ms.
  EXPECT_GE(*wait, 10000ms);
  EXPECT_LE(*wait, 20000ms);
  clock_->advance(*wait);

  ASSERT_TRUE(server.wait_for_calls(4, 10s));
  EXPECT_EQ(page_.events(), std::vector<std::string>(3, "realtime_closed"));
  // Three of the four calls opened a stream; the third was refused without opening. The line for
  // the last one may come after the server has seen the call, hence the polling.
  EXPECT_TRUE(eventually([&] { return log_.count(line("INFO", "realtime stream opened")) == 3; }));
}

TEST_F(SessionTest, AnAttemptOfThirtySecondsOrMoreStartsTheBackoffAfresh) {
  std::atomic<int> calls{0};
  Gate end_long;
  Gate end_shorter;
  test::GrpcTestServer server;  // after what its script uses
  server.set_script([&](test::GrpcCall& call) {
    const int index = calls++;
    // Two quick failures raise the counter to 2, so that the later reset makes a visible
    // difference.
    if (index < 2) return call.finish(status(grpc::StatusCode::UNAVAILABLE, "busy"));
    call.open();
    Gate& gate = index == 2 ? end_long : end_shorter;
    // Calls 2 and 3 stay open until the test has moved the clock, because the length of an attempt
    // is measured on that clock.
    if (index <= 3) gate.wait(30s);
    // The ping of the 25th second went out before the stream ends, so that
    // it cannot meet a closed outbox instead.
    call.receive(10s);
    call.finish(status(grpc::StatusCode::UNAVAILABLE, "gone"));
  });
  start("tok-1", "http://" + server.address());

  // Waits for the back-off to be registered, lets it pass and makes sure that the next call has
  // reached the server before the test goes on.
  const auto next_attempt = [&](std::size_t calls_before) {
    const auto wait = clock_->pending(WaitKind::backoff);
    EXPECT_TRUE(wait);
    clock_->advance(wait.value_or(0ms));
    EXPECT_TRUE(server.wait_for_calls(calls_before + 1, 10s));
  };
  ASSERT_TRUE(log_.wait_for(line("ERROR", "realtime stream error: UNAVAILABLE: busy (retry 0)")));
  next_attempt(1);
  ASSERT_TRUE(log_.wait_for(line("ERROR", "realtime stream error: UNAVAILABLE: busy (retry 1)")));
  next_attempt(2);

  // A stream that lived 40 s: its line shows the old counter, the wait starts over.
  // The stream is open once its first ping is due in 25 s.
  const auto pings_due = [&] { return clock_->pending(WaitKind::ping, 0ms) == 25000ms; };
  ASSERT_TRUE(eventually(pings_due));
  // The clock moves before the gate opens, so the stream is 40 s old when its failure arrives. In
  // the other order it could be seen as a short attempt.
  clock_->advance(40s);
  end_long.open();
  // The line is written with the counter as it was, 2, and only the wait that follows starts again
  // from 2500 to 5000 ms.
  ASSERT_TRUE(log_.wait_for(line("ERROR", "realtime stream error: UNAVAILABLE: gone (retry 2)")));
  next_attempt(3);

  // One that failed after 29 s keeps counting.
  ASSERT_TRUE(eventually(pings_due));
  clock_->advance(29s);
  end_shorter.open();
  // The reset put the counter at 0 and the long attempt's own end raised it to 1. At 29 s this
  // attempt is under the limit, so the counter is kept and the next wait comes from the second
  // step, 5000 to 10000 ms.
  ASSERT_TRUE(log_.wait_for(line("ERROR", "realtime stream error: UNAVAILABLE: gone (retry 1)")));
  ASSERT_TRUE(clock_->pending(WaitKind::backoff));

  const auto waits = clock_->backoffs();
  ASSERT_EQ(waits.size(), 4U);
  // One range for each wait, in order: first failure, second failure, afresh after 40 s, second
  // step again after 29 s.
  const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> ranges[] = {
      {2500ms, 5000ms}, {5000ms, 10000ms}, {2500ms, 5000ms}, {5000ms, 10000ms}};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], ranges[i].first) << i;
    EXPECT_LE(waits[i], ranges[i].second) << i;
  }
}

TEST_F(SessionTest, TokensThatCannotBeUsedNeverReachTheServer) {
  test::GrpcTestServer server;
  struct Case {
    const char* name;
    std::string token;
    const char* log;  // the warning, or none
  };
  const std::string expired = "h.eyJleHAiOjEwMH0.s";  // exp 100, long past
  // The first token is sorted out by its expiry time. The other two contain a line break or bytes
  // outside ASCII and so cannot be put into the authorization header.
  const Case cases[] = {
      {"expired", expired, nullptr},
      {"not a header value", "tok\nen", "realtime rejected the token"},
      {"not ASCII", "t\xc3\xb6k", "realtime rejected the token"},
  };
  std::deque<testing::PageRecorder> pages;  // outlive the sessions that report to them
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& page = pages.emplace_back();
    const Settle settle{this};
    tokens_.push_back(c.token);
    run_realtime(RealtimeArgs{RealtimeStart{c.token}, page_.channel(1)}, [&] {
      auto out = environment("http://" + server.address());
      out.emit = page.emitter();
      return out;
    });
    ASSERT_TRUE(page.wait_events(1));
    EXPECT_EQ(page.events(), std::vector<std::string>{"realtime_unauthorized"});
    ASSERT_TRUE(eventually([] { return !realtime_slot_state().running; }));
  }
  // The sessions ended on their own before any call was made, although the server was up and
  // reachable for all three cases.
  EXPECT_EQ(server.call_count(), 0U);
  EXPECT_EQ(log_.count(line("WARN", "realtime rejected the token")), 2U) << "expiry is not logged";
}

TEST_F(SessionTest, AServerEchoingTheTokenDoesNotPutItInTheLog) {
  test::GrpcTestServer server;
  server.set_script([](test::GrpcCall& call) {
    // The status message repeats the whole authorization header, so the token comes back inside
    // text that the session writes to the log.
    call.finish(status(grpc::StatusCode::INTERNAL, "bad credentials: " + call.header("authorization")));
  });
  start("secret-token-42", "http://" + server.address());
  // The token is replaced by `<token>` and the rest of the message is kept. The fixture's
  // destructor also searches the log for the token itself.
  EXPECT_TRUE(log_.wait_for(line("ERROR", "realtime stream error: INTERNAL: bad credentials: Bearer <token> (retry 0)")));
}

TEST_F(SessionTest, StartWhileRunningOnlyReplacesTheTokenAndTheChannel) {
  test::GrpcTestServer server;
  Gate second_message;
  Gate end_stream;
  std::atomic<int> calls{0};
  server.set_script([&](test::GrpcCall& call) {
    call.open();
    // The second call has nothing to send; it just stays open so that its header can be read.
    if (calls++ > 0) return (void)call.wait_cancelled(30s);
    call.send(bytes_of(ready_event(1, "a")));
    // Holds the second message back until the channel has been replaced, so that where it arrives
    // shows which channel is in use.
    second_message.wait();
    call.send(bytes_of(ready_event(2, "b")));
    end_stream.wait();
  });
  start("tok-a", "http://" + server.address(), 1);
  ASSERT_TRUE(page_.wait_messages(1, 1));
  const auto generation = realtime_slot_state().generation;

  // Same endpoint, new token and new channel while the first stream is still open. The unchanged
  // generation and call count below show that no second session was created.
  start("tok-b", "http://" + server.address(), 2);
  second_message.open();
  ASSERT_TRUE(page_.wait_messages(2, 1));
  EXPECT_EQ(page_.messages(1).size(), 1U) << "the replaced channel still got messages";
  EXPECT_EQ(server.call_count(), 1U) << "a second task connected";
  EXPECT_EQ(realtime_slot_state().generation, generation);

  // The open stream kept its token; the next one uses the new token.
  end_stream.open();
  ASSERT_TRUE(page_.wait_events(1));
  // With the stream ended, the same session waits and reconnects, and only then does it read the
  // token again.
  clock_->advance(clock_->pending(WaitKind::backoff).value_or(0ms));
  ASSERT_TRUE(server.wait_for_calls(2, 10s));
  EXPECT_EQ(server.call(0)->header("authorization"), "Bearer tok-a");
  EXPECT_EQ(server.call(1)->header("authorization"), "Bearer tok-b");
}

TEST_F(SessionTest, StopAbortsTheStreamKeepsTheChannelAndGoesOffline) {
  test::GrpcTestServer server;
  start("tok-1", "http://" + server.address(), 4);
  ASSERT_TRUE(server.wait_for_calls(1, 10s));
  ASSERT_TRUE(eventually([] { return realtime_slot_state().has_outbox; }));

  const auto generation = realtime_slot_state().generation;
  // A stop brings a channel as well, because the command requires one, but it is not used: channel
  // 9 gets nothing. The environment is an empty one, as there is no session to build.
  run_realtime(RealtimeArgs{RealtimeStop{}, page_.channel(9)}, [] { return SessionEnvironment(); });
  EXPECT_TRUE(server.call(0)->wait_cancelled(10s));
  EXPECT_FALSE(realtime_slot_state().present);
  EXPECT_EQ(page_send(ClientEvent()), fw::Result<>(std::unexpected(std::string("offline"))));
  // A second stop finds no session. The log count after it must still be 1, from the first.
  stop_realtime();
  EXPECT_EQ(log_.count(line("INFO", "realtime stopped")), 1U) << "a stop without a session logs nothing";
  ASSERT_TRUE(eventually([] { return realtime_tasks_alive() == 0; }));
  EXPECT_TRUE(page_.events().empty()) << "an aborted task reports nothing";
  // Nothing of the stopped session reaches the page any more.
  forward_server_event(generation, fw::Bytes{1});
  // Neither the stopped session's generation nor 0 may match while no session is present, so both
  // messages are dropped.
  forward_server_event(0, fw::Bytes{1});
  EXPECT_TRUE(page_.messages(4).empty());
  EXPECT_TRUE(page_.messages(9).empty());
}

TEST_F(SessionTest, AStoppedSessionCanNeitherTouchTheNextOnesOutboxNorItsChannel) {
  // Nothing listens on this port, so the connections fail quickly and neither session ever sets an
  // outbox of its own. That leaves the slot under the test's control.
  const auto closed = test::closed_port();
  start("tok-1", "http://127.0.0.1:" + std::to_string(closed), 1);
  const auto old_generation = realtime_slot_state().generation;
  ASSERT_TRUE(page_.wait_events(1));  // connection refused: "realtime_closed", waiting to retry
  stop_realtime();
  start("tok-2", "http://127.0.0.1:" + std::to_string(closed), 2);
  const auto new_generation = realtime_slot_state().generation;
  ASSERT_NE(new_generation, old_generation);

  // The calls from here on imitate a task of the stopped session that is still finishing. The slot
  // compares the generation given with the current one and ignores the old.
  set_realtime_outbox(old_generation, std::make_shared<Outbox>());
  EXPECT_FALSE(realtime_slot_state().has_outbox);
  EXPECT_EQ(current_realtime_token(old_generation), std::nullopt);
  EXPECT_EQ(current_realtime_token(new_generation), std::optional<std::string>("tok-2"));
  forward_server_event(old_generation, fw::Bytes{1});
  forward_server_event(new_generation, fw::Bytes{2});
  // Of the two messages only the one with the current generation arrived on the new channel.
  EXPECT_EQ(page_.messages(2), std::vector<fw::Bytes>{fw::Bytes{2}});

  // And the newer session's outbox survives the old one's "none".
  set_realtime_outbox(new_generation, std::make_shared<Outbox>());
  // A finishing task clears its outbox with null. With an old generation this must not take the
  // new session offline.
  set_realtime_outbox(old_generation, nullptr);
  EXPECT_TRUE(realtime_slot_state().has_outbox);
}

TEST_F(SessionTest, ThePrimaryRefusesAndTheFallbackDomainServes) {
  ASSERT_TRUE(kDomainsSet);
  ASSERT_EQ(realtime_endpoint(), "https://grpc.melvra.test");
  // One certificate names both hosts, so the same server could answer for either; which one was
  // used is read from the authority.
  test::GrpcTestServer server({.tls = ca_.issue({kPrimaryHost, kFallbackHost})});
  // The primary host is mapped to a port where nothing listens, the fallback host to the real
  // server.
  start("tok-1", realtime_endpoint(), 1, tls_settings(test::closed_port(), server.port()));

  ASSERT_TRUE(server.wait_for_calls(1, 10s));
  EXPECT_EQ(server.call(0)->authority(), kFallbackHost);
  EXPECT_TRUE(log_.wait_for(line("INFO", "realtime stream opened")));
  const auto lines = log_.lines();
  // Exactly one failed connection, to the primary; its error text depends on the gRPC library, so
  // only the start of the line is compared.
  const auto failed = std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("ERROR [grpc] / realtime connect failed (https://grpc.melvra.test/): "); });
  EXPECT_EQ(failed, 1);
  const auto state = api::api_fallback_state();
  // The switch is remembered in the shared fallback state together with an end time, which is why
  // the fixture resets it around each test.
  EXPECT_TRUE(state.active);
  EXPECT_GT(state.until, 0U);
}

TEST_F(SessionTest, ServerCertificatesAreCheckedAgainstTheRootBundle) {
  test::GrpcTestServer server({.tls = ca_.issue({kPrimaryHost, kFallbackHost})});
  // Both hosts lead to the same running server, so the certificate check is the only thing that
  // can fail.
  start("tok-1", realtime_endpoint(), 1, tls_settings(server.port(), server.port(), /*trust_test_ca=*/false));

  ASSERT_TRUE(page_.wait_events(1));
  EXPECT_EQ(page_.events(), std::vector<std::string>{"realtime_closed"});
  // The handshake fails before any call is made, so the server's scripts never see one.
  EXPECT_EQ(server.call_count(), 0U);
  const auto lines = log_.lines();
  // The primary and the fallback are each tried once, and the attempt as a whole then ends in a
  // single stream error.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("realtime connect failed") != std::string::npos; }), 2);
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("realtime stream error: connection failed") != std::string::npos; }), 1);
}

TEST_F(SessionTest, ATlsSetUpFailureIsNoFaultOfTheDomain) {
  test::GrpcTestServer server({.tls = ca_.issue({kPrimaryHost, kFallbackHost})});
  // The test CA is trusted here and the server is reachable, so the missing roots file is the only
  // cause of failure.
  auto settings = tls_settings(server.port(), server.port());
  settings.extra_roots_files = {"/nonexistent/melvra-roots.pem"};
  start("tok-1", realtime_endpoint(), 1, settings);

  ASSERT_TRUE(page_.wait_events(1));
  EXPECT_TRUE(log_.wait_for(line("ERROR",
                                 "realtime stream error: TLS set-up failed: cannot open the root certificates "
                                 "/nonexistent/melvra-roots.pem (retry 0)")));
  // The failure comes from the local set-up and would be the same for either domain, so no
  // connection failure is logged and the fallback state keeps its default value.
  for (const auto& l : log_.lines()) EXPECT_EQ(l.find("connect failed"), std::string::npos) << l;
  EXPECT_EQ(api::api_fallback_state(), api::FallbackState{});
  EXPECT_EQ(server.call_count(), 0U);
}

TEST_F(SessionTest, AServerThatNeverAnswersTimesOutTheConnection) {
  test::SilentListener silent;
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(silent.port());
  run_realtime(RealtimeArgs{RealtimeStart{"tok-1"}, page_.channel(1)}, [&] {
    auto out = environment(endpoint);
    // Short because this timeout passes in real time.
    out.connect_timeout = 300ms;
    return out;
  });
  ASSERT_TRUE(page_.wait_events(1));
  EXPECT_TRUE(log_.wait_for(line("ERROR", "realtime connect failed (" + endpoint + "/): connection timed out after 300 ms")));
  // The same cause is logged twice: once for the endpoint that was tried and once for the attempt
  // as a whole, with the retry counter.
  EXPECT_TRUE(log_.wait_for(line("ERROR", "realtime stream error: connection timed out after 300 ms (retry 0)")));
}

// The client's socket to `port` on 127.0.0.1, found among this process's descriptors.
std::optional<int> client_socket_to(std::uint16_t port) {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return std::nullopt;
  std::optional<int> found;
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // The entries `.` and `..` become 0 and are skipped together with the standard streams.
    // Descriptors that are no connected sockets, the listening one among them, have no peer and
    // fail getpeername. The server's end of the connection lives in this process too, but its peer
    // is the client's port, so only the client's end matches.
    if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    // gRPC may connect to an IPv4 address through a dual-stack IPv6 socket.
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    if ((peer.ss_family == AF_INET && ntohs(v4->sin_port) == port) ||
        (peer.ss_family == AF_INET6 && ntohs(v6->sin6_port) == port)) {
      found = fd;
    }
  }
  ::closedir(folder);
  return found;
}

TEST_F(SessionTest, TheConnectionUsesTcpKeepAlive) {
  test::GrpcTestServer server;
  start("tok-1", "http://" + server.address());
  ASSERT_TRUE(server.wait_for_calls(1, 10s));
  const auto fd = client_socket_to(server.port());
  ASSERT_TRUE(fd);
  int keepalive = 0;
  int idle = 0;
  socklen_t size = sizeof(int);
  ASSERT_EQ(::getsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size), 0);
  ASSERT_EQ(::getsockopt(*fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size), 0);
  EXPECT_EQ(keepalive, 1);
  // In seconds: the kernel sends its first probe after the connection has been idle for a minute.
  EXPECT_EQ(idle, 60);
}

// The service goes away and comes back on the same port, round after round:
// refusing connections while it is down, resetting a call as soon as it is
// open, or dying with the stream open. The session reconnects after each
// back-off, is offline exactly while it has no stream, and every message the
// page got accepted on an open stream reaches the server in order.
// MELVRA_REALTIME_FAULT_ROUNDS sets the number of rounds (default 100).
TEST_F(SessionTest, SurvivesItsServerDyingAndComingBackManyTimes) {
  const char* rounds_text = std::getenv("MELVRA_REALTIME_FAULT_ROUNDS");
  // Text that is no number gives 0 rounds; the loop is then skipped and the test only checks that
  // the session opens once.
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 100;
  // The order counts, because a round picks its fault as round % 3: round 0 refuses, round 1
  // resets, round 2 only closes the stream.
  enum class Fault { refuse, reset, close_mid_stream };

  std::mutex mutex;
  std::vector<std::string> received;  // by the server, over every round
  bool reset_next = false;
  const auto script = [&](test::GrpcCall& call) {
    {
      std::lock_guard lock(mutex);
      // The flag is taken and cleared in one step under the lock, so exactly one call is reset and
      // the one after it opens normally.
      if (std::exchange(reset_next, false)) return call.finish(status(grpc::StatusCode::UNAVAILABLE, "reset"));
    }
    call.open();
    call.send(bytes_of(ready_event(1, "s")));
    while (auto frame = call.receive(30s)) {
      std::lock_guard lock(mutex);
      received.push_back(decode_client(*frame).watch_room().room_id());
    }
  };
  auto server = std::make_unique<test::GrpcTestServer>();
  server->set_script(script);
  const std::uint16_t port = server->port();
  const auto restart = [&] {
    // The session keeps the endpoint it was started with, so the new server has to take over the
    // old port.
    server = std::make_unique<test::GrpcTestServer>(test::GrpcServerOptions{.port = port});
    server->set_script(script);
  };
  const auto opened = [&] { return log_.count(line("INFO", "realtime stream opened")); };
  const auto online = [] { return realtime_slot_state().has_outbox; };
  // Waits for the session's back-off, checks it against the cap, lets it pass.
  const auto pass_backoff = [&] {
    const auto wait = clock_->pending(WaitKind::backoff);
    if (!wait) return false;
    // The bounds span the whole scale, 2500 to 30000 ms. The clock hardly moves while a stream is
    // open, so no attempt gets long enough to reset the counter, and the waits climb to the
    // highest cap and stay there.
    EXPECT_GE(*wait, realtime_backoff_cap(0) / 2);
    EXPECT_LE(*wait, realtime_backoff_cap(100));
    clock_->advance(*wait);
    return true;
  };

  std::vector<std::string> accepted;
  std::size_t closed_events = 0;
  start("tok-faults", "http://127.0.0.1:" + std::to_string(port));
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Refused and reset attempts never open a stream, so each round adds exactly one opening. The
    // outbox is checked as well, because the message below must not be sent before it is set.
    ASSERT_TRUE(eventually([&] { return opened() == static_cast<std::size_t>(round + 1) && online(); }));
    for (int i = 0; i < 3; ++i) {
      ClientEvent event;
      event.mutable_watch_room()->set_room_id(fmt::format("r{}-{}", round, i));
      ASSERT_EQ(page_send(event), fw::Result<>());
      accepted.push_back(event.watch_room().room_id());
    }
    // Delivered before the fault, so a lost one would show.
    ASSERT_TRUE(eventually([&] {
      // The script appends from the server's side while the test reads, so both take the same
      // lock.
      std::lock_guard lock(mutex);
      return received.size() == accepted.size();
    }));

    const auto fault = static_cast<Fault>(round % 3);
    if (fault == Fault::reset) {
      std::lock_guard lock(mutex);
      // Set before the server goes down. The session cannot call again until the clock is moved,
      // so the flag is certain to meet the first call after the restart.
      reset_next = true;
    }
    server.reset();  // the stream dies with its server
    // The counter tracks the attempts that have ended. A round with a refusal or a reset adds two
    // and a plain close adds one, so three rounds make five events.
    ASSERT_TRUE(page_.wait_events(++closed_events));
    ASSERT_TRUE(eventually([&] { return !online(); }));
    EXPECT_EQ(page_send(ClientEvent()), fw::Result<>(std::unexpected(std::string("offline"))));
    if (fault == Fault::refuse) {
      // An attempt while nothing listens on the port.
      ASSERT_TRUE(pass_backoff());
      ASSERT_TRUE(page_.wait_events(++closed_events));
      EXPECT_FALSE(online());
    }
    // The manual clock stands still here, so the session stays in its back-off until the server is
    // listening again.
    restart();
    if (fault == Fault::reset) {
      // The first call back is reset at once: one more closed stream.
      ASSERT_TRUE(pass_backoff());
      ASSERT_TRUE(page_.wait_events(++closed_events));
      EXPECT_FALSE(online());
    }
    // Starts the attempt that succeeds; its opening is checked at the top of the next round or,
    // for the last one, after the loop.
    ASSERT_TRUE(pass_backoff());
  }
  ASSERT_TRUE(eventually([&] { return opened() == static_cast<std::size_t>(rounds + 1) && online(); }));
  std::lock_guard lock(mutex);
  // Comparing whole lists catches a message that was lost, doubled or out of order across the
  // restarts.
  EXPECT_EQ(received, accepted);
  // The exact length also rules out a closed event that no round accounts for.
  EXPECT_EQ(page_.events(), std::vector<std::string>(closed_events, "realtime_closed"));
}

}  // namespace
}  // namespace melvra::realtime
