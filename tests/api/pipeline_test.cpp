// The backend request pipeline against the fake backend: real TLS on
// 127.0.0.1 with a test CA, both backend domains, every signature recomputed
// by the fake from what arrived on the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/api_client.h"
#include "api/fallback.h"
#include "api/pipeline.h"
#include "api/routing.h"
#include "api/server_clock.h"
#include "core/log.h"
#include "core/runtime.h"
#include "support/fake_backend.h"
#include "support/https_server.h"
#include "support/log_capture.h"

namespace melvra::api {
namespace {

using test::DomainMode;
using test::Side;
using test::Signature;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs during static initialization, before any test body. The PipelineUrlTest cases create no
// fake backend, so these variables are what make them see melvra.test; the domains are read once,
// so setting them later would come too late.
const bool kDomainsSet = [] {
  const test::FakeBackendOptions defaults;
  ::setenv("MELVRA_TEST_PRIMARY_DOMAIN", defaults.primary_domain.c_str(), 1);
  ::setenv("MELVRA_TEST_FALLBACK_DOMAIN", defaults.fallback_domain.c_str(), 1);
  return true;
}();

// The backend pipeline's log target.
constexpr std::string_view kHttpsTarget = "melvra_lib::api::https";

// Sets an environment variable (or removes it) for one scope.
class ScopedEnv {
 public:
  // A value of nullopt removes the variable instead of setting it to an empty string, so a test
  // can run as if it had never been defined.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the variable changes, because the pointer from getenv may no
    // longer be valid after setenv or unsetenv.
    if (const char* old = ::getenv(name)) saved_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was absent before is removed again, not left empty; saved_ keeps the two
    // cases apart.
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The tests here pass string
  // literals.
  const char* name_;
  std::optional<std::string> saved_;
};

// Failure throws because the helper returns a value and also runs in a member initializer, where a
// gtest ASSERT cannot be used.
std::unique_ptr<core::Runtime> make_runtime() {
  auto runtime = core::Runtime::create({.workers = 2});
  if (!runtime) throw std::runtime_error(runtime.error());
  return std::move(*runtime);
}

// The method goes in exactly as given, so tests can hand the pipeline lower-case or malformed
// ones.
ApiRequestOptions request(std::string url, std::string method = "GET") {
  ApiRequestOptions options;
  options.url = std::move(url);
  options.method = std::move(method);
  return options;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The header names a request carried, without those libcurl adds by itself.
std::vector<std::string> our_header_names(const test::SeenRequest& seen) {
  // Names keep the order and spelling of the recorded request, so a comparison with this list
  // checks both.
  std::vector<std::string> names;
  for (const auto& [name, value] : seen.headers)
    if (!net::header_name_equals(name, "host") && !net::header_name_equals(name, "accept") &&
        !net::header_name_equals(name, "content-length"))
      names.push_back(name);
  return names;
}

// Accepts lower-case digits only. The length is tested first, which keeps text[14], the version
// digit, within range.
bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36 || text[14] != '4') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_lower_hex(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The defaults describe a configuration with no known platforms and an empty delivery choice, so
// each case spells out only what matters to it.
Routing routing(std::string proxy_mode, std::map<std::string, Platform> platforms = {},
                     std::string stream_delivery = "") {
  Routing out;
  out.platforms = std::move(platforms);
  out.proxy.proxy_mode = std::move(proxy_mode);
  out.proxy.stream_delivery = std::move(stream_delivery);
  return out;
}

// Gives each test a fresh runtime, fake backend and client. The fallback memory, clock offset and
// routing belong to the process, not to these objects, so they are reset both before and after a
// test.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    // Must come before the client is built: the client takes its extra roots and connection
    // targets from the environment at build time, and without them it would not reach or accept
    // the fake.
    backend_.apply_env();
    reset_state();
    client_ = build_root_ca_client(*runtime_);
  }
  ~PipelineTest() override { reset_state(); }

  // Clears what one request leaves behind for the next. A leftover fallback switch would change
  // which domain is tried first, and a leftover offset would hide a clock skew.
  static void reset_state() {
    reset_api_fallback();
    server_clock_offset().store(0);
    routing_config().set(std::nullopt);
  }

  std::expected<ApiResponse, std::string> send(ApiRequestOptions options) {
    return send_with(*client_, std::move(options));
  }
  // Blocks the test thread until the coroutine has finished, so passing the client by reference is
  // enough.
  std::expected<ApiResponse, std::string> send_with(const ApiClient& client, ApiRequestOptions options) {
    return runtime_->block_on(send_api_request(client, std::move(options)));
  }
  // A client with the pipeline's settings built from the environment as it is now.
  std::shared_ptr<ApiClient> client_with(net::ClientOptions options) {
    // The options come from the caller and the pinned label is simply attached here; it is not
    // derived from the roots in the options.
    auto client = net::Client::create(*runtime_, std::move(options));
    if (!client) throw std::runtime_error(client.error().text());
    return std::make_shared<ApiClient>(std::move(*client), ApiClient::Trust::pinned);
  }

  // Looks only at requests recorded since the last clear_requests and passes when there are none,
  // so tests that clear between cases check the status of each case as well.
  void expect_all_signed() const {
    for (const auto& seen : backend_.requests())
      EXPECT_EQ(seen.signature, Signature::valid) << seen.seen.target << ": " << test::signature_name(seen.signature);
  }

  // Declaration order matters: the runtime is created first and destroyed last, after the client
  // and the backend that are declared below it.
  std::unique_ptr<core::Runtime> runtime_ = make_runtime();
  test::FakeBackend backend_;
  std::shared_ptr<ApiClient> client_;
};

// Follows one request from caller options to the wire: the method is upper-cased, the relative
// route gains its slash and host, and the headers leave in a fixed order.
TEST_F(PipelineTest, SignedRequestWithPlatformHeadersInOrder) {
  ASSERT_EQ(client_->trust(), ApiClient::Trust::pinned);
  // The two platforms cover both outcomes: vk has a token and an oauth value to send, yt has an
  // empty token and no oauth value.
  routing_config().set(
      routing("internal", {{"vk", {.use_proxy = false, .token = "tok-SECRET", .oauth = "oauth-SECRET"}},
                           {"yt", {.use_proxy = true, .token = "", .oauth = std::nullopt}}}));
  // Captures from the lowest level, so the later search for secrets also covers trace lines.
  test::LogCapture logs("trace");
  auto options = request("users/me", "post");
  // The keys are given as b, a but arrive as a, b, because nlohmann::json keeps object keys sorted
  // by default.
  options.body = nlohmann::json{{"b", 2}, {"a", 1}};
  // The odd spelling of the second name checks that the caller's content type is recognised, and
  // dropped, whatever its case.
  options.headers = {{{"X-Extra", "1"}, {"content-TYPE", "text/plain"}}};
  options.platform = "vk";

  // The options are passed as a copy, since the same object is changed and sent again below.
  const auto response = send(options);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->content_type, "application/json");
  EXPECT_EQ(text_of(response->body), R"({"method":"POST","path":"/users/me","host":"api.melvra.test"})");

  const auto seen = backend_.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& wire = seen[0];
  EXPECT_EQ(wire.signature, Signature::valid);
  EXPECT_TRUE(wire.official_key);
  EXPECT_EQ(wire.seen.method, "POST");
  EXPECT_EQ(wire.seen.body, R"({"a":1,"b":2})");
  // The order is the signature headers, the content type, the platform headers, the request id and
  // then the caller's own. The caller's content type is missing here, and its text/plain does not
  // replace the value checked below.
  EXPECT_EQ(
      our_header_names(wire.seen),
      (std::vector<std::string>{"x-melvra-timestamp", "x-melvra-nonce", "x-melvra-signature-v2", "Content-Type",
                                "X-Platform", "X-Platform-Token", "X-Platform-OAuth", "x-request-id", "X-Extra"}));
  EXPECT_EQ(wire.seen.count("content-type"), 1u);
  EXPECT_EQ(wire.seen.header("content-type"), "application/json");
  EXPECT_EQ(wire.seen.header("x-platform"), "vk");
  EXPECT_EQ(wire.seen.header("x-platform-token"), "tok-SECRET");
  EXPECT_EQ(wire.seen.header("accept"), "*/*");
  EXPECT_TRUE(is_uuid_v4(wire.nonce)) << wire.nonce;
  const std::string id = wire.seen.header("x-request-id").value_or("");
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  // The request id and the nonce have the same format but are drawn separately; only the id shows
  // up in the log line below.
  EXPECT_NE(id, wire.nonce);

  EXPECT_TRUE(logs.has(
      log::Level::info, kHttpsTarget,
      "[net] / request to https://api.melvra.test/users/me [" + id + "] | http: HTTP/1.1 | application: json"));
  // Both the token and the oauth value contain this word, so one search covers the two.
  EXPECT_FALSE(logs.mentions("SECRET"));

  // A platform whose token is empty sends only its name.
  options.platform = "yt";
  ASSERT_TRUE(send(options));
  const auto second = backend_.requests().back();
  EXPECT_EQ(second.seen.header("x-platform"), "yt");
  EXPECT_EQ(second.seen.count("x-platform-token"), 0u);
  EXPECT_EQ(second.seen.count("x-platform-oauth"), 0u);
  // Sending equal options again still draws a new nonce.
  EXPECT_NE(second.nonce, wire.nonce);
  expect_all_signed();
}

TEST_F(PipelineTest, MediaRequestsUseTheOtherKeyAndAHexNonce) {
  auto options = request("/covers/7?size=2&q=a%20b");
  // This one field moves the request to the media host, the other signing key and the other nonce
  // format.
  options.kind = ApiTarget::media;
  const auto response = send(options);
  ASSERT_TRUE(response) << response.error();
  ASSERT_EQ(response->status, 200);
  const auto wire = backend_.requests().at(0);
  EXPECT_EQ(wire.host, "media.melvra.test");
  EXPECT_FALSE(wire.official_key);
  // The query arrives as written: %20 is neither decoded nor escaped a second time.
  EXPECT_EQ(wire.query, "size=2&q=a%20b");
  EXPECT_TRUE(is_lower_hex(wire.nonce, 32)) << wire.nonce;
  expect_all_signed();
}

TEST_F(PipelineTest, BodyRules) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<nlohmann::json> body;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string content_type;
    std::string wire_body;
  };
  // Raw bytes take precedence over a JSON body and change the content type to protobuf. Requests
  // without a body still say application/json. The first case gives its length explicitly because
  // its data starts with a zero byte, which would otherwise end the string.
  const std::vector<Case> cases{
      {"bytes", "POST", std::nullopt, std::vector<std::uint8_t>{0, 1, 0xFF}, "application/x-protobuf",
       std::string("\x00\x01\xFF", 3)},
      {"bytes win over body", "PUT", nlohmann::json{{"x", 1}}, std::vector<std::uint8_t>{7}, "application/x-protobuf",
       "\x07"},
      {"json", "PATCH", nlohmann::json::array({1, "two", nullptr}), std::nullopt, "application/json",
       R"([1,"two",null])"},
      {"no body", "GET", std::nullopt, std::nullopt, "application/json", ""},
      {"no body on delete", "DELETE", std::nullopt, std::nullopt, "application/json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes at(0) below the request of this case. It also drops earlier cases from the final
    // signature check, but their 200 already shows that the fake accepted them.
    backend_.clear_requests();
    auto options = request("/things", c.method);
    options.body = c.body;
    options.bytes = c.bytes;
    // Each case offers a conflicting content type, so the count of 1 below shows that it is
    // replaced and not added.
    options.headers = {{{"Content-Type", "text/plain"}}};
    const auto response = send(options);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    const auto wire = backend_.requests().at(0);
    EXPECT_EQ(wire.seen.method, c.method);
    EXPECT_EQ(wire.seen.count("content-type"), 1u);
    EXPECT_EQ(wire.seen.header("content-type"), c.content_type);
    EXPECT_EQ(wire.seen.body, c.wire_body);
  }
  expect_all_signed();
}

// A caller's id in any spelling takes the place of the generated one; a match on exact case would
// have sent two.
TEST_F(PipelineTest, CallerRequestIdIsSentOnceAndLogged) {
  test::LogCapture logs("trace");
  auto options = request("/users/me");
  options.headers = {{{"X-Request-Id", "abc"}}};
  ASSERT_TRUE(send(options));
  const auto wire = backend_.requests().at(0);
  EXPECT_EQ(wire.seen.count("x-request-id"), 1u);
  // The id now sits last because it travels with the caller's headers, which follow the pipeline's
  // own, and it keeps the caller's spelling.
  EXPECT_EQ(our_header_names(wire.seen).back(), "X-Request-Id");
  EXPECT_EQ(wire.seen.header("x-request-id"), "abc");
  EXPECT_TRUE(
      logs.has(log::Level::info, kHttpsTarget,
               "[net] / request to https://api.melvra.test/users/me [abc] | http: HTTP/1.1 | application: json"));
}

TEST_F(PipelineTest, Methods) {
  ASSERT_TRUE(send(request("/x", "delete")));
  EXPECT_EQ(backend_.requests().at(0).seen.method, "DELETE");
  // A space, an empty method, a line feed and a parenthesis are all outside the characters HTTP
  // allows in a method name.
  for (const char* bad : {"PO ST", "", "GET\n", "G(T"}) {
    const auto response = send(request("/x", bad));
    ASSERT_FALSE(response) << bad;
    EXPECT_EQ(response.error(), "invalid HTTP method");
  }
  // Still the one DELETE from above, so the bad methods were rejected before anything was sent.
  EXPECT_EQ(backend_.requests().size(), 1u);
}

TEST(PipelineUrlTest, BaseUrls) {
  struct Case {
    std::string url;
    std::optional<ApiTarget> kind;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{"users/me", std::nullopt, "https://api.melvra.test/users/me"},
                                         {"/users/me", ApiTarget::backend, "https://api.melvra.test/users/me"},
                                         {"/covers/1", ApiTarget::media, "https://media.melvra.test/covers/1"},
                                         {"", std::nullopt, "https://api.melvra.test/"},
                                         {"https://example.org/a", ApiTarget::media, "https://example.org/a"},
                                         {"httpbin", std::nullopt, "httpbin"},
                                         {"HTTPS://x/", std::nullopt, "https://api.melvra.test/HTTPS://x/"}}) {
    auto options = request(c.url);
    options.kind = c.kind;
    EXPECT_EQ(api_base_url(options), c.expected) << c.url;
  }
  // The match is case-sensitive, needs the leading slash and looks only at the path: a query or
  // fragment after it does no harm, and "/x?/track/1/stream" fails because the route sits in its
  // query.
  for (const auto& [route, stream] : std::vector<std::pair<std::string, bool>>{{"/track/42/stream", true},
                                                                               {"/track/42/stream?x=1", true},
                                                                               {"/track/42/stream#f", true},
                                                                               {"/track/42/cover", false},
                                                                               {"/track/42/Stream", false},
                                                                               {"track/42/stream", false},
                                                                               {"/tracks/42/stream", false},
                                                                               {"/x?/track/1/stream", false}})
    EXPECT_EQ(is_track_stream_route(route), stream) << route;
}

TEST(PipelineUrlTest, DeliveryParameter) {
  const std::string base = "https://api.melvra.test/track/42/stream?x=1";
  struct Case {
    const char* name;
    std::optional<Routing> routing;
    std::optional<std::string> platform;
    std::string url;
    std::string expected;
  };
  // Builds a table with vk as its only platform, so "yt" in the cases below stands for a platform
  // the configuration does not know.
  const auto vk = [](bool use_proxy) { return std::map<std::string, Platform>{{"vk", {.use_proxy = use_proxy}}}; };
  // In internal mode an unproxied or unknown platform gets auto, while a proxied one gets the
  // configured choice, here storage. In personal mode a proxied platform gets proxy even though
  // "direct" is configured. The parameter goes before a fragment, so "stream?#f" becomes
  // "stream?delivery=auto#f" with no stray ampersand.
  const std::vector<Case> cases{
      {"internal, no proxy for the platform", routing("internal", vk(false)), "vk", base, base + "&delivery=auto"},
      {"internal, unknown platform", routing("internal", vk(true)), "yt", base, base + "&delivery=auto"},
      {"internal, proxied, storage", routing("internal", vk(true), "storage"), "vk", base, base + "&delivery=storage"},
      {"personal, proxied", routing("personal", vk(true), "direct"), "vk", base, base + "&delivery=proxy"},
      {"personal, not proxied", routing("personal", vk(false)), "vk", base, base},
      {"zapret", routing("zapret", vk(true)), "vk", base, base},
      {"no platform", routing("internal", vk(false)), std::nullopt, base, base},
      {"no configuration yet", std::nullopt, "vk", base, base},
      {"delivery already there", routing("internal", vk(false)), "vk", base + "&Delivery=1&delivery=x",
       base + "&Delivery=1&delivery=x"},
      {"no query", routing("internal", vk(false)), "vk", "https://api.melvra.test/track/1/stream",
       "https://api.melvra.test/track/1/stream?delivery=auto"},
      {"empty query and a fragment", routing("internal", vk(false)), "vk", "https://api.melvra.test/track/1/stream?#f",
       "https://api.melvra.test/track/1/stream?delivery=auto#f"},
      {"does not parse", routing("internal", vk(false)), "vk", "https://[bad/track/1/stream",
       "https://[bad/track/1/stream"},
  };
  for (const auto& c : cases) {
    // apply_delivery edits its argument in place, so it works on a copy and the table stays
    // unchanged.
    std::string url = c.url;
    apply_delivery(url, c.routing, c.platform);
    EXPECT_EQ(url, c.expected) << c.name;
  }
}

TEST_F(PipelineTest, TrackStreamRouteGetsDeliveryOnTheWire) {
  routing_config().set(routing("internal", {{"vk", {.use_proxy = false}}}));
  auto options = request("/track/42/stream?x=1");
  options.platform = "vk";
  ASSERT_TRUE(send(options));
  options.url = "/track/42/cover";
  ASSERT_TRUE(send(options));
  const auto seen = backend_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].query, "x=1&delivery=auto");
  // The platform and routing are the same as for the first request; only the route differs, so the
  // route alone decides whether the parameter is added.
  EXPECT_EQ(seen[1].query, "");
  expect_all_signed();
}

TEST_F(PipelineTest, ClockSkewIsCorrectedByOneResend) {
  test::LogCapture logs("trace");
  // The fake's clock now runs 600 seconds ahead. The first request is refused for its timestamp,
  // the answer's date reveals the difference, and the second request is stamped with the corrected
  // time.
  backend_.set_clock_offset(std::chrono::minutes(10));
  const auto response = send(request("/users/me"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);

  const auto seen = backend_.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Timestamps are optional in the record, so they are checked before being dereferenced below.
  ASSERT_TRUE(seen[0].timestamp && seen[1].timestamp);
  // The tolerance covers whole-second rounding and the time that passes between the two sends.
  EXPECT_NEAR(static_cast<double>(*seen[1].timestamp - *seen[0].timestamp), 600.0, 2.0);
  // A new nonce shows that the second request was signed afresh, not sent again as it was.
  EXPECT_NE(seen[0].nonce, seen[1].nonce);
  EXPECT_NEAR(static_cast<double>(server_clock_offset().load()), 600.0, 2.0);
  EXPECT_TRUE(logs.has(log::Level::warn, kHttpsTarget,
                       "[net] / clock skew corrected, retrying https://api.melvra.test/users/me"));
  // This covers the refused first request too: its signature was valid for the timestamp it
  // carried, and only that timestamp was off.
  expect_all_signed();

  // With the offset known, a refusal whose date agrees with it is returned at once.
  backend_.clear_requests();
  backend_.set_handler([](const test::BackendRequest&) { return test::FakeBackend::json(R"({"error":"no"})", 403); });
  const auto refused = send(request("/users/me"));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 403);
  // The date on this answer matches the stored offset, so a 403 here counts as a real refusal and
  // a resend would bring nothing.
  EXPECT_EQ(backend_.requests().size(), 1u);
}

TEST_F(PipelineTest, ClockSkewResendsOnlyOnce) {
  backend_.require_signatures(false);  // the handler answers every request itself
  backend_.set_clock_offset(std::chrono::minutes(10));
  // 403 and 444 may mean a wrong clock and lead to one resend. The handler repeats the same
  // status, so a pipeline without a limit would loop here.
  for (const unsigned status : {403u, 444u, 401u}) {
    SCOPED_TRACE(status);
    // Without this the second status would start with the offset learned from the first, find no
    // skew and send only once.
    server_clock_offset().store(0);
    backend_.clear_requests();
    backend_.set_handler([status](const test::BackendRequest&) { return test::FakeBackend::json("{}", status); });
    const auto response = send(request("/users/me"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, status);
    // 401 is no clock-skew answer: its date is still measured, but nothing is re-sent.
    EXPECT_EQ(backend_.requests().size(), status == 401 ? 1u : 2u);
    EXPECT_NEAR(static_cast<double>(server_clock_offset().load()), 600.0, 2.0);
  }
  expect_all_signed();
}

TEST_F(PipelineTest, RefusedPrimarySwitchesToFallbackAndIsRemembered) {
  test::LogCapture logs("trace");
  // In this mode the connection is accepted and counted, then dropped before a request is
  // recorded. The connection counter is therefore the way to tell whether a refusing domain was
  // tried.
  backend_.set_mode(Side::primary, DomainMode::refuse);
  const auto first = send(request("/users/me"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(backend_.connections(Side::primary), 1u);
  ASSERT_EQ(backend_.requests().size(), 1u);
  EXPECT_EQ(backend_.requests()[0].host, "api.melvra-fallback.test");
  EXPECT_TRUE(api_fallback_state().active);
  // The line is matched by its beginning and end because the text in between comes from the
  // transport and is not fixed.
  bool logged = false;
  for (const auto& line : logs.lines())
    logged = logged || (line.level == log::Level::warn &&
                        line.text.starts_with("[net] / request error on https://api.melvra.test/users/me: error "
                                              "sending request for url (https://api.melvra.test/users/me)") &&
                        line.text.ends_with(", trying fallback"));
  EXPECT_TRUE(logged);

  // The next call goes to the fallback domain first: the primary is not tried.
  ASSERT_TRUE(send(request("/users/me")));
  // The count is still 1 after two calls, so the second call skipped the primary.
  EXPECT_EQ(backend_.connections(Side::primary), 1u);
  EXPECT_EQ(backend_.requests().back().host, "api.melvra-fallback.test");

  // When the fallback fails in turn, the primary answers and clears the memory.
  backend_.set_mode(Side::primary, DomainMode::serve);
  // The memory still puts the fallback first, so this call fails there, moves on to the primary,
  // and the primary's answer clears the memory.
  backend_.set_mode(Side::fallback, DomainMode::refuse);
  ASSERT_TRUE(send(request("/users/me")));
  EXPECT_EQ(backend_.requests().back().host, "api.melvra.test");
  EXPECT_EQ(api_fallback_state(), FallbackState{});
  const auto fallback_connections = backend_.connections(Side::fallback);
  ASSERT_TRUE(send(request("/users/me")));
  // A refusing domain would have to open a new connection for each try, so an unchanged count
  // means the fallback was not contacted.
  EXPECT_EQ(backend_.connections(Side::fallback), fallback_connections);
  expect_all_signed();
}

TEST_F(PipelineTest, GatewayStatusesSwitchOnlyWhileACandidateRemains) {
  test::LogCapture logs("trace");
  // Here the primary does answer, with 503. While another candidate remains, that is treated like
  // a failed connection.
  backend_.set_mode(Side::primary, DomainMode::unavailable);
  auto response = send(request("/users/me"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(backend_.requests().back().host, "api.melvra-fallback.test");
  EXPECT_TRUE(logs.has(log::Level::warn, kHttpsTarget,
                       "[net] / request failed with 503 on https://api.melvra.test/users/me, trying fallback"));

  // 503 on the last candidate is an answer, not an error.
  reset_api_fallback();
  // The memory was just reset, so the order is primary then fallback; the fallback's 503 has no
  // candidate after it and goes to the caller as a normal response.
  backend_.set_mode(Side::fallback, DomainMode::unavailable);
  response = send(request("/users/me"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(backend_.requests().back().host, "api.melvra-fallback.test");

  // Any other error status on the first candidate is returned at once.
  reset_api_fallback();
  backend_.set_mode(Side::primary, DomainMode::serve);
  backend_.set_mode(Side::fallback, DomainMode::serve);
  backend_.clear_requests();
  backend_.set_handler([](const test::BackendRequest&) { return test::FakeBackend::json("{}", 404); });
  response = send(request("/nothing"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 404);
  // A 404 is the backend's own answer to the route, so the other domain is not asked.
  EXPECT_EQ(backend_.requests().size(), 1u);
  EXPECT_TRUE(logs.has(log::Level::warn, kHttpsTarget,
                       "[net] / fallback skipped for https://api.melvra.test/nothing: non-retryable HTTP status 404"));
  expect_all_signed();
}

TEST_F(PipelineTest, HangingPrimaryTimesOutToFallback) {
  auto options = api_client_options();
  // Replaces the usual 600 seconds to keep the test short. The limit applies to each attempt
  // separately: the primary uses up its 1.5 seconds and the fallback still has time to answer.
  options.timeout = std::chrono::milliseconds(1500);
  const auto client = client_with(std::move(options));
  backend_.set_mode(Side::primary, DomainMode::hang);
  const auto response = send_with(*client, request("/users/me"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(backend_.requests().back().host, "api.melvra-fallback.test");
  EXPECT_TRUE(api_fallback_state().active);
}

TEST_F(PipelineTest, ConnectionFailureTexts) {
  // Both domains refused, at the TCP level.
  std::string unreachable;
  // Builds a comma-separated list of entries in libcurl's form host:port:target-host:target-port.
  // Each sends one API host to a local port where nothing listens.
  for (const auto& host : {backend_.api_host(Side::primary), backend_.api_host(Side::fallback)})
    unreachable += (unreachable.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(test::unused_port());
  std::shared_ptr<ApiClient> client;
  {
    // The variable has to be set only while the client is built; the client keeps the redirection
    // after the scope ends.
    const ScopedEnv connect_to("MELVRA_TEST_CONNECT_TO", unreachable);
    client = build_root_ca_client(*runtime_);
  }
  test::LogCapture logs("trace");
  // A route through a folder named like the product: the filter cuts it from texts.
  auto response = send_with(*client, request("/files/Melvra/secret"));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), StartsWith("error sending request for url (https:"));
  EXPECT_THAT(response.error(), HasSubstr("Failed to connect"));
  EXPECT_THAT(response.error(), Not(HasSubstr("secret")));
  EXPECT_TRUE(api_fallback_state().active);  // the primary was tried first and failed over

  // Both domains resetting the connection: the text is the last candidate's.
  reset_api_fallback();
  backend_.set_mode(Side::primary, DomainMode::refuse);
  backend_.set_mode(Side::fallback, DomainMode::refuse);
  response = send(request("/users/me"));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(),
              StartsWith("error sending request for url (https://api.melvra-fallback.test/users/me): "));

  // A header the client refuses ends the call at once, without a fallback.
  reset_api_fallback();
  backend_.set_mode(Side::primary, DomainMode::serve);
  backend_.set_mode(Side::fallback, DomainMode::serve);
  // A line feed cannot be part of a header value, so the request fails while it is being built,
  // before any connection.
  routing_config().set(routing("internal", {{"vk", {.token = "line\nbreak"}}}));
  const auto before = backend_.connections(Side::primary) + backend_.connections(Side::fallback);
  auto options = request("/users/me");
  options.platform = "vk";
  response = send(options);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), StartsWith("builder error"));
  // The sum over both domains shows that neither the first candidate nor the fallback was
  // contacted.
  EXPECT_EQ(backend_.connections(Side::primary) + backend_.connections(Side::fallback), before);
  EXPECT_TRUE(logs.has(log::Level::warn, kHttpsTarget,
                       "[net] / fallback skipped for https://api.melvra.test/users/me: "
                       "non-retryable request error: " +
                           response.error()));
  // Only failures that another domain could cure mark the switch; a bad header would fail the same
  // way on both.
  EXPECT_EQ(api_fallback_state(), FallbackState{});
}

TEST_F(PipelineTest, AbsoluteUrlOutsideTheDomainsIsTriedOnce) {
  backend_.set_mode(Side::primary, DomainMode::refuse);
  // The address leads to the primary's port, but its host is not one of the two domains, so there
  // is a single candidate and no swapped URL.
  const auto response = send(request("https://127.0.0.1:" + std::to_string(backend_.port(Side::primary)) + "/x"));
  ASSERT_FALSE(response);
  EXPECT_EQ(backend_.connections(Side::primary), 1u);
  EXPECT_EQ(backend_.connections(Side::fallback), 0u);
  // The failure happened outside the primary domain, so it must not redirect later API calls.
  EXPECT_EQ(api_fallback_state(), FallbackState{});
}

TEST_F(PipelineTest, FakeBackendRefusesWrongSignatures) {
  // The fake's verdicts are what the other tests rely on: a request signed
  // with other keys, or not at all, must not pass.
  const auto wrong_keys = backend_.keys_file().parent_path() / "wrong-keys";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // permissions change and before it is read.
  std::ofstream(wrong_keys) << "official=" << std::string(64, 'a') << "\nother=" << std::string(64, 'b') << "\n";
  std::filesystem::permissions(wrong_keys, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  struct Case {
    std::optional<std::string> keys_file;
    Signature verdict;
  };
  // A file with other keys gives a signature that does not match. An absent file gives none at
  // all, yet the request is still sent and the refusal comes from the backend.
  for (const auto& c : std::vector<Case>{{wrong_keys.string(), Signature::mismatch},
                                         {(wrong_keys.parent_path() / "absent").string(), Signature::missing}}) {
    backend_.clear_requests();
    // The client was built before this variable changed, so the differing verdicts also show that
    // the keys are looked up at sending time, not when the client is built.
    const ScopedEnv keys("MELVRA_SIGNING_KEYS_FILE", c.keys_file);
    const auto response = send(request("/users/me"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(backend_.requests().at(0).signature, c.verdict);
  }
}

TEST_F(PipelineTest, PinnedRootsRefuseAnotherCaEvenWithSslCertFile) {
  std::shared_ptr<ApiClient> pinned;
  {
    // Without the test hook's extra root, and with OpenSSL's variables
    // pointing at the fake's CA, which a default client might pick up.
    const ScopedEnv extra("MELVRA_TEST_EXTRA_ROOTS", std::nullopt);
    const ScopedEnv file("SSL_CERT_FILE", backend_.ca_file().string());
    const ScopedEnv dir("SSL_CERT_DIR", backend_.ca_file().parent_path().string());
    pinned = build_root_ca_client(*runtime_);
    ASSERT_EQ(pinned->trust(), ApiClient::Trust::pinned);
    // Sent while the OpenSSL variables are still set, so they would also be noticed if they were
    // read during the handshake and not at build time.
    const auto response = send_with(*pinned, request("/users/me"));
    ASSERT_FALSE(response);
    // The URL is the fallback's because a certificate failure on the primary counts as retryable;
    // both domains were tried and both were refused.
    EXPECT_THAT(response.error(),
                StartsWith("error sending request for url (https://api.melvra-fallback.test/users/me): "));
    EXPECT_THAT(response.error(), HasSubstr("certificate"));
  }
  // The handshake fails first, so no request, and none of its headers, ever reached the fake.
  EXPECT_TRUE(backend_.requests().empty());
  // The same request with the fake's CA trusted goes through.
  reset_api_fallback();
  ASSERT_TRUE(send(request("/users/me")));
}

TEST(ApiClientTest, EmbeddedRootsAreTheThreePublishedOnes) {
  const auto roots = pinned_roots();
  ASSERT_EQ(roots.size(), 3u);
  const std::vector<std::string> names{"ISRG Root X1", "ISRG Root X2", "GTS Root R1"};
  for (std::size_t i = 0; i < roots.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(roots[i].name, names[i]);
    // The BIO reads the embedded text without copying it. The length is passed explicitly, so no
    // terminating zero is needed.
    BIO* bio = BIO_new_mem_buf(roots[i].pem.data(), static_cast<int>(roots[i].pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // Freed before the null check below, which leaves the test at once on failure.
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    char common_name[256] = {};
    // The subject name still belongs to the certificate and is not freed separately.
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common_name, sizeof common_name);
    EXPECT_EQ(std::string(common_name), names[i]);
    // The value 1 means an X.509 v3 certificate whose basic constraints mark it as a CA; OpenSSL
    // returns other non-zero values for weaker signs of one.
    EXPECT_EQ(X509_check_ca(cert), 1);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    X509_free(cert);
    std::string hex;
    // Two lower-case digits per byte, zero-padded, turn the 32-byte SHA-256 digest into 64
    // characters, the form the stored value is compared in.
    for (unsigned j = 0; j < length; ++j) hex += fmt::format("{:02x}", digest[j]);
    EXPECT_EQ(hex, roots[i].sha256);
  }

  const auto options = api_client_options();
  // With the system store off, the pinned roots are the whole of what the client accepts.
  EXPECT_FALSE(options.roots.system);
  EXPECT_EQ(options.roots.pem.size(), 3u);
  EXPECT_EQ(options.user_agent, "");
  EXPECT_EQ(options.timeout, std::chrono::seconds(600));
  EXPECT_EQ(options.pool_idle_timeout, std::chrono::seconds(90));
  EXPECT_EQ(options.pool_max_idle_per_host, 10u);
  EXPECT_EQ(options.max_redirects, 10u);
}

// The backend client keeps up to 10 idle connections for each host, not 10
// in all. Twelve transfers at once to each of two hosts hold twelve
// connections each (a body bigger than what the client buffers keeps its
// transfer going until it is read); twelve more at once then find ten
// connections waiting for each host and open two new ones each.
TEST(ApiClientTest, KeepsTenIdleConnectionsForEachHost) {
  auto runtime = make_runtime();
  // Eight chunks of 64 KiB make a 512 KiB body. All replies share this one copy, and the handler's
  // captured pointer keeps it alive.
  const auto body =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>(8, std::string(64 * 1024, 'b')));
  const auto answer = [body](const test::SeenRequest&) {
    return test::Reply::stream_shared(body, std::chrono::milliseconds(0));
  };
  test::TestServer first(answer);
  test::TestServer second(answer);
  net::ClientOptions options = api_client_options();
  // Keeps proxy variables of the surrounding environment from taking these plain http requests
  // away from the local servers.
  options.proxy = net::Proxy::none();
  options.own_thread = true;
  // Two host names lead to two local servers, so the pool sees separate hosts and each server
  // counts its own connections.
  options.connect_to = {fmt::format("first.melvra.test:80:127.0.0.1:{}", first.port()),
                        fmt::format("second.melvra.test:80:127.0.0.1:{}", second.port())};
  auto client = net::Client::create(*runtime, std::move(options));
  ASSERT_TRUE(client) << client.error().text();

  constexpr std::size_t kAtOnce = 12;
  const auto round = [&]() -> std::string {
    // The coroutine reads its captures through the lambda object, a temporary that lives until the
    // end of this full expression. Since block_on returns within it, the captures stay valid
    // throughout. An empty result means success.
    return runtime->block_on([&]() -> core::Task<std::string> {
      // Responses are collected unread. Reading each one right away would free its connection for
      // the next request, and twelve would never be open at once.
      std::vector<net::Response> held;
      for (std::size_t i = 0; i < kAtOnce; ++i) {
        for (const char* host : {"first", "second"}) {
          net::Request request = net::Request::get(fmt::format("http://{}.melvra.test/{}", host, i));
          // The buffer holds 64 KiB of a 512 KiB body, so the transfer cannot finish until its
          // response is read.
          request.body_buffer_limit = 64 * 1024;
          auto sending = client->send(std::move(request));
          auto response = co_await std::move(sending);
          if (!response) co_return response.error().text();
          held.push_back(std::move(*response));
        }
      }
      // Reading begins only after all 24 requests have been answered, which is the moment when
      // each host has twelve busy connections.
      for (auto& response : held) {
        auto reading = response.bytes();
        auto whole = co_await std::move(reading);
        if (!whole) co_return whole.error().text();
        if (whole->size() != 8 * 64 * 1024) co_return "a short body";
      }
      co_return "";
    }());
  };
  ASSERT_EQ(round(), "");
  EXPECT_EQ(first.connections(), kAtOnce);
  EXPECT_EQ(second.connections(), kAtOnce);
  ASSERT_EQ(round(), "");
  // Of the twelve connections per host, ten stayed idle and two were closed. The second round
  // reuses the ten and opens two, so the total goes from 12 to 14. A limit shared by both hosts
  // would give a higher count.
  EXPECT_EQ(first.connections(), kAtOnce + 2);
  EXPECT_EQ(second.connections(), kAtOnce + 2);
}

TEST(ApiClientTest, BuildingNeverFails) {
  auto runtime = make_runtime();
  // The path does not exist, so loading the extra roots fails for every client the builder tries.
  const ScopedEnv extra("MELVRA_TEST_EXTRA_ROOTS", "/nonexistent/melvra-roots.pem");
  const auto client = build_root_ca_client(*runtime);
  ASSERT_NE(client, nullptr);
  // A broken test hook breaks every client of the build, so nothing is left
  // to send with; the calls fail with a text instead.
  EXPECT_EQ(client->trust(), ApiClient::Trust::unusable);
  const auto response = runtime->block_on(send_api_request(*client, request("/users/me")));
  ASSERT_FALSE(response);
  // The text names the variable at fault, so the cause is still visible although it arose at build
  // time and shows up only in the call.
  EXPECT_THAT(response.error(), HasSubstr("MELVRA_TEST_EXTRA_ROOTS"));
}

// The client that the program's start defers: nothing is built until the
// first call, and callers racing for it share one build.
TEST(ApiClientTest, AClientBuiltOnFirstUseIsBuiltOnceByItsFirstCaller) {
  auto runtime = make_runtime();
  // Atomic because the build may run on any of the calling threads. It is declared before the
  // client, whose builder refers to it, so it outlives that client.
  std::atomic<int> builds = 0;
  const auto client = std::make_shared<ApiClient>(ApiClient::on_first_use([&builds] {
    ++builds;
    return ApiClient::unusable("no client in this test");
  }));
  // Creating the ApiClient only stores the builder.
  EXPECT_EQ(builds, 0);
  std::vector<std::thread> callers;
  // Sized in advance, so the references handed to the threads stay valid, and each thread writes
  // to its own element.
  std::vector<std::string> errors(4);
  for (auto& error : errors) {
    callers.emplace_back([&runtime, &client, &error] {
      const auto response = runtime->block_on(send_api_request(*client, request("/users/me")));
      error = response ? std::string("sent") : response.error();
    });
  }
  // Joining makes the threads' writes to errors visible here and ends their use of the locals they
  // captured by reference.
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(builds, 1);
  // Callers that did not run the build themselves also receive its result, not an error about a
  // missing client.
  for (const auto& error : errors) EXPECT_THAT(error, HasSubstr("no client in this test"));
  EXPECT_EQ(client->trust(), ApiClient::Trust::unusable);
  // Asking for the trust level uses the finished build and does not start a second one.
  EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace melvra::api
