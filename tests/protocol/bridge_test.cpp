// The "melvra-request" scheme against a real local backend: who may use it,
// what reaches the backend, and what the page gets back.
#include "protocol/bridge.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>

#include "framework/api/app_core.h"
#include "framework/model/model_backend.h"
#include "protocol/local_backend.h"

namespace melvra::protocol {
namespace {

using nlohmann::json;
using test::DomainMode;
using test::FakeBackend;
using test::Side;

// Drives the bridge from a page's request to the page's response, with a fake backend recording
// what was forwarded in between. Most tests build a request with make_request, run it through
// Bridge::fetch, then compare both the response and the backend's record, so that a refusal is
// also shown to have sent nothing. The BridgeRules tests call the helper functions directly,
// without a backend. The last test starts a whole app on a model engine to check how the calling
// web view is judged. The backend is shared by the tests, so it is reset before use.
fw::Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string text(const fw::Bytes& body) { return {body.begin(), body.end()}; }

// Names are compared letter by letter and the first match wins, so a test must ask for a name just
// as the bridge writes it.
std::optional<std::string> header(const fw::SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The defaults describe the app's own page in the main web view; a test overrides only the part it
// is about.
fw::SchemeRequest make_request(std::string method, fw::Headers headers, std::string_view body = {}) {
  fw::SchemeRequest request;
  request.method = std::move(method);
  request.url = "melvra-request://localhost/request";
  request.headers = std::move(headers);
  request.body = bytes(body);
  request.webview = "main";
  request.origin = fw::Origin::app();
  return request;
}

// Every test here works on the one backend from local_backend(). The reset in SetUp keeps
// handlers, modes and recorded requests of one test out of the next.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { local().reset(); }
  static test::LocalBackend& local() { return test::local_backend(); }

  // The verdict on the web view is passed in as a flag, so these tests need no windows. Without a
  // client of its own, a request goes through the shared one.
  static fw::SchemeResponse fetch(fw::SchemeRequest request, bool from_app_webview = true,
                                  std::shared_ptr<api::ApiClient> client = nullptr) {
    if (!client) client = local().client;
    return local().run(bridge_response(std::move(client), std::move(request), from_app_webview));
  }
};

TEST_F(Bridge, ForeignWebViewsAreRefusedBeforeAnyOtherRule) {
  // From the app's own page these four would end differently: 204 for the preflight, 200 for the
  // second, 403 for the foreign origin and 400 for the missing route. Getting the same refusal for
  // all shows that the web view is checked first.
  const fw::SchemeRequest requests[] = {
      make_request("OPTIONS", {{"Origin", "null"}}),
      make_request("GET", {{"Origin", "melvra-app://localhost"}, {"x-melvra-route", "/users/me"}}),
      make_request("GET", {{"Origin", "https://evil.example"}, {"x-melvra-route", "/users/me"}}),
      make_request("POST", {}, "not json"),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.method);
    const auto response = fetch(request, false);
    EXPECT_EQ(response.status, kForeignWebviewStatus);
    EXPECT_EQ(json::parse(text(response.body)), (json{{"error", kForeignWebview}}));
    // The whole list is compared, so one extra header would fail the test.
    EXPECT_EQ(response.headers, (fw::Headers{{"Content-Type", "application/json"}})) << "no CORS headers";
  }
  EXPECT_TRUE(local().backend.requests().empty());
}

TEST_F(Bridge, PreflightsAnswerTheCorsHeaders) {
  // It carries no x-melvra-route, which would earn any other method a 400, so preflights must be
  // answered before the route is looked at.
  const auto response = fetch(make_request("OPTIONS", {{"Origin", "null"}, {"Access-Control-Request-Method", "POST"}}));
  EXPECT_EQ(response.status, 204);
  EXPECT_TRUE(response.body.empty());
  // Compared as a whole, names, values and order included. The max age is in seconds: 86400 is one
  // day.
  EXPECT_EQ(response.headers,
            (fw::Headers{{"Access-Control-Allow-Origin", "null"},
                         {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
                         {"Access-Control-Allow-Headers",
                          "*, authorization, content-type, accept-language, x-device-id, x-device-name, "
                          "x-client-type, x-app-version, x-melvra-route, x-melvra-kind, x-melvra-platform, "
                          "x-request-id, x-platform, x-client-version"},
                         {"Access-Control-Expose-Headers", "content-type, content-length, x-request-id"},
                         {"Access-Control-Max-Age", "86400"}}));
  EXPECT_TRUE(local().backend.requests().empty());
}

TEST_F(Bridge, OriginsAreComparedExactly) {
  struct Case {
    std::optional<std::string> origin;
    int status;
    std::string allow_origin;
  };
  const Case cases[] = {
      {std::nullopt, 200, "*"},
      {"melvra-app://localhost", 200, "melvra-app://localhost"},
      {"http://melvra-app.localhost", 200, "http://melvra-app.localhost"},
      {"https://melvra-app.localhost", 200, "https://melvra-app.localhost"},
      {"http://melvra-request.localhost", 200, "http://melvra-request.localhost"},
      {"null", 200, "null"},
      {"http://localhost:1420", 200, "http://localhost:1420"},
      {"http://127.0.0.1:5173", 200, "http://127.0.0.1:5173"},
      {"\x01melvra-app://localhost", 200, "*"},  // not visible ASCII: as if absent
      {"https://localhost:1420", 403, "*"},
      {"http://localhost", 403, "*"},
      {"http://localhost.evil.example:1", 403, "*"},
      {"MELVRA-APP://localhost", 403, "*"},
      {"melvra-app://localhost/", 403, "*"},
      {"https://evil.example", 403, "*"},
  };
  std::size_t allowed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    // Spelled with capitals here and in small letters elsewhere; the bridge has to find the route
    // either way.
    fw::Headers headers{{"X-Melvra-Route", "/users/me"}};
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    const auto response = fetch(make_request("GET", headers));
    EXPECT_EQ(response.status, c.status);
    // An accepted origin is echoed back, while a refused one gets "*", so the page can still read
    // the error.
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), c.allow_origin);
    if (c.status == 403) {
      EXPECT_EQ(json::parse(text(response.body)), (json{{"error", "Invalid origin"}}));
    } else {
      ++allowed;
      // The backend's standard answer names the path it was asked for, which shows that the route
      // header became the path.
      EXPECT_EQ(json::parse(text(response.body)), (json{{"path", "/users/me"}}));
    }
  }
  // Nine of the fifteen rows are allowed, so nine requests must have arrived.
  EXPECT_EQ(local().backend.requests().size(), allowed) << "a refused origin never reaches the backend";
}

TEST_F(Bridge, RouteAndBodyRules) {
  struct Case {
    const char* name;
    fw::Headers headers;
    std::string body;
    int status;
    // When set, the row expects a refusal and the two fields below stay empty; otherwise they say
    // what the backend must have received.
    std::optional<std::string> error;              // the page's {"error": ...}
    std::optional<std::string> sent_body;          // what the backend got
    std::optional<std::string> sent_content_type;
  };
  // The same three bytes are refused as text/plain and pass as protobuf, so the content type alone
  // decides whether a body must be JSON. That type is matched in any letter case and without its
  // parameters. An empty body is allowed and goes out as application/json.
  const Case cases[] = {
      {"no route", {}, "{}", 400, "Missing API route", {}, {}},
      {"route not visible ascii", {{"x-melvra-route", "/caf\xc3\xa9"}}, "", 400, "Missing API route", {}, {}},
      {"text that is not json", {{"x-melvra-route", "/x"}, {"Content-Type", "text/plain"}}, "\x08\x96\x01", 400,
       "Request body must be JSON", {}, {}},
      {"the same bytes as protobuf",
       {{"x-melvra-route", "/x"}, {"Content-Type", "application/X-Protobuf; charset=binary"}}, "\x08\x96\x01", 200,
       {}, "\x08\x96\x01", "application/x-protobuf"},
      {"empty body", {{"x-melvra-route", "/x"}}, "", 200, {}, "", "application/json"},
      {"json body sent compact", {{"x-melvra-route", "/x"}, {"Content-Type", "text/plain"}}, R"( { "a" : [1, 2] } )",
       200, {}, R"({"a":[1,2]})", "application/json"},
      {"json with trailing text", {{"x-melvra-route", "/x"}}, R"({"a":1} x)", 400, "Request body must be JSON", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, since the checks below count the requests of this row only.
    local().backend.clear_requests();
    const auto response = fetch(make_request("POST", c.headers, c.body));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "*");
    const auto seen = local().backend.requests();
    if (c.error) {
      EXPECT_EQ(json::parse(text(response.body)), (json{{"error", *c.error}}));
      EXPECT_EQ(header(response, "Content-Type"), "application/json");
      EXPECT_TRUE(seen.empty());
      // Rows with an error have no sent_body, so the dereference further down must not be reached
      // for them.
      continue;
    }
    ASSERT_EQ(seen.size(), 1U);
    // Has to hold for each row that passes, including the one whose body is written anew before it
    // is sent.
    EXPECT_EQ(seen[0].signature, test::Signature::valid);
    EXPECT_EQ(seen[0].seen.method, "POST");
    // JSON is parsed and written again without spaces: { "a" : [1, 2] } arrives as {"a":[1,2]}.
    // Protobuf bytes arrive unaltered.
    EXPECT_EQ(seen[0].seen.body, *c.sent_body);
    EXPECT_EQ(seen[0].seen.header("content-type"), c.sent_content_type);
    // The bridge's content type replaces the page's text/plain; sending both would leave the
    // backend to choose.
    EXPECT_EQ(seen[0].seen.count("content-type"), 1U);
  }
}

TEST_F(Bridge, ForwardsOnlyThePagesBackendHeaders) {
  // The list mixes headers meant for the backend, headers that only steer the bridge, and headers
  // of the page that must go no further.
  const auto response = fetch(make_request("PUT",
                                           {{"Origin", "melvra-app://localhost"},
                                            {"X-Melvra-Route", "/library/7"},
                                            {"X-Melvra-Kind", "MEDIA"},
                                            {"X-Melvra-Platform", "vk"},
                                            {"X-Request-Id", "page-id-1"},
                                            {"Authorization", "Bearer t"},
                                            {"Accept", "application/json"},
                                            {"Accept-Language", "uk"},
                                            {"Cookie", "session=1"},
                                            {"User-Agent", "page"},
                                            {"Content-Type", "application/json"},
                                            {"X-Device-Id", "first"},
                                            {"x-device-id", "second"},
                                            {"X-Client-Version", "caf\xc3\xa9"},
                                            {"Connection", "keep-alive"}},
                                           R"({"liked":true})"));
  ASSERT_EQ(response.status, 200) << text(response.body);
  const auto seen = local().backend.requests();
  ASSERT_EQ(seen.size(), 1U);
  const auto& request = seen[0].seen;
  EXPECT_EQ(seen[0].host, local().backend.media_host()) << "kind media, any letter case";
  EXPECT_EQ(seen[0].path, "/library/7");
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.header("x-request-id"), "page-id-1");
  // The page's id is sent on, and no second one is added beside it.
  EXPECT_EQ(request.count("x-request-id"), 1U);
  // The value came in as X-Melvra-Platform; it is forwarded under this name, and the original name
  // is among the dropped ones below.
  EXPECT_EQ(request.header("x-platform"), "vk");
  EXPECT_EQ(request.header("authorization"), "Bearer t");
  EXPECT_EQ(request.header("accept"), "application/json");
  EXPECT_EQ(request.header("accept-language"), "uk");
  EXPECT_EQ(request.header("x-device-id"), "second") << "the last value of a repeated name";
  EXPECT_EQ(request.count("x-device-id"), 1U);
  EXPECT_EQ(request.header("content-type"), "application/json");
  // x-client-version is in this list because of its value, which holds bytes outside ASCII here.
  // The other names are kept back although their values are plain text.
  for (const char* dropped : {"cookie", "user-agent", "x-melvra-route", "x-melvra-kind", "x-melvra-platform",
                              "origin", "x-client-version"}) {
    EXPECT_EQ(request.count(dropped), 0U) << dropped;
  }
  EXPECT_EQ(request.body, R"({"liked":true})");
}

TEST_F(Bridge, BackendAnswersReachThePageAsTheyAre) {
  // Two paths get a body and a type of their own; whatever else is asked for gets a 204 without a
  // content type.
  local().backend.set_handler([](const test::BackendRequest& request) {
    if (request.path == "/missing") {
      return test::answer(404, "<h1>no</h1>", "text/html; charset=utf-8");
    }
    // The explicit length keeps the leading zero byte, which would otherwise make the body empty.
    if (request.path == "/proto") return test::answer(200, std::string("\x00\x01\xff", 3), "application/x-protobuf");
    return test::answer(204, "", std::nullopt);
  });
  struct Case {
    const char* route;
    int status;
    std::string body;
    std::optional<std::string> content_type;
  };
  // A 404 from the backend is an answer like any other: its status, HTML body and type go to the
  // page instead of an error made by the bridge.
  const Case cases[] = {
      {"/missing", 404, "<h1>no</h1>", "text/html; charset=utf-8"},
      {"/proto", 200, std::string("\x00\x01\xff", 3), "application/x-protobuf"},
      {"/empty", 204, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const auto response = fetch(make_request("GET", {{"x-melvra-route", c.route}, {"Origin", "http://localhost:1420"}}));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(text(response.body), c.body);
    // For the 204 this expects no header at all, so the bridge may not fill in a default type.
    EXPECT_EQ(header(response, "Content-Type"), c.content_type);
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "http://localhost:1420");
    EXPECT_EQ(header(response, "Access-Control-Max-Age"), "86400");
  }
}

TEST_F(Bridge, FailuresBecomeConnectionFailedOr502) {
  // Both domains unreachable: the page sees an offline answer, status 200.
  local().backend.set_mode(Side::primary, DomainMode::refuse);
  // Both sides have to refuse, or the request could still be answered by the other one.
  local().backend.set_mode(Side::fallback, DomainMode::refuse);
  auto offline = fetch(make_request("GET", {{"x-melvra-route", "/users/me"}}), true, local().fresh_client());
  // Being offline is told through error.code in the body, not through the status, so a page that
  // looks only at the status would take this for a success.
  EXPECT_EQ(offline.status, 200);
  EXPECT_EQ(header(offline, "Content-Type"), "application/json");
  EXPECT_EQ(header(offline, "Access-Control-Allow-Origin"), "*");
  const json failure = json::parse(text(offline.body));
  EXPECT_EQ(failure["error"]["code"], "CONNECTION_FAILED");
  EXPECT_TRUE(failure["error"]["message"].get<std::string>().starts_with("error sending request")) << failure;
  // The object holds the code and the message and nothing else.
  EXPECT_EQ(failure["error"].size(), 2U);

  // Other failures are gateway errors carrying the text.
  local().reset();
  // A space cannot be part of an HTTP method, so the request fails before it is sent. No network
  // is involved, hence 502 and not the offline answer.
  const auto bad_method = fetch(make_request("GE T", {{"x-melvra-route", "/users/me"}}));
  EXPECT_EQ(bad_method.status, 502);
  EXPECT_EQ(json::parse(text(bad_method.body)), (json{{"error", "invalid HTTP method"}}));

  local().backend.set_handler([](const test::BackendRequest&) {
    auto reply = test::answer(200, "{\"partial\":", "application/json");
    // The answer promises 1000 bytes but delivers the 11 of {"partial": and then closes, which
    // makes the read of the body fail after the status has arrived.
    reply.content_length = 1000;
    reply.close_after = true;
    return reply;
  });
  const auto broken = fetch(make_request("GET", {{"x-melvra-route", "/users/me"}}));
  // The backend's 200 is not passed on with half a body.
  EXPECT_EQ(broken.status, 502);
  // Here error is a plain string, while the offline answer above has an object in its place.
  const std::string error = json::parse(text(broken.body))["error"];
  EXPECT_TRUE(error.starts_with("error reading response body")) << error;
}

TEST(BridgeRules, NetworkErrorTexts) {
  // The phrases count in any letter case and also inside a longer text. A body that breaks off is
  // not a network error, which is why the broken answer in the test before ends as 502.
  const std::pair<const char*, bool> cases[] = {
      {"error sending request for url (https://api.melvra.test/): Connection refused", true},
      {"ERROR SENDING REQUEST", true},
      {"tcp connect: connection refused", true},
      {"Network Error", true},
      {"Failed to connect to 127.0.0.1 port 1", true},
      {"error reading response body for url (https://x/): unexpected EOF", false},
      {"invalid HTTP method", false},
      {"Request failed", false},
      {"Upstream unavailable: 503", false},
  };
  for (const auto& [error, network] : cases) EXPECT_EQ(is_network_error_text(error), network) << error;
}

TEST(BridgeRules, ResponsesThatCannotBeBuiltAreEmpty) {
  // A line break cannot stand in a header value, so the response loses all its headers rather than
  // just this one.
  EXPECT_EQ(build_cors_response(200, "http://localhost:1\n", bytes("x"), std::nullopt).headers, fw::Headers{});
  // Written out as it is, this value would start a second header. The whole response is given up
  // for an empty one, so even the 404 turns into 200.
  const auto bad_type = build_cors_response(404, std::nullopt, bytes("x"), "text/plain\r\nX-Evil: 1");
  EXPECT_EQ(bad_type.status, 200);
  EXPECT_TRUE(bad_type.headers.empty());
  EXPECT_TRUE(bad_type.body.empty());
  // 1000 has too many digits for a status and gives the empty response with 200.
  EXPECT_EQ(build_cors_response(1000, std::nullopt, {}, std::nullopt).status, 200);
  // 999 is still accepted. With no content type, what remains is the five CORS headers that the
  // preflight test lists.
  EXPECT_EQ(build_cors_response(999, std::nullopt, {}, std::nullopt).headers.size(), 5U);
}

// The scheme as the app registers it: the calling web view is looked at on
// the main thread, the request is handled in a task.
TEST(BridgeScheme, ServesOnlyTheAppsOwnPages) {
  // This test does not use the Bridge fixture, so it has to reset the shared backend itself.
  test::local_backend().reset();
  fw::Builder builder;
  builder.register_asynchronous_uri_scheme_protocol("melvra-request", &bridge_scheme_handler);
  // The handler is registered as a bare function, so the client has to reach it through the app's
  // managed state.
  builder.manage(test::local_backend().client);
  fw::Context context;
  context.identifier = "test.bridge";
  fw::WindowDeclaration main{.label = "main"};
  // Shows no page of the app and has ipc turned off, so a request from it must be refused even
  // when its origin claims to be the app.
  fw::WindowDeclaration auth{.label = "auth", .url = "about:blank", .ipc = false};
  fw::WindowDeclaration remote{.label = "remote", .url = "https://site.example/"};
  context.windows = {main, auth, remote};

  struct Case {
    const char* webview;
    fw::Origin origin;
    int status;
  };
  // Only the app's origin in a window showing the app's page passes. The second row fails by its
  // origin alone, the next two by their window, and "nowhere" matches no declared label.
  const Case cases[] = {
      {"main", fw::Origin::app(), 204},
      {"main", fw::Origin::remote("https://site.example/"), kForeignWebviewStatus},
      {"auth", fw::Origin::app(), kForeignWebviewStatus},
      {"remote", fw::Origin::app(), kForeignWebviewStatus},
      {"nowhere", fw::Origin::app(), kForeignWebviewStatus},
  };
  std::mutex mutex;
  // Keyed by the row's index, because answers may come in any order.
  std::map<std::size_t, int> statuses;
  // Counts down once per row; the app is told to exit only when each request has been answered.
  std::latch answered(std::size(cases));
  builder.setup([&](const fw::AppHandle& app) -> fw::Result<> {
    auto& host = static_cast<fw::EngineHost&>(app.core());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // A preflight is enough: when let through it gives 204 without needing the backend.
      auto request = make_request("OPTIONS", {{"Origin", "melvra-app://localhost"}});
      request.webview = cases[i].webview;
      request.origin = cases[i].origin;
      // The index is captured by value because the loop moves on before the answer comes. The rest
      // is held by reference, which works because these locals outlive the app's run.
      host.on_scheme_request("melvra-request", std::move(request), fw::SchemeResponder([&, i](fw::SchemeResponse r) {
                               std::lock_guard lock(mutex);
                               statuses[i] = r.status;
                               answered.count_down();
                             }));
    }
    // Waiting here in setup would hold up the main thread, which is needed to look at the web
    // views, so the wait gets a thread of its own.
    std::thread([&answered, app] {
      answered.wait();
      app.exit(0);
    }).detach();
    return {};
  });
  auto app = builder.build(std::move(context), std::make_shared<fw::model::ModelBackend>());
  ASSERT_TRUE(app) << app.error();
  // Returns once the thread above has called exit, and gives back the code passed there.
  EXPECT_EQ(app->run(), 0);
  // No lock is needed any more: every answer was stored before the exit that ended the run.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(statuses[i], cases[i].status) << cases[i].webview << " " << cases[i].origin.url;
  }
}

}  // namespace
}  // namespace melvra::protocol
