// The stream proxy against scripted upstream origins on 127.0.0.1. The guard
// in these tests lets loopback addresses through (all but 127.0.0.2, which
// stands for a private address), so that a local origin can be fetched; the
// strict guard is exercised by its own tests and by the guard cases here.
#include "stream/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <sys/socket.h>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "net/client.h"
#include "stream/media_host.h"
#include "support/eventually.h"
#include "support/https_server.h"

namespace melvra::stream {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const Address kStandInPrivate = boost::asio::ip::make_address("127.0.0.2");

// Only the address check is replaced; the rest of the system guard stays. Tests that script name
// lookups take this guard and overwrite its lookup and lookup_async before handing it to start().
TargetGuard lenient_guard() {
  TargetGuard guard = TargetGuard::system();
  guard.forbidden = [](const Address& address) { return address == kStandInPrivate; };
  return guard;
}

// Result of one fetch. A status of 0 together with an error means that no answer head came. A
// status with an error means that the head came and the body then broke off, in which case body is
// left empty and the part that was received is dropped.
struct Page {
  unsigned status = 0;
  net::Headers headers;
  std::string body;
  std::optional<net::Error> error;  // the body did not arrive whole

  // nullopt means the header is absent, which the tests tell apart from a header with an empty
  // value. The value is copied out of headers, so it does not depend on the Page staying alive.
  std::optional<std::string> header(std::string_view name) const {
    auto value = net::find_header(headers, name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }
};

class StreamServer : public ::testing::Test {
 protected:
  // Each test gets its own runtime, server and page client. The client uses no proxy and follows
  // no redirects, so a test sees the very status and headers the stream server sent.
  void SetUp() override {
    auto runtime = core::Runtime::create({.workers = 2});
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    start(lenient_guard());
    net::ClientOptions options;
    options.proxy = net::Proxy::none();
    options.follow_redirects = false;
    auto page = net::Client::create(*runtime_, std::move(options));
    ASSERT_TRUE(page);
    page_.emplace(std::move(*page));
  }

  // A test may call this again for another guard or a shorter time-out. state_ then points to the
  // new server with its own port, so call it before building URLs with proxied(): a URL made
  // earlier still names the previous port.
  void start(TargetGuard guard, std::chrono::milliseconds timeout = 60s) {
    ServerOptions options;
    options.warm_up = false;
    options.guard = std::move(guard);
    options.stream_timeout = timeout;
    auto state = start_stream_server(*runtime_, std::nullopt, std::move(options));
    ASSERT_TRUE(state) << state.error();
    state_ = *state;
  }

  // The target goes into the query exactly as given, with no escaping. A test that wants an
  // encoded target has to pass it encoded, and an unescaped & in the target reaches the server as
  // it stands.
  std::string proxied(std::string_view target) const {
    return fmt::format("http://127.0.0.1:{}/stream?url={}", state_->port, target);
  }

  // Blocks the test thread until the whole answer is in or has failed. The coroutine lambda
  // captures nothing: client and request are parameters, which live in the coroutine's own frame
  // across its suspensions.
  Page fetch(net::Request request) {
    return runtime_->block_on([](net::Client page, net::Request sent) -> core::Task<Page> {
      Page out;
      auto sending = page.send(std::move(sent));
      auto response = co_await std::move(sending);
      // The send itself failed, so there is neither status nor header to report and status stays
      // 0.
      if (!response) {
        out.error = response.error();
        co_return out;
      }
      // Status and headers are stored before the body is read, so a body that breaks off still
      // leaves them for the test to check.
      out.status = response->status();
      out.headers = response->headers();
      auto reading = response->text();
      auto body = co_await std::move(reading);
      if (body) out.body = std::move(*body);
      else out.error = body.error();
      co_return out;
    }(*page_, std::move(request)));
  }
  Page get(std::string_view target) { return fetch(net::Request::get(proxied(target))); }

  // Members are destroyed in reverse order: the page client first, then the reference to the
  // server state, and last the runtime that both were created on.
  std::unique_ptr<core::Runtime> runtime_;
  std::shared_ptr<StreamState> state_;
  std::optional<net::Client> page_;
};

// Fits the answers of /stream and the router's refusals. Answers read from /failure name the app's
// own origin in Access-Control-Allow-Origin instead of the wildcard, so they are checked
// separately.
void expect_cors(const Page& page) {
  EXPECT_EQ(page.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(page.header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(page.header("Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(page.header("Access-Control-Expose-Headers"), "Content-Range, Content-Length, Accept-Ranges");
  EXPECT_EQ(page.header("Access-Control-Max-Age"), "86400");
}

// Every answer the router gives, refusals included, with the CORS headers.
TEST_F(StreamServer, RoutesRefusalsAndCorsOnEveryAnswer) {
  // The origin's whole answer is "x", so a case that expects 200 and "x" shows that the request
  // went through to upstream, while a refusal shows its own text or nothing.
  test::TestServer origin([](const test::SeenRequest&) { return test::Reply::text("x"); });
  const std::string port = std::to_string(state_->port);
  struct Case {
    std::string name;
    net::Request request;
    unsigned status;
    std::string body;
  };
  std::vector<Case> cases;
  // No server stands behind the target "x", so the 204 follows from the method alone: a preflight
  // is answered without fetching anything.
  cases.push_back({"preflight", net::Request{.method = "OPTIONS", .url = proxied("x")}, 204, ""});
  cases.push_back({"other path", net::Request::get("http://127.0.0.1:" + port + "/other?url=x"), 404, ""});
  cases.push_back({"other method", net::Request::post(proxied(origin.url("/a.mp3")), "x"), 405, ""});
  cases.push_back({"no target", net::Request::get("http://127.0.0.1:" + port + "/stream?foo=1"), 400,
                   "Missing url parameter"});
  cases.push_back({"ftp is never prefixed", net::Request::get(proxied("ftp://h/x")), 400,
                   "Invalid URL scheme: only http and https are allowed"});
  cases.push_back({"private literal", net::Request::get(proxied("http://127.0.0.2/a.mp3")), 403,
                   "Access to private or local IP addresses is prohibited"});
  // The capitals and the trailing dot are deliberate: "nas.LOCAL." is the same DNS name as
  // "nas.local", so the check on internal names has to ignore both differences.
  cases.push_back({"internal name", net::Request::get(proxied("http://nas.LOCAL./a.mp3")), 403,
                   "Access to localhost and internal hostnames is prohibited"});
  cases.push_back({"malformed", net::Request::get(proxied("http://[::1/x")), 400, "Malformed target URL"});
  cases.push_back({"rebound host name",
                   std::move(net::Request::get(proxied(origin.url("/a.mp3"))).header("Host", "attacker.example:" + port)),
                   403, "Host not allowed"});
  cases.push_back({"foreign page",
                   std::move(net::Request::get(proxied(origin.url("/a.mp3"))).header("Origin", "https://evil.example")),
                   403, "Origin not allowed"});
  // An opaque origin, sent as "null", may stream. The /failure route is stricter and refuses the
  // same value.
  cases.push_back({"own page", std::move(net::Request::get(proxied(origin.url("/a.mp3"))).header("Origin", "null")),
                   200, "x"});
  cases.push_back({"localhost name",
                   std::move(net::Request::get(proxied(origin.url("/a.mp3"))).header("Host", "LocalHost:" + port)),
                   200, "x"});
  // Not const, because each request is moved out of its case when it is sent.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Page page = fetch(std::move(c.request));
    ASSERT_FALSE(page.error) << page.error->text();
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.body, c.body);
    expect_cors(page);
  }
}

TEST_F(StreamServer, StreamsTheBodyWithMediaHeadersAndTheRange) {
  test::TestServer origin([](const test::SeenRequest&) {
    // Two tiny pieces and one of 307200 bytes, 20 ms apart, so the body reaches the proxy in parts
    // of very different sizes and has to come out joined in order.
    return test::Reply::stream({"ab", "cd", std::string(300 * 1024, 'e')}, 20ms)
        .header("Content-Range", "bytes 100-307301/999999");
  });
  // The content type comes from the text of the target when upstream names none.
  const std::string target = origin.url("/track?format=.flac&x=1");
  // The page sends its own User-Agent so that the check on what upstream saw can tell replacement
  // from forwarding; Range, in contrast, has to arrive unchanged.
  const Page page = fetch(std::move(net::Request::get(proxied(target))
                                        .header("Range", "bytes=100-")
                                        .header("User-Agent", "page-agent")));
  ASSERT_FALSE(page.error) << page.error->text();
  EXPECT_EQ(page.status, 200U);
  EXPECT_EQ(page.body, "abcd" + std::string(300 * 1024, 'e'));
  EXPECT_EQ(page.header("Content-Type"), "audio/flac");
  EXPECT_EQ(page.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(page.header("Content-Range"), "bytes 100-307301/999999");

  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].target, "/track?format=.flac&x=1") << "the &x=1 stays part of the target";
  EXPECT_THAT(seen[0].header("User-Agent").value_or(""), StartsWith("Mozilla/5.0 (Windows NT 10.0"));
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  // "*;q=0" rules out every coding other than identity. Lengths and byte ranges then count the
  // bytes of the media itself, not of a compressed form.
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity;q=1, *;q=0");
  EXPECT_EQ(seen[0].header("Range"), "bytes=100-");
  EXPECT_EQ(seen[0].header("Origin"), std::nullopt);
}

TEST_F(StreamServer, EncodedAndSchemeLessTargets) {
  // The origin echoes the request target, so the body the page gets shows the path and query that
  // the proxy made of the encoded text.
  test::TestServer origin([](const test::SeenRequest& request) { return test::Reply::text(request.target); });
  const std::string host = fmt::format("127.0.0.1:{}", origin.port());
  // Scheme-less targets become https; the origin speaks plain http, so
  // those fail to connect, which shows the scheme the proxy chose.
  EXPECT_EQ(get("http%3A%2F%2F" + host + "%2Fa.mp3%3Fx%3D1").body, "/a.mp3?x=1");
  // A single slash after the scheme is repaired to two, and the plain http scheme is kept rather
  // than raised to https.
  EXPECT_EQ(get("http:/" + host + "/b.mp3").body, "/b.mp3");
  const Page schemeless = get(host + "/c.mp3");
  EXPECT_EQ(schemeless.status, 502U);
  EXPECT_THAT(schemeless.body, StartsWith("Upstream error: connect"));
}

TEST_F(StreamServer, HeadCarriesOnlyTheUserAgentAndAnswersHeaders) {
  // The reply has a ten-byte body to take a length from. The page must see Content-Length 10 with
  // an empty body, as HTTP has it for HEAD.
  test::TestServer origin([](const test::SeenRequest&) {
    test::Reply reply;
    reply.body = "0123456789";
    reply.headers = {{"Content-Type", "audio/ogg"}};
    return reply;
  });
  // The page sends a Range on purpose: further down it must be missing from what the origin saw.
  const Page page = fetch(std::move(net::Request::head(proxied(origin.url("/a.ogg"))).header("Range", "bytes=0-1")));
  ASSERT_FALSE(page.error) << page.error->text();
  EXPECT_EQ(page.status, 200U);
  EXPECT_EQ(page.body, "");
  EXPECT_EQ(page.header("Content-Type"), "audio/ogg");
  EXPECT_EQ(page.header("Content-Length"), "10");
  EXPECT_EQ(page.header("Accept-Ranges"), "bytes");
  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].header("Range"), std::nullopt);
  EXPECT_EQ(seen[0].header("Accept-Encoding"), std::nullopt);

  // Nothing listens on the unused port, so the connection is refused. The 502 carries no
  // Content-Length, since on a HEAD answer a player would read one as the size of the media.
  const Page failed = fetch(net::Request::head(proxied(fmt::format("http://127.0.0.1:{}/x", test::unused_port()))));
  EXPECT_EQ(failed.status, 502U);
  EXPECT_THAT(failed.header("Content-Length"), std::nullopt);
}

// What a media element got from /stream is kept for its page: a refused
// connection, a name that does not resolve, an upstream error status and a
// refused target each read back from /failure by the app's own page alone,
// and a later success clears it.
TEST_F(StreamServer, TheLastFailureOfATargetIsKeptForTheAppsPages) {
  // Atomic because the test thread changes it later while the origin's handler may read it from
  // elsewhere.
  std::atomic<unsigned> status{404};
  test::TestServer origin([&](const test::SeenRequest&) { return test::Reply::text("page", status.load()); });
  TargetGuard guard = lenient_guard();
  guard.lookup = [](const std::string& host, std::uint16_t) -> std::expected<AddressList, std::string> {
    return std::unexpected("Name or service not known: " + host);
  };
  // The host is taken by value because a coroutine may still run after the caller's argument is
  // gone; its parameter copy lives in the frame.
  guard.lookup_async = [](std::string host) -> core::Task<std::expected<AddressList, std::string>> {
    co_return std::unexpected("Name or service not known: " + host);
  };
  // Replaces the server from SetUp. The lambda below reads state_->port on each call, so it asks
  // this new server.
  start(std::move(guard));
  // Asks /failure as the app's own page unless another origin is given; nullopt sends no Origin
  // header at all.
  const auto failure = [&](std::string_view target, std::optional<std::string> origin_header = "melvra-app://localhost") {
    auto request = net::Request::get(fmt::format("http://127.0.0.1:{}/failure?url={}", state_->port, target));
    if (origin_header) request.header("Origin", *origin_header);
    return fetch(std::move(request));
  };

  const std::string missing = origin.url("/missing.mp3");
  const std::string refused = fmt::format("http://127.0.0.1:{}/a.mp3", test::unused_port());
  const std::string unknown = "http://gone.example/a.mp3";
  // The order matters: a failure has to happen on /stream before /failure can tell it. A name that
  // does not resolve counts as an upstream error (502), not as a refused target (403).
  EXPECT_EQ(get(missing).status, 404U);
  EXPECT_EQ(get(refused).status, 502U);
  EXPECT_EQ(get(unknown).status, 502U);
  EXPECT_EQ(get("http://127.0.0.2/a.mp3").status, 403U);

  // Allow-Origin depends on who asks, so Vary: Origin must keep a cache from giving one origin's
  // answer to another. The last argument of parse turns exceptions off: a malformed body gives a
  // discarded value, which then fails the comparison instead of ending the test by a throw.
  const auto read = [&](std::string_view target) {
    const Page page = failure(target);
    EXPECT_EQ(page.status, 200U) << target;
    EXPECT_EQ(page.header("Access-Control-Allow-Origin"), "melvra-app://localhost");
    EXPECT_EQ(page.header("Vary"), "Origin");
    return Json::parse(page.body, nullptr, false);
  };
  // The status is upstream's own here. For the two connection failures that follow it is the 502
  // the proxy answered with.
  EXPECT_EQ(read(missing), (Json{{"status", 404}, {"error", "the server answered 404 Not Found"}}));
  const Json connect = read(refused);
  EXPECT_EQ(connect["status"], 502);
  EXPECT_THAT(connect["error"].get<std::string>(), StartsWith("Upstream error: connect"));
  const Json lookup = read(unknown);
  EXPECT_EQ(lookup["status"], 502);
  EXPECT_THAT(lookup["error"].get<std::string>(), HasSubstr("Name or service not known"));
  EXPECT_EQ(read("http://127.0.0.2/a.mp3"),
            (Json{{"status", 403}, {"error", "Access to private or local IP addresses is prohibited"}}));
  // The encoded form of a target is the same target.
  EXPECT_EQ(read("http%3A%2F%2F127.0.0.2%2Fa.mp3")["status"], 403);
  // A target with no failure on record reads as JSON null with status 200, the same answer as
  // after a success has cleared it.
  EXPECT_EQ(read(origin.url("/never-asked.mp3")), Json(nullptr));

  // Nobody else reads it: no origin, an opaque one, another site's.
  for (const auto& other : {std::optional<std::string>(), std::optional<std::string>("null"),
                            std::optional<std::string>("https://evil.example")}) {
    const Page page = failure(missing, other);
    EXPECT_EQ(page.status, 403U) << other.value_or("no origin");
    // The refusal must not give away the recorded failure, whose status and text both contain 404.
    EXPECT_EQ(page.body.find("404"), std::string::npos);
  }

  status = 200;
  EXPECT_EQ(get(missing).status, 200U);
  EXPECT_EQ(read(missing), Json(nullptr)) << "a success clears the failure";
}

TEST_F(StreamServer, OneRetryOnAGatewayError) {
  // fetch_add returns the count before adding, so only the first request after a reset to 0 gets
  // the 503 and later ones get second_status.
  std::atomic<int> calls{0};
  std::atomic<unsigned> second_status{200};
  test::TestServer origin([&](const test::SeenRequest&) {
    if (calls.fetch_add(1) == 0) return test::Reply::text("first", 503);
    return test::Reply::text("second", second_status.load());
  });
  Page page = get(origin.url("/a.mp3"));
  EXPECT_EQ(page.status, 200U);
  EXPECT_EQ(page.body, "second");
  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[1].header("Accept-Encoding"), std::nullopt) << "the retry sends only User-Agent, Accept and Range";

  // Back to 0, so that the next fetch meets the 503 first again, this time with a retry that fails
  // as well.
  calls = 0;
  second_status = 503;
  page = get(origin.url("/a.mp3"));
  EXPECT_EQ(page.status, 503U);
  // When the retry fails too, the page gets the first answer and not the retry's. The first
  // response therefore has to be kept until the outcome of the retry is known.
  EXPECT_EQ(page.body, "first");
}

TEST_F(StreamServer, RedirectChainsAreCountedAndChecked) {
  // Built without a handler because the handler needs origin.url(), which exists only once the
  // server does.
  test::TestServer origin;
  origin.set_handler([&origin](const test::SeenRequest& request) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    const int left = std::stoi(request.target.substr(5));
    if (left == 0) return test::Reply::text("arrived");
    // The digits after "/hop/" count the redirects still to come: /hop/2 leads to /hop/1, then to
    // /hop/0, which answers.
    return test::Reply::redirect(origin.url("/hop/" + std::to_string(left - 1)));
  });
  // /hop/9 takes nine redirects and arrives, while /hop/10 takes ten and is given up. The two
  // calls pin the limit from both sides.
  EXPECT_EQ(get(origin.url("/hop/9")).body, "arrived");
  const Page tenth = get(origin.url("/hop/10"));
  EXPECT_EQ(tenth.status, 502U);
  EXPECT_EQ(tenth.body, "Upstream error: redirect: Too many redirects");

  // The location carries a user name, a password, a query and a fragment, so that the error text
  // can be checked for what it hides.
  test::TestServer bouncer([&origin](const test::SeenRequest&) -> test::Reply {
    return test::Reply::redirect(fmt::format("http://user:pw@127.0.0.2:{}/private?token=1#f", origin.port()));
  });
  const Page refused = get(bouncer.url("/a.mp3"));
  EXPECT_EQ(refused.status, 502U);
  // The user part is gone, and query and fragment are each cut to an ellipsis (U+2026), so nothing
  // private from the location reaches the page. A forbidden redirect is a 502, unlike the 403 for
  // a target the page itself asked for.
  EXPECT_EQ(refused.body, fmt::format("Upstream error: redirect: SSRF blocked redirect to http://127.0.0.2:{}/private?\u2026#\u2026: "
                                      "Access to private or local IP addresses is prohibited",
                                      origin.port()));
}

TEST_F(StreamServer, PlaylistsAreRewrittenOnlyWhenTheyArrive) {
  std::atomic<unsigned> status{200};
  test::TestServer origin([&](const test::SeenRequest&) {
    return test::Reply::text("#EXTM3U\r\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\r\nseg1.ts\r\n", status.load());
  });
  // The same form that proxied() builds, so a rewritten entry leads the player back through this
  // server.
  const std::string prefix = fmt::format("http://127.0.0.1:{}/stream?url=", state_->port);
  // The playlist's own directory in percent-encoded form. Relative entries are resolved against
  // it: seg1.ts in /hls/index.m3u8 becomes .../hls/seg1.ts, encoded and put after the prefix.
  const std::string base = fmt::format("http%3A%2F%2F127.0.0.1%3A{}%2Fhls%2F", origin.port());
  Page page = get(origin.url("/hls/index.m3u8"));
  EXPECT_EQ(page.status, 200U);
  EXPECT_EQ(page.header("Content-Type"), "application/vnd.apple.mpegurl");
  // A playlist is answered whole whatever range is asked for, so the server must not offer ranges
  // for it.
  EXPECT_EQ(page.header("Accept-Ranges"), std::nullopt);
  // Both the URI attribute inside a tag and the plain segment line are rewritten. The rewrite also
  // turns CRLF into LF and drops the newline at the end.
  EXPECT_EQ(page.body, "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + prefix + base + "k.bin\"\n" + prefix + base +
                           "seg1.ts");

  // A range of a playlist would be rewritten as if it were whole: the
  // playlist is always fetched and answered whole.
  const std::string whole = page.body;
  page = fetch(std::move(net::Request::get(proxied(origin.url("/hls/index.m3u8"))).header("Range", "bytes=0-9")));
  EXPECT_EQ(page.status, 200U);
  EXPECT_EQ(page.body, whole);
  // back() is the latest request the origin saw, the one made for the ranged fetch just above.
  EXPECT_EQ(origin.requests().back().header("Range"), std::nullopt);
  page = fetch(net::Request::head(proxied(origin.url("/hls/index.m3u8"))));
  EXPECT_EQ(page.header("Content-Length"), std::nullopt) << "the upstream length is not the rewrite's";

  // An error answer is not treated as a playlist in spite of its .m3u8 name: the CRLF line ends
  // and the relative URI must come through untouched.
  status = 404;
  page = get(origin.url("/hls/index.m3u8"));
  EXPECT_EQ(page.status, 404U);
  EXPECT_THAT(page.body, StartsWith("#EXTM3U\r\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"")) << "passed through";
}

TEST_F(StreamServer, AnOversizedPlaylistIsRefused) {
  test::TestServer origin([](const test::SeenRequest&) {
    // 17 pieces of 1 MiB make 17 MiB, one more than the limit of 16.
    return test::Reply::stream(std::vector<std::string>(17, std::string(std::size_t{1} << 20, '#')), 0ms);
  });
  const Page page = get(origin.url("/live.m3u8"));
  // A proper 502 is still possible because the playlist is read before the page gets a head. With
  // plain media the status is already sent by the time a body fails.
  EXPECT_EQ(page.status, 502U);
  EXPECT_THAT(page.body, HasSubstr("larger than 16 MiB"));
}

// A playlist whose body breaks off is no error answer: it is an empty
// playlist, whole, for the player to give up on.
TEST_F(StreamServer, APlaylistWhoseBodyCannotBeReadIsAnEmptyPlaylist) {
  // The second case ends only through the time-out, so a short one keeps the test quick.
  start(lenient_guard(), 1s);
  const struct {
    const char* name;
    std::function<test::Reply()> reply;
  } cases[] = {
      {"closed before its declared length",
       [] {
         auto reply = test::Reply::stream({"#EXTM3U\n", "seg1.ts\n"}, 0ms);
         // The two pieces are 8 bytes each, so 16 of the 4096 declared bytes arrive before the
         // connection closes.
         reply.content_length = 4096;
         reply.close_after = true;
         return reply;
       }},
      {"silent before its end until the time-out",
       [] {
         auto reply = test::Reply::stream({"#EXTM3U\n"}, 0ms);
         reply.content_length = 4096;
         // The connection stays open with nothing more to come, so here only the server's time-out
         // can end the read.
         reply.hang_after = true;
         return reply;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestServer origin([&](const test::SeenRequest&) { return c.reply(); });
    const Page page = get(origin.url("/hls/index.m3u8"));
    EXPECT_FALSE(page.error) << page.error->text();
    EXPECT_EQ(page.status, 200U);
    EXPECT_EQ(page.header("Content-Type"), "application/vnd.apple.mpegurl");
    // A stated length of 0 makes this a complete answer, in contrast to a media body, which must
    // end with an error when it breaks off.
    EXPECT_EQ(page.header("Content-Length"), "0");
    EXPECT_EQ(page.body, "");
    expect_cors(page);
  }
}

// A body cut off by the time-out ends the page's connection without a proper
// end, so the page cannot take the part for the whole.
TEST_F(StreamServer, ABodyCutByTheTimeOutIsNotEndedCleanly) {
  // The five pieces have four gaps of 150 ms, 600 ms in all, so the time-out at 400 ms falls after
  // the first pieces and before the last.
  start(lenient_guard(), 400ms);
  test::TestServer origin([](const test::SeenRequest&) {
    return test::Reply::stream({"one", "two", "three", "four", "five"}, 150ms);
  });
  for (const bool known_length : {false, true}) {
    SCOPED_TRACE(known_length ? "with Content-Length" : "chunked");
    origin.set_handler([known_length](const test::SeenRequest&) {
      auto reply = test::Reply::stream({"one", "two", "three", "four", "five"}, 150ms);
      // 19 is the exact sum of the pieces, 3 + 3 + 5 + 4 + 4. Only the time-out can make the body
      // come up short, not a wrong length.
      if (known_length) reply.content_length = 19;
      else reply.chunked = true;
      return reply;
    });
    const Page page = get(origin.url("/slow.mp3"));
    // The head went out before the time-out struck, so the status stays 200 and the broken body is
    // the one sign of failure the page gets.
    EXPECT_EQ(page.status, 200U);
    ASSERT_TRUE(page.error) << "the page got a clean end after: " << page.body;
    EXPECT_TRUE(page.error->is_body()) << page.error->text();
  }
}

// An origin that writes until its writes fail, and tells when they did.
class EndlessOrigin {
 public:
  // Port 0 lets the system pick a free port. The socket listens before the thread starts, so
  // port() is valid and a client can connect as soon as the constructor returns. A single
  // connection is served.
  EndlessOrigin() {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      // The calls in this thread report through ec, since an exception leaving a thread function
      // would end the whole program.
      boost::system::error_code ec;
      auto socket = acceptor_.accept(ec);
      if (ec) return;
      boost::asio::streambuf head;
      boost::asio::read_until(socket, head, "\r\n\r\n", ec);
      const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n";
      boost::asio::write(socket, boost::asio::buffer(start), ec);
      // The chunk size is hexadecimal: 400 is 1024, the length of the string that follows. Change
      // the two together, or the proxy sees a malformed body.
      const std::string chunk = "400\r\n" + std::string(1024, 'a') + "\r\n";
      // The closing zero-size chunk is never sent, so from the proxy's side this body has no end
      // of its own.
      while (!ec && !stop_) {
        boost::asio::write(socket, boost::asio::buffer(chunk), ec);
        // A slow origin is the case under test: the page hangs up between writes.
        std::this_thread::sleep_for(5ms);
      }
      // Stays false when the loop ended because of stop_, so a true value means that the other
      // side went away.
      failed_ = bool(ec);
    });
  }
  // stop_ has to be set before the join, because otherwise the loop would go on for as long as its
  // writes succeed.
  ~EndlessOrigin() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool wait_for_failed_write(std::chrono::seconds limit) {
    return test::eventually([this] { return failed_.load(); }, limit);
  }

 private:
  // Must come before acceptor_, which is built from it. It is never run, as the calls here are
  // blocking ones.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// A page that goes away while the origin is slow to send ends the upstream
// transfer then, not when the next write to the page would fail.
TEST_F(StreamServer, APageThatHangsUpEndsTheUpstreamTransfer) {
  EndlessOrigin origin;
  runtime_->block_on([](net::Client page, std::string url) -> core::Task<void> {
    auto sending = page.send(net::Request::get(std::move(url)));
    auto response = co_await std::move(sending);
    EXPECT_TRUE(response);
    if (!response) co_return;
    // One chunk is read first, so that the transfer is known to be under way when the page leaves.
    auto reading = response->next_chunk();
    auto chunk = co_await std::move(reading);
    // Two checks in one: the read did not fail, and it gave data rather than the end of the body.
    EXPECT_TRUE(chunk && *chunk);
    // The response goes out of scope here: the page's connection closes.
  }(*page_, proxied(fmt::format("http://127.0.0.1:{}/live.mp3", origin.port()))));
  EXPECT_TRUE(origin.wait_for_failed_write(20s)) << "the proxy kept the upstream transfer open";
}

TEST_F(StreamServer, ReplacingTheClientKeepsRunningStreams) {
  test::TestServer origin([](const test::SeenRequest&) {
    return test::Reply::stream({"a", "b", "c", "d"}, 100ms);
  });
  // The promises are shared with the spawned coroutine, so they stay alive for it even when the
  // assertion on started leaves the test early.
  auto streaming = std::make_shared<std::promise<void>>();
  auto done = std::make_shared<std::promise<Page>>();
  auto started = streaming->get_future();
  auto result = done->get_future();
  runtime_->spawn([this, streaming, done, url = proxied(origin.url("/long.mp3"))]() -> core::Task<void> {
    Page out;
    auto sending = page_->send(net::Request::get(url));
    auto response = co_await std::move(sending);
    // Set whether or not the send succeeded, so a failed send shows up in the final body check
    // rather than as a long wait.
    streaming->set_value();
    if (response) {
      auto reading = response->text();
      auto body = co_await std::move(reading);
      // A body that broke off becomes an empty string, which fails the comparison with "abcd".
      out.body = body.value_or("");
    }
    done->set_value(std::move(out));
  });
  // The stream runs once the page has its answer's head; the body is still coming.
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  const auto before = state_->current_client();
  // The new client would go through a proxy on port 1 of this machine. A running stream that was
  // moved over to it could not finish, so the full "abcd" shows that the stream kept the client it
  // began with.
  state_->replace_client(net::parse_proxy_url("socks5://127.0.0.1:1").value());
  EXPECT_NE(state_->current_client(), before);
  EXPECT_EQ(result.get().body, "abcd");
}

// An origin that answers each request with the bytes its script gives, on
// a thread per connection: by connection and request number (from 0).
class ScriptedOrigin {
 public:
  // What the script orders for one request. Empty bytes with close set end the connection without
  // any answer.
  struct Step {
    std::string bytes;  // written as they are
    bool close = false;  // the connection ends after them
  };
  using Script = std::function<Step(int connection, int request)>;

  explicit ScriptedOrigin(Script script) : script_(std::move(script)) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    accepting_ = std::thread([this] {
      for (int connection = 0;; ++connection) {
        boost::system::error_code ec;
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(acceptor_.accept(ec));
        // The destructor sets stop_ and shuts the listening socket down, which makes the blocked
        // accept return; either sign ends this thread.
        if (ec || stop_) return;
        {
          // The lock is needed because connections() and the destructor read the list from the
          // test's thread. The socket is listed before its serving thread starts, so a connection
          // is counted before its first answer goes out.
          std::lock_guard lock(mutex_);
          sockets_.push_back(socket);
        }
        serving_.emplace_back([this, socket, connection] { serve(*socket, connection); });
      }
    });
  }
  ~ScriptedOrigin() {
    // stop_ comes first, so that the threads woken by the shutdowns see it and leave. Shutting the
    // sockets down wakes a blocked accept or read, which setting a flag alone would not do.
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      for (const auto& socket : sockets_) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    // The accepting thread is joined first because it is the one that adds to serving_. Once it
    // has ended, the list can be walked without a lock.
    accepting_.join();
    for (auto& thread : serving_) thread.join();
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }
  int requests() const { return requests_; }
  int connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(sockets_.size());
  }

 private:
  void serve(boost::asio::ip::tcp::socket& socket, int connection) {
    // Kept across requests: read_until may read past the blank line, and those bytes belong to the
    // next request. Only the head is consumed, so a request is taken to have no body, as with GET
    // and HEAD.
    boost::asio::streambuf in;
    for (int request = 0;; ++request) {
      boost::system::error_code ec;
      const std::size_t head = boost::asio::read_until(socket, in, "\r\n\r\n", ec);
      if (ec || stop_) return;
      in.consume(head);
      // Counted before the script runs, so a page that has its answer can rely on its request
      // being in the count.
      ++requests_;
      const Step step = script_(connection, request);
      boost::asio::write(socket, boost::asio::buffer(step.bytes), ec);
      if (ec || step.close) {
        // The socket object stays alive in sockets_ after this thread returns, so leaving the
        // function would not close the connection. This shutdown is what the other side sees as
        // its end.
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        return;
      }
    }
  }

  Script script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  // Mutable so that the const connections() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::thread accepting_;
  std::vector<std::thread> serving_;
};

// The length is stated, so the body ends without the connection closing and the connection can be
// used again.
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Heads our own reader does not take on reach the page as the usual client
// reads them.
TEST_F(StreamServer, UnusualHeadsAreReadAsTheUsualClientReadsThem) {
  const std::string big_field = "X-Big: " + std::string(40 * 1024, 'a') + "\r\n";
  // In turn: a header field of 40 KiB, an interim 100 answer ahead of the real one, and line ends
  // without the carriage return.
  const std::string heads[] = {
      "HTTP/1.1 200 OK\r\n" + big_field + "Content-Length: 2\r\n\r\nok",
      "HTTP/1.1 100 Continue\r\n\r\n" + std::string(kOk),
      "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head.substr(0, 40));
    // The answer is the same for each connection and request, so the test does not depend on how
    // many times upstream is asked.
    ScriptedOrigin origin([&](int, int) { return ScriptedOrigin::Step{head}; });
    const Page page = get(origin.url("/a.mp3"));
    EXPECT_EQ(page.status, 200U);
    EXPECT_EQ(page.body, "ok");
    EXPECT_FALSE(page.error);
  }
}

// A body that breaks off after its head reached the page ends the page's
// answer without a proper end, whatever broke it.
TEST_F(StreamServer, ABrokenPlainBodyIsNotEndedCleanly) {
  const std::string_view answers[] = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n",  // a bad chunk size
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",                         // shorter than its length
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",        // closed mid-body
  };
  for (const auto answer : answers) {
    SCOPED_TRACE(answer);
    // The true closes the connection after the bytes, so the unfinished bodies really end there
    // instead of leaving the proxy waiting.
    ScriptedOrigin origin([&](int, int) { return ScriptedOrigin::Step{std::string(answer), true}; });
    const Page page = get(origin.url("/a.mp3"));
    EXPECT_EQ(page.status, 200U);
    ASSERT_TRUE(page.error) << "the page got a clean end after: " << page.body;
    EXPECT_TRUE(page.error->is_body()) << page.error->text();
    EXPECT_EQ(origin.requests(), 1) << "nothing is fetched again once the page has the head";
  }
}

// A kept connection the origin closed (at once, or as the next request came)
// is replaced by a fresh one, and the page never knows.
TEST_F(StreamServer, AKeptConnectionTheOriginClosedIsReplaced) {
  for (const bool closes_at_once : {true, false}) {
    SCOPED_TRACE(closes_at_once ? "closed after its answer" : "closed at the next request");
    // Closed at once: connection 0 serves the first fetch, connection 1 the second and third.
    // Closed at the next request: connection 0 answers the first fetch, takes the second request
    // and ends without a byte, so that request is repeated on connection 1, which also serves the
    // third. Either way there are two connections.
    ScriptedOrigin origin([&](int connection, int request) {
      if (connection == 0 && request == 1) return ScriptedOrigin::Step{"", true};
      return ScriptedOrigin::Step{std::string(kOk), connection == 0 && closes_at_once};
    });
    for (int i = 0; i < 3; ++i) {
      const Page page = get(origin.url("/a.mp3"));
      EXPECT_EQ(page.status, 200U);
      EXPECT_EQ(page.body, "ok");
    }
    EXPECT_EQ(origin.connections(), 2) << "the second connection is kept for the third request";
  }
}

// The address a name has when the connection is made is the one checked,
// not the one it had when the target was.
TEST_F(StreamServer, TheAddressConnectedToIsTheOneChecked) {
  ScriptedOrigin origin([](int, int) { return ScriptedOrigin::Step{std::string(kOk)}; });
  TargetGuard guard = lenient_guard();
  // The two lookups disagree on purpose: this one, for checking the target, gives an allowed
  // address, while the asynchronous one, for connecting, gives the forbidden 127.0.0.2.
  guard.lookup = [](const std::string&, std::uint16_t) -> std::expected<AddressList, std::string> {
    return AddressList{boost::asio::ip::make_address("127.0.0.1")};
  };
  guard.lookup_async = [](std::string) -> core::Task<std::expected<AddressList, std::string>> {
    co_return AddressList{kStandInPrivate};
  };
  start(std::move(guard));
  const std::string target = origin.url("/a.mp3");
  // The last colon is the one before the port, so the substring is ":port/a.mp3" and only the host
  // is swapped for a name.
  const Page page = get("http://rebinding.example" + target.substr(target.rfind(':')));
  // A 403 would mean that the target check had refused it. The 502 with a connect error shows that
  // the check passed and the connection was stopped.
  EXPECT_EQ(page.status, 502U);
  EXPECT_THAT(page.body, StartsWith("Upstream error: connect: ")) << page.body;
  // The origin listens on the address the first lookup gave, so a request here would mean that the
  // proxy connected to that one.
  EXPECT_EQ(origin.requests(), 0);
}

TEST_F(StreamServer, AHeadThatNeverComesTimesOut) {
  start(lenient_guard(), 300ms);
  std::promise<void> release;
  // A shared future, because each connection runs the script on a thread of its own and more than
  // one may wait.
  auto released = release.get_future().share();
  ScriptedOrigin origin([released](int, int) {
    released.wait();
    return ScriptedOrigin::Step{std::string(kOk)};
  });
  const Page page = get(origin.url("/a.mp3"));
  // Has to happen before the test ends: the origin's destructor joins the serving thread, which
  // waits on this promise.
  release.set_value();
  EXPECT_EQ(page.status, 502U);
  EXPECT_THAT(page.body, StartsWith("Upstream error: timeout: operation timed out: Operation timed out after "));
}

TEST(StreamRequestPieces, TargetsFromTheQuery) {
  // The target is all the text after "url=" up to the end of the query, so an & belongs to it and
  // parameters placed after url are not split off. The search is for the text, not for a parameter
  // name, which is why "myurl=" matches too.
  const std::pair<std::string_view, std::optional<std::string>> queries[] = {
      {"url=https://h/a.mp3?x=1&y=2", "https://h/a.mp3?x=1&y=2"},
      {"myurl=https://h/x", "https://h/x"},
      {"a=1&url=h/x", "h/x"},
      {"foo=1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [query, target] : queries) EXPECT_EQ(target_from_query(query), target) << query;

  // Decoding is all or nothing. It is done only for text that starts with an encoded http or https
  // prefix and decodes to valid UTF-8; otherwise the text comes back unchanged. Hex digits may be
  // in either case.
  const std::pair<std::string_view, std::string_view> decoded[] = {
      {"https%3A%2F%2Fhost%2Fa.mp3", "https://host/a.mp3"},
      {"http%3a%2F%2Fhost%2F%D0%B0", "http://host/\xD0\xB0"},
      {"https%3A%2F%2Fhost%2F%FF", "https%3A%2F%2Fhost%2F%FF"},  // not UTF-8: kept
      {"host%2Fa.mp3", "host%2Fa.mp3"},                          // not one of the prefixes
  };
  for (const auto& [text, out] : decoded) EXPECT_EQ(decode_target(text), out) << text;

  const std::pair<std::string_view, std::string_view> repaired[] = {
      {"https://host/a.mp3", "https://host/a.mp3"},
      {"http://host/a.mp3", "http://host/a.mp3"},
      {"https:/host/a.mp3", "https://host/a.mp3"},
      {"https:///host/a.mp3", "https:///host/a.mp3"},  // already a scheme and slashes
      {"https:host/a.mp3", "https:host/a.mp3"},  // the URL parser reads it as https://host/a.mp3
      {"http:/host/a.mp3", "http://host/a.mp3"},
      {"host/a.mp3", "https://host/a.mp3"},
      {"host:8443/a.mp3", "https://host:8443/a.mp3"},
      {"ftp://h/x", "ftp://h/x"},
      {"data:audio/mpeg,abc", "data:audio/mpeg,abc"},
      {"file:///etc/passwd", "file:///etc/passwd"},
  };
  for (const auto& [text, out] : repaired) EXPECT_EQ(repair_scheme(text), out) << text;
}

TEST(StreamRequestPieces, MediaHostHeadersAndContentTypes) {
  EXPECT_EQ(media_host_headers("https://cf-media.sndcdn.com/a.mp3").referer, "https://soundcloud.com/");
  EXPECT_EQ(media_host_headers("https://cf-media.sndcdn.com/a.mp3").origin, std::nullopt);
  EXPECT_EQ(media_host_headers("https://s3.storage.yandex.net/x").referer, "https://music.yandex.ru/");
  // Some hosts need both headers. Origin is scheme and host without a trailing slash, while
  // Referer is a URL and ends in one.
  const auto vk = media_host_headers("https://cs1-2.vkuseraudio.net/a.mp3");
  EXPECT_EQ(vk.origin, "https://vk.com");
  EXPECT_EQ(vk.referer, "https://vk.com/");
  EXPECT_EQ(media_host_headers("https://sp-ad-cf.audio.tidal.com/x").origin, "https://listen.tidal.com");
  EXPECT_EQ(media_host_headers("https://example.com/a.mp3").referer, std::nullopt);

  // The ending is looked for in the whole text, the query included, so "?f=.mp4" counts. With both
  // .ogg and .flac present the answer is flac. Opus maps to audio/ogg, the type of its usual
  // container.
  const std::pair<std::string_view, std::string_view> types[] = {
      {"https://h/a.flac", "audio/flac"}, {"https://h/a.ogg", "audio/ogg"},   {"https://h/a.opus", "audio/ogg"},
      {"https://h/a.m4a", "audio/mp4"},   {"https://h/a?f=.mp4", "audio/mp4"}, {"https://h/a.mp3", "audio/mpeg"},
      {"https://h/x.ogg.flac", "audio/flac"},
  };
  for (const auto& [target, type] : types) EXPECT_EQ(fallback_content_type(target), type) << target;
}

TEST(StreamRequestPieces, UpstreamErrorsAreCutAtACharacterBoundary) {
  std::string cause;
  // 400 letters are 800 bytes, enough to pass the limit whether it is counted in characters or in
  // bytes.
  for (int i = 0; i < 400; ++i) cause += "\xD0\xBE";  // Cyrillic o, two bytes each
  const net::Error error(net::ErrorKind::connect, net::ErrorPhase::connecting, "https://h/x", {"refused", cause});
  const std::string description = describe_upstream_error(error);
  EXPECT_THAT(description, StartsWith("connect: refused: \xD0\xBE"));
  // The limit is 300 characters, not bytes. The prefix "connect: refused: " takes 18, which leaves
  // 282 letters of two bytes: 18 + 564 = 582 bytes. A cut in the middle of a letter would give an
  // odd number of bytes after the prefix and invalid UTF-8.
  EXPECT_EQ(description.size(), std::string("connect: refused: ").size() + (300 - 18) * 2);
  const net::Error timeout(net::ErrorKind::timeout, net::ErrorPhase::body, "https://h/x", {"operation timed out"});
  // The description holds the kind and the causes only; neither the URL nor the phase given to the
  // error appears in it.
  EXPECT_EQ(describe_upstream_error(timeout), "timeout: operation timed out");
}

}  // namespace
}  // namespace melvra::stream
