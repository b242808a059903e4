// The `request` command: its arguments, its reply record, and both paths
// against a real local backend.
#include "api/request_command.h"

#include <gtest/gtest.h>

#include <mutex>

#include "api/fallback.h"
#include "api/routing.h"
#include "api/sse.h"
#include "protocol/local_backend.h"
#include "support/log_capture.h"

namespace melvra::api {
namespace {

using nlohmann::json;
using test::DomainMode;
using test::FakeBackend;
using test::Side;

// A channel of a fake page, keeping what it is sent.
struct PageChannel {
  // Both members are held by shared_ptr so that the callback handed to a channel can keep them
  // alive and write to them, even from a const PageChannel or after it is gone. The mutex lets a
  // message arrive on one thread while the test reads on another.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> texts = std::make_shared<std::vector<std::string>>();

  fw::Channel channel(std::uint64_t id = 1) const {
    return fw::Channel(id, "main", [mutex = mutex, texts = texts](std::uint64_t, fw::ChannelMessage message) -> fw::Result<> {
      std::lock_guard lock(*mutex);
      // Only text messages are expected here; std::get throws on a message of another kind, which
      // fails the test.
      texts->push_back(std::get<std::string>(message));
      return {};
    });
  }
  // Returns a copy made under the lock, so the caller can compare it while messages may still be
  // arriving.
  std::vector<std::string> received() const {
    std::lock_guard lock(*mutex);
    return *texts;
  }
};

// Builds the invocation a page would send. The channel_of given here turns an object like
// {"channel": 7} into a channel with that id, and its error text ends up as the tail of the
// message for `onEvent`. The channels it makes have an empty callback, so they serve for checking
// the id and not for sending.
fw::Invoke invoke_with(json args) {
  fw::Invoke invoke;
  invoke.command = "request";
  invoke.body = std::move(args);
  invoke.channel_of = [](const json& argument) -> fw::Result<fw::Channel> {
    if (!argument.is_object() || !argument.contains("channel")) return std::unexpected(std::string("invalid type: expected a channel"));
    return fw::Channel(argument["channel"].get<std::uint64_t>(), "main", {});
  };
  return invoke;
}

TEST(RequestArgs, OptionsAndChannelWithTheArgumentTexts) {
  const json options = {{"url", "/users/me"}, {"method", "GET"}};
  struct Case {
    const char* name;
    json args;
    std::optional<std::uint64_t> channel;  // the channel read, when it succeeds
    std::optional<std::string> error;
  };
  // A null onEvent counts as no channel, the same as a missing one, while any other value that is
  // not a channel is refused. An error names the argument at fault, followed by the reader's own
  // message.
  const Case cases[] = {
      {"plain", {{"options", options}}, std::nullopt, {}},
      {"null channel", {{"options", options}, {"onEvent", nullptr}}, std::nullopt, {}},
      {"channel", {{"options", options}, {"onEvent", {{"channel", 7}}}}, 7, {}},
      {"no options", {{"onEvent", {{"channel", 7}}}}, {},
       "invalid args `options` for command `request`: command request missing required key options"},
      {"options without url", {{"options", {{"method", "GET"}}}}, {},
       "invalid args `options` for command `request`: missing field `url`"},
      {"options of the wrong type", {{"options", "GET /users/me"}}, {},
       "invalid args `options` for command `request`: invalid type: string \"GET /users/me\", expected struct "
       "ApiRequestOptions"},
      {"onEvent not a channel", {{"options", options}, {"onEvent", 5}}, {},
       "invalid args `onEvent` for command `request`: invalid type: expected a channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = read_request_args(invoke_with(c.args));
    if (c.error) {
      ASSERT_FALSE(args);
      EXPECT_EQ(args.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->options.url, "/users/me");
    // Compares optional ids, so a channel that appears where none was given fails as well as a
    // wrong id.
    EXPECT_EQ(args->on_event ? std::optional(args->on_event->id()) : std::nullopt, c.channel);
  }
  // A raw byte body has no named arguments, so it gives the same error as a JSON body without
  // options. No channel_of is set on this invocation, so the options have to fail before a channel
  // is looked up.
  fw::Invoke raw;
  raw.body = fw::Bytes{1, 2};
  EXPECT_EQ(read_request_args(raw).error(),
            "invalid args `options` for command `request`: command request missing required key options");
}

TEST(RequestReply, RecordsInFieldOrder) {
  const auto as_bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  struct Case {
    const char* name;
    ApiResponse response;
    std::string reply;  // compact, keys in the order written
  };
  // The content type decides between protobuf and the rest; outside protobuf the bytes decide.
  // Text that parses as JSON becomes a value even without a content type, as with "[1, 2]", and
  // anything else becomes a string. The bytes 0x08 0x01 are thus a two-character string when no
  // type is given. An empty body is "" and not null, and content_type is left out when the
  // response had none.
  const Case cases[] = {
      {"protobuf in capitals with a charset",
       {200, "Application/X-Protobuf; charset=binary", {0, 127, 255}},
       R"({"kind":"protobuf","status":200,"bytes":[0,127,255],"content_type":"Application/X-Protobuf; charset=binary"})"},
      {"json object", {201, "application/json", as_bytes(R"({"a":1})")},
       R"({"kind":"json","status":201,"body":{"a":1},"content_type":"application/json"})"},
      {"html is a string", {404, "text/html", as_bytes("<p>no</p>")},
       R"({"kind":"json","status":404,"body":"<p>no</p>","content_type":"text/html"})"},
      {"json without a content type", {500, std::nullopt, as_bytes("[1, 2]")},
       R"({"kind":"json","status":500,"body":[1,2]})"},
      {"empty body", {204, std::nullopt, {}}, R"({"kind":"json","status":204,"body":""})"},
      {"protobuf kind needs the content type", {200, std::nullopt, {0x08, 0x01}},
       "{\"kind\":\"json\",\"status\":200,\"body\":\"\\b\\u0001\"}"},
      {"invalid utf-8 replaced", {200, "text/plain", {'o', 0xFF, 'k'}},
       R"({"kind":"json","status":200,"body":"o\ufffdk","content_type":"text/plain"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(response_reply(c.response).dump(), nlohmann::ordered_json::parse(c.reply).dump());
  }
  // The null body tells the end of a stream apart from an empty plain response, whose body is "".
  EXPECT_EQ(stream_end_reply().dump(), R"({"kind":"json","status":200,"body":null})");
}

// Runs the command against the one local backend that these tests share. A test sets the backend's
// handler or modes first, then makes its call, then looks at the requests the backend recorded.
class RequestCommand : public ::testing::Test {
 protected:
  // The backend outlives a single test, so the reset is what lets the tests below count requests
  // from zero.
  void SetUp() override { local().reset(); }
  static test::LocalBackend& local() { return test::local_backend(); }

  // Takes the same path as a page's call: the options go through the reader, then into request(),
  // which is run to its end. With a channel the streamed path is taken, without one the plain
  // path. The reply is turned into plain json, so comparisons here ignore key order, which
  // RequestReply checks instead.
  static std::expected<json, std::string> call(json options, std::optional<fw::Channel> channel = std::nullopt,
                                               std::shared_ptr<ApiClient> client = nullptr) {
    auto read = read_request_options(options);
    EXPECT_TRUE(read) << read.error();
    if (!client) client = local().client;
    auto reply = local().run(request(*client, std::move(*read), std::move(channel)));
    if (!reply) return std::unexpected(reply.error());
    return json(*reply);
  }
};

TEST_F(RequestCommand, PlainCallsReplyForEveryStatus) {
  // An error status is still a reply on the plain path: the 401 comes back in "status" and not as
  // an error. The streamed path differs, as StreamFailures shows.
  local().backend.set_handler([](const test::BackendRequest& r) {
    if (r.path == "/denied") return test::answer(401, R"({"error":"no"})", "application/json");
    return test::answer(200, R"({"me":1})", "application/json");
  });
  EXPECT_EQ(call({{"url", "/users/me"}, {"method", "get"}}),
            (json{{"kind", "json"}, {"status", 200}, {"body", {{"me", 1}}}, {"content_type", "application/json"}}));
  EXPECT_EQ(call({{"url", "/denied"}, {"method", "GET"}}).value()["status"], 401);
  EXPECT_EQ(call({{"url", "/x"}, {"method", "GE T"}}), std::unexpected(std::string("invalid HTTP method")));
  const auto seen = local().backend.requests();
  // Three calls but two requests: the method "GE T" is refused before anything is sent.
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].signature, test::Signature::valid);
  // The call gave "get"; the method goes out in capitals.
  EXPECT_EQ(seen[0].seen.method, "GET");
}

TEST_F(RequestCommand, StreamRelaysDataLinesInOrder) {
  Routing routing;
  // The platform must be stored before the call, since its token is looked up from the routing and
  // not passed in the options. The oauth value is empty to show that no header is sent for it.
  routing.platforms["vk"] = Platform{.use_proxy = true, .token = "tok", .oauth = ""};
  // A stream delivery is configured so that the empty query checked below means the streamed path
  // left it out, and not that there was none to add.
  routing.proxy = {.url = std::nullopt, .stream_delivery = "storage", .proxy_mode = "internal"};
  store_routing_config(routing);
  // "Привіт" is cut inside its second letter; the events end in LF, CR LF and
  // a mix; the last one never gets its blank line.
  const std::string greeting = "data: Привіт\n\n";
  // "data: " is 6 bytes and "П" takes 2 in UTF-8, so the cut falls at 8 + 1 = 9, after the first
  // of the two bytes of "р". Decoding chunk by chunk would spoil that letter; bytes have to be
  // joined before they are read as text.
  const std::size_t cut = std::string("data: П").size() + 1;
  local().backend.set_handler([greeting, cut](const test::BackendRequest&) {
    // The comment line ": hello" and the "event:" line relay nothing. The value "  two  " is
    // trimmed. "three" and "four" belong to one event yet are sent as two messages, not joined by
    // a newline, and the empty "data:" sends none.
    return FakeBackend::sse({": hello\n\n" + greeting.substr(0, cut), greeting.substr(cut),
                             "event: x\r\ndata:   two  \r\n\r\n", "data: three\ndata: four\r\n\ndata:\n\n",
                             "data: never\n"},
                            std::chrono::milliseconds(5));
  });
  PageChannel page;
  const auto reply = call({{"url", "/track/5/stream"},
                           {"method", "post"},
                           {"body", {{"q", 1}}},
                           {"platform", "vk"},
                           {"headers", {{"Accept", "application/json"}, {"X-Request-Id", "r-1"}, {"X-Extra", "e"}}}},
                          page.channel());
  ASSERT_TRUE(reply) << reply.error();
  // The data reaches the page through the channel alone; the reply just marks the end of the
  // stream.
  EXPECT_EQ(*reply, (json{{"kind", "json"}, {"status", 200}, {"body", nullptr}}));
  EXPECT_EQ(page.received(), (std::vector<std::string>{"Привіт", "two", "three", "four"}));

  const auto seen = local().backend.requests();
  ASSERT_EQ(seen.size(), 1U);
  const auto& request = seen[0].seen;
  EXPECT_EQ(seen[0].signature, test::Signature::valid);
  EXPECT_EQ(seen[0].query, "") << "no delivery parameter on the streamed path";
  EXPECT_EQ(request.body, R"({"q":1})");
  // The caller asked for application/json. Its Accept is replaced rather than sent next to the
  // stream's own, hence the count as well as the value.
  EXPECT_EQ(request.count("accept"), 1U);
  EXPECT_EQ(request.header("accept"), "text/event-stream");
  EXPECT_EQ(request.header("x-platform-token"), "tok");
  EXPECT_EQ(request.count("x-platform-oauth"), 0U) << "an empty value counts as absent";
  EXPECT_EQ(request.header("x-request-id"), "r-1");
  // The caller's id is used as it stands; a second one added by the client would show up in this
  // count.
  EXPECT_EQ(request.count("x-request-id"), 1U);
  EXPECT_EQ(request.header("x-extra"), "e");
  // Content-Type, then Accept, then the platform headers.
  std::vector<std::string> order;
  // Header names may arrive in any case, so they are lowered before comparing. The cast to
  // unsigned char is needed because std::tolower is undefined for negative values. Other headers
  // are skipped, and a repeated one of the three would also fail the comparison.
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "content-type" || lower == "accept" || lower == "x-platform") order.push_back(lower);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"content-type", "accept", "x-platform"}));
}

TEST_F(RequestCommand, StreamSwitchesToTheFallbackDomainOnGatewayErrors) {
  // The primary still answers, but with a gateway error, so its request is recorded before the one
  // to the fallback domain. Both requests are counted below, in that order.
  local().backend.set_mode(Side::primary, DomainMode::unavailable);
  local().backend.set_handler([](const test::BackendRequest&) { return FakeBackend::sse({"data: from fallback\n\n"}); });
  PageChannel page;
  ASSERT_TRUE(call({{"url", "/events"}, {"method", "GET"}}, page.channel()));
  EXPECT_EQ(page.received(), std::vector<std::string>{"from fallback"});
  // The switch is remembered beyond the call that caused it, which is why tests that need the
  // primary tried first begin with a reset.
  EXPECT_TRUE(api_fallback_state().active);
  const auto seen = local().backend.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].side, Side::primary);
  EXPECT_EQ(seen[1].side, Side::fallback);
}

// The streamed path goes over the candidates as the plain one does, but
// writes no line about it: where the plain path logs its fallback lines, the
// streamed one logs nothing at all, at the most verbose level.
TEST_F(RequestCommand, StreamWritesNoFallbackLines) {
  struct Case {
    const char* name;
    DomainMode primary;
    bool primary_not_found;  // the primary answers 404, which is not switched over
  };
  // The first two cases lead to the fallback domain; in the third the primary's 404 is final,
  // though the plain path logs that too.
  const Case cases[] = {
      {"gateway error", DomainMode::unavailable, false},
      {"connection refused", DomainMode::refuse, false},
      {"status not switched over", DomainMode::serve, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before both calls of a case, so that the streamed call meets the same backend as the
    // plain one and not a fallback already switched on by it.
    const auto prepare = [&] {
      local().reset();
      local().backend.set_mode(Side::primary, c.primary);
      local().backend.set_handler([&c](const test::BackendRequest& r) {
        if (c.primary_not_found && r.side == Side::primary) return test::answer(404, "{}", "application/json");
        return FakeBackend::sse({"data: x\n\n"});
      });
    };
    const json options = {{"url", "/events"}, {"method", "GET"}};
    {
      prepare();
      // The plain call is the control: without it, the empty log expected below could also come
      // from a wrong target name or a level that hides the lines. The block ends this capture
      // before the next one starts.
      test::LogCapture log("trace");
      (void)call(options, std::nullopt, local().fresh_client());
      EXPECT_FALSE(log.texts("melvra_lib::api::https").empty()) << "the plain path logs this case";
    }
    prepare();
    // The capture starts after prepare(), so what it holds comes from the streamed call and not
    // from the setup.
    test::LogCapture log("trace");
    PageChannel page;
    (void)call(options, page.channel(), local().fresh_client());
    EXPECT_EQ(log.texts("melvra_lib::api::https"), std::vector<std::string>{});
  }
}

TEST_F(RequestCommand, StreamFailures) {
  struct Case {
    const char* name;
    DomainMode primary;
    DomainMode fallback;
    FakeBackend::Handler handler;
    std::string method;
    std::string error;  // exact, or the beginning when it ends with "..."
  };
  // The reply is captured by value, so the handler does not depend on the temporary it was built
  // from.
  const auto reply_with = [](test::Reply reply) { return [reply](const test::BackendRequest&) { return reply; }; };
  // The reply promises 1000 bytes, sends far fewer and closes the connection, so the client sees a
  // body cut short and not a normal end. Chunked encoding is turned off because a body's length is
  // given either by chunks or by Content-Length.
  auto broken = FakeBackend::sse({"data: one\n\n", "data: tw"});
  broken.chunked = false;
  broken.content_length = 1000;
  broken.close_after = true;
  // On the streamed path an error status becomes an error of the form "HTTP 401" instead of a
  // reply. The oversized event holds kMaxSseEventBytes of data plus the 6 bytes of "data: ", which
  // puts it over the limit before its blank line arrives.
  const Case cases[] = {
      {"status 401", DomainMode::serve, DomainMode::serve, reply_with(test::answer(401, "{}", "application/json")), "GET",
       "HTTP 401"},
      {"invalid method", DomainMode::serve, DomainMode::serve, {}, "GE T", "invalid HTTP method"},
      // The last candidate's gateway error is kept, and is then an error status.
      {"both unavailable", DomainMode::unavailable, DomainMode::unavailable, {}, "GET", "HTTP 503"},
      {"both refused", DomainMode::refuse, DomainMode::refuse, {}, "GET", "error sending request..."},
      {"body cut off", DomainMode::serve, DomainMode::serve, reply_with(broken), "GET",
       "error reading response body..."},
      {"event over 4 MiB", DomainMode::serve, DomainMode::serve,
       reply_with(FakeBackend::sse({"data: " + std::string(kMaxSseEventBytes, 'x'), "\n\n"})), "GET",
       std::string(kSseEventTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local().reset();
    local().backend.set_mode(Side::primary, c.primary);
    local().backend.set_mode(Side::fallback, c.fallback);
    // An empty handler marks the cases where the outcome does not depend on an answer: the method
    // is refused first, or the domain modes settle it.
    if (c.handler) local().backend.set_handler(c.handler);
    PageChannel page;
    const auto reply = call({{"url", "/events"}, {"method", c.method}}, page.channel(), local().fresh_client());
    ASSERT_FALSE(reply);
    // Transport errors go on with details that vary, so the three dots are cut off and the rest is
    // compared as a prefix: "error sending request..." matches any error that begins with "error
    // sending request".
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(reply.error().starts_with(c.error.substr(0, c.error.size() - 3))) << reply.error();
    } else {
      EXPECT_EQ(reply.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace melvra::api
