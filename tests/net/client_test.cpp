// The HTTP client against real servers on 127.0.0.1.
#include "net/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "support/eventually.h"
#include "support/https_server.h"
#include "support/temp_home.h"
#include "support/test_pki.h"

namespace melvra::net {
namespace {

using test::Reply;
using test::SeenRequest;
using test::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1); else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

struct Fetched {
  unsigned status = 0;
  std::string version;
  std::string url;
  Headers headers;
  std::string body;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = core::Runtime::create({.workers = 2});
    ASSERT_TRUE(created) << created.error();
    runtime = std::move(*created);
  }

  Client make(ClientOptions options = {}) {
    auto client = Client::create(*runtime, std::move(options));
    if (!client) throw std::runtime_error(client.error().text());
    return std::move(*client);
  }
  static ClientOptions direct() {
    ClientOptions options;
    options.proxy = Proxy::none();
    return options;
  }

  Result<Fetched> fetch(const Client& client, Request request) {
    return runtime->block_on([&]() -> Task<Result<Fetched>> {
      auto sending = client.send(std::move(request));
      auto response = co_await std::move(sending);
      if (!response) co_return std::unexpected(response.error());
      auto reading = response->text();
      auto body = co_await std::move(reading);
      if (!body) co_return std::unexpected(body.error());
      co_return Fetched{response->status(), response->version(), response->url(), response->headers(), *body};
    }());
  }

  std::unique_ptr<core::Runtime> runtime;
};

std::vector<std::pair<std::string, std::string>> only_x_headers(const SeenRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& header : request.headers) {
    if (header.first.starts_with("X-")) out.push_back(header);
  }
  return out;
}

TEST_F(ClientTest, RoundTripKeepsHeaderOrderRepeatsAndBodyBytes) {
  TestServer server([](const SeenRequest& request) {
    return Reply::text("echo:" + request.body, 201)
        .header("Set-Cookie", "a=1")
        .header("X-Mixed", "first")
        .header("Set-Cookie", "b=2");
  });
  auto options = direct();
  options.user_agent = "melvra-test/1";
  Client client = make(std::move(options));

  auto got = fetch(client, Request::get(server.url("/get?q=1"))
                               .header("X-B", "2")
                               .header("X-A", "1")
                               .header("X-B", "3")
                               .header("X-Empty", ""));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 201U);
  EXPECT_EQ(got->version, "HTTP/1.1");
  EXPECT_EQ(got->url, server.url("/get?q=1"));
  EXPECT_EQ(got->body, "echo:");
  EXPECT_THAT(got->headers, ::testing::IsSupersetOf({Pair("Set-Cookie", "a=1"), Pair("Set-Cookie", "b=2")}));
  std::vector<std::string> cookies;
  for (const auto& [name, value] : got->headers) {
    if (name == "Set-Cookie") cookies.push_back(value);
  }
  EXPECT_THAT(cookies, ElementsAre("a=1", "b=2"));

  // A 2 MiB body with NUL bytes, a method that libcurl has no switch for, and
  // a request that sets its own User-Agent and Content-Type.
  std::string big(2 * 1024 * 1024, 'x');
  big[10] = '\0';
  Request post{.method = "PUT", .url = server.url("/put"), .body = big};
  post.header("User-Agent", "own/2").header("Content-Type", "application/octet-stream");
  auto put = fetch(client, std::move(post));
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(put->body.size(), big.size() + 5);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/get?q=1");
  EXPECT_THAT(only_x_headers(seen[0]),
              ElementsAre(Pair("X-B", "2"), Pair("X-A", "1"), Pair("X-B", "3"), Pair("X-Empty", "")));
  EXPECT_EQ(seen[0].header("User-Agent"), "melvra-test/1");
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));

  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body, big);
  EXPECT_EQ(seen[1].count("User-Agent"), 1U);
  EXPECT_EQ(seen[1].header("User-Agent"), "own/2");
  EXPECT_EQ(seen[1].count("Content-Type"), 1U);
  EXPECT_EQ(seen[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[1].header("Expect"), std::nullopt);  // no 100-continue round trip

  // A POST without a Content-Type gets none, not libcurl's form type.
  ASSERT_TRUE(fetch(client, Request::post(server.url("/post"), "a=b")));
  EXPECT_EQ(server.requests().back().header("Content-Type"), std::nullopt);

  // HEAD: the head of the answer, no body awaited.
  auto head = fetch(client, Request::head(server.url("/head")));
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 201U);
  EXPECT_EQ(find_header(head->headers, "content-length"), "5");
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(server.requests().back().method, "HEAD");
}

// Transfers reuse libcurl's handles: nothing of one request may show in the
// next, and connections that the server closes (their socket numbers then
// come back for new ones) must not leave a stale watch behind.
TEST_F(ClientTest, LaterRequestsCarryNothingOverFromEarlierOnes) {
  TestServer server([](const SeenRequest& request) {
    auto reply = Reply::text("answer to " + request.method);
    reply.close_after = request.target.starts_with("/close");
    return reply;
  });
  auto options = direct();
  options.timeout = std::chrono::seconds(20);  // a lost socket event fails the test instead of hanging it
  Client client = make(std::move(options));

  Request put{.method = "PUT", .url = server.url("/close/put"), .body = "payload"};
  put.header("X-Only-Once", "1").header("Content-Type", "text/plain");
  ASSERT_TRUE(fetch(client, std::move(put)));
  ASSERT_TRUE(fetch(client, Request::head(server.url("/head"))));
  for (int round = 0; round < 6; ++round) {
    const std::string path = round % 2 == 0 ? "/close/" : "/keep/";
    auto got = fetch(client, Request::get(server.url(path + std::to_string(round))));
    ASSERT_TRUE(got) << round << ": " << got.error().text();
    EXPECT_EQ(got->body, "answer to GET") << round;  // HEAD's "no body" did not stay either
    EXPECT_EQ(got->url, server.url(path + std::to_string(round))) << "the URL is this request's own";
  }
  auto posted = fetch(client, Request::post(server.url("/keep/post"), "again"));
  ASSERT_TRUE(posted) << posted.error().text();
  EXPECT_EQ(posted->body, "answer to POST");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 9U);
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(seen.back().body, "again");
  seen.pop_back();
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "payload");
  EXPECT_EQ(seen[1].method, "HEAD");
  for (std::size_t i = 2; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "GET") << i;
    EXPECT_EQ(seen[i].body, "") << i;
    EXPECT_EQ(seen[i].count("X-Only-Once"), 0U) << i;
    EXPECT_EQ(seen[i].count("Content-Type"), 0U) << i;
    EXPECT_EQ(seen[i].count("Content-Length"), 0U) << i;
  }
  // A new connection after each one the server closed, and one kept for the
  // requests in between.
  EXPECT_EQ(server.connections(), 5U);
}

TEST_F(ClientTest, BuilderErrorsNeverReachTheWire) {
  TestServer server([](const SeenRequest&) { return Reply::text("ok"); });
  Client client = make(direct());
  const Request bad[] = {
      Request::get(server.url("/")).header("X-A", "1\r\nX-Injected: yes"),
      Request::get(server.url("/")).header("X-A\nX-Injected", "yes"),
      Request::get(server.url("/")).header("X-A", std::string("a\0b", 3)),
      Request{.method = "GE T", .url = server.url("/")},
      Request{.method = "GET\r\nX: y", .url = server.url("/")},
      Request::get("ftp://127.0.0.1/file"),
      Request::get("not a url"),
  };
  for (const auto& request : bad) {
    auto got = fetch(client, request);
    ASSERT_FALSE(got) << request.method << " " << request.url;
    EXPECT_TRUE(got.error().is_builder()) << got.error().text();
    EXPECT_THAT(got.error().text(), ::testing::StartsWith("builder error"));
  }
  EXPECT_EQ(fetch(client, Request{.method = "GE T", .url = server.url("/")}).error().text(),
            "builder error: invalid HTTP method");
  EXPECT_EQ(server.connections(), 0U);
}

TEST_F(ClientTest, PinnedRootsIgnoreSystemAndEnvironmentTrust) {
  test::TempHome home;
  test::TestCa pinned("Pinned CA");
  test::TestCa other("Other CA");
  const auto other_file = home.path() / "other-ca.pem";
  test::write_file(other_file, other.cert_pem());
  // OpenSSL's default locations would trust the other CA.
  ScopedEnv cert_file("SSL_CERT_FILE", other_file.c_str());
  ScopedEnv cert_dir("SSL_CERT_DIR", home.path().c_str());

  TestServer by_other([](const SeenRequest&) { return Reply::text("other"); }, {.tls = other.issue_default()});
  TestServer by_pinned([](const SeenRequest&) { return Reply::text("pinned"); }, {.tls = pinned.issue_default()});

  auto options = direct();
  options.roots = RootStore::only({pinned.cert_pem()});
  Client client = make(std::move(options));

  auto refused = fetch(client, Request::get(by_other.url("/", "localhost")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_connect()) << refused.error().text();
  EXPECT_THAT(refused.error().text(), HasSubstr("error sending request for url (" + by_other.url("/", "localhost") + ")"));
  EXPECT_THAT(refused.error().text(), HasSubstr("certificate"));
  EXPECT_TRUE(by_other.requests().empty());

  auto accepted = fetch(client, Request::get(by_pinned.url("/", "localhost")));
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(accepted->body, "pinned");

  // Extra roots on top of the system bundle work as well.
  auto extra = direct();
  extra.roots = RootStore::system_roots({pinned.cert_pem()});
  auto with_system = fetch(make(std::move(extra)), Request::get(by_pinned.url("/", "127.0.0.1")));
  ASSERT_TRUE(with_system) << with_system.error().text();
}

TEST_F(ClientTest, ConnectToMapsMadeUpDomainsWhileTlsChecksTheName) {
  test::TestCa ca;
  TestServer server([](const SeenRequest&) { return Reply::text("api"); }, {.tls = ca.issue_default()});
  const std::string port = std::to_string(server.port());
  auto options = direct();
  options.roots = RootStore::only({ca.cert_pem()});
  options.connect_to = {std::string(test::kTestApiHost) + ":443:127.0.0.1:" + port, "::127.0.0.1:" + port};
  Client client = make(std::move(options));

  for (const char* host : {test::kTestApiHost, test::kTestFallbackApiHost}) {
    auto got = fetch(client, Request::get(std::string("https://") + host + "/v1/ping"));
    ASSERT_TRUE(got) << host << ": " << got.error().text();
    EXPECT_EQ(got->body, "api");
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.server_name, host);
    EXPECT_EQ(seen.header("Host"), host);
  }
  // The catch-all entry reaches the server, but its certificate does not name this host.
  auto wrong = fetch(client, Request::get("https://other.melvra.test/"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is_connect()) << wrong.error().text();
}

#ifdef MELVRA_TEST_HOOKS
TEST_F(ClientTest, TestHookVariablesApplyToEveryClient) {
  test::TempHome home;
  test::TestCa ca;
  TestServer server([](const SeenRequest&) { return Reply::text("hooked"); }, {.tls = ca.issue_default()});
  const auto roots_file = home.path() / "roots.pem";
  test::write_file(roots_file, ca.cert_pem());
  const std::string map = std::string(test::kTestApiHost) + ":443:127.0.0.1:" + std::to_string(server.port());
  ScopedEnv roots("MELVRA_TEST_EXTRA_ROOTS", roots_file.c_str());
  ScopedEnv connect_to("MELVRA_TEST_CONNECT_TO", (" " + map + " ,").c_str());

  auto got = fetch(make(direct()), Request::get(std::string("https://") + test::kTestApiHost + "/x"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->body, "hooked");
}
#endif

TEST_F(ClientTest, RedirectsAreFollowedByOurPolicy) {
  TestServer server;
  server.set_handler([&server](const SeenRequest& request) {
    const std::string& target = request.target;
    if (target.starts_with("/hop/")) {
      const int left = std::stoi(target.substr(5));
      if (left == 0) return Reply::text("arrived:" + request.method + ":" + request.body);
      return Reply::redirect("/hop/" + std::to_string(left - 1));
    }
    if (target == "/see-other") return Reply::redirect("/hop/0", 303);
    if (target == "/temporary") return Reply::redirect("/hop/0", 307);
    if (target == "/found") return Reply::redirect("/hop/0", 302);
    if (target == "/cross") return Reply::redirect(server.url("/hop/0", "localhost"));
    if (target == "/to-ftp") return Reply::redirect("ftp://127.0.0.1/x");
    return Reply::text("?", 404);
  });
  const std::string base = server.origin();

  struct Seen {
    std::vector<std::string> chain;
    std::string next;
  };
  std::mutex mutex;
  std::vector<Seen> decisions;
  auto options = direct();
  options.redirect_policy = [&](const std::vector<std::string>& chain, const std::string& next)
      -> std::expected<bool, std::string> {
    std::lock_guard lock(mutex);
    decisions.push_back({chain, next});
    if (next.ends_with("/hop/13")) return std::unexpected(std::string("refused by test policy"));
    if (next.ends_with("/hop/23")) return false;
    return true;
  };
  options.max_redirects = 3;
  Client client = make(std::move(options));

  // Followed: the policy sees the growing chain.
  auto followed = fetch(client, Request::get(base + "/hop/3"));
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->body, "arrived:GET:");
  EXPECT_EQ(followed->url, base + "/hop/0");
  ASSERT_EQ(decisions.size(), 3U);
  EXPECT_THAT(decisions[0].chain, ElementsAre(base + "/hop/3"));
  EXPECT_EQ(decisions[0].next, base + "/hop/2");
  EXPECT_THAT(decisions[2].chain, ElementsAre(base + "/hop/3", base + "/hop/2", base + "/hop/1"));
  EXPECT_EQ(decisions[2].next, base + "/hop/0");

  // One past the limit.
  auto too_many = fetch(client, Request::get(base + "/hop/4"));
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(too_many.error().is_redirect());
  EXPECT_EQ(too_many.error().text(), "error following redirect for url (" + base + "/hop/1): too many redirects");

  // Refused by the policy: a redirect error carrying the policy's text.
  auto refused = fetch(client, Request::get(base + "/hop/14"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_redirect());
  EXPECT_EQ(refused.error().cause_text(), "refused by test policy");

  // Stopped by the policy: the redirect response itself.
  auto stopped = fetch(client, Request::get(base + "/hop/24"));
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->status, 302U);
  EXPECT_EQ(find_header(stopped->headers, "location"), "/hop/23");

  auto to_ftp = fetch(client, Request::get(base + "/to-ftp"));
  ASSERT_FALSE(to_ftp);
  EXPECT_TRUE(to_ftp.error().is_redirect());

  // Method and body after 303/302 (become GET) and 307 (kept).
  struct MethodCase {
    const char* path;
    const char* body;
  };
  for (const auto& c : {MethodCase{"/see-other", "arrived:GET:"}, MethodCase{"/found", "arrived:GET:"},
                        MethodCase{"/temporary", "arrived:POST:payload"}}) {
    auto got = fetch(client, Request::post(base + c.path, "payload").header("Content-Type", "text/plain"));
    ASSERT_TRUE(got) << c.path << ": " << got.error().text();
    EXPECT_EQ(got->body, c.body) << c.path;
    const auto last = server.requests().back();
    EXPECT_EQ(last.header("Content-Type").has_value(), std::string(c.body).ends_with("payload")) << c.path;
  }

  // Credentials stay with their origin; other headers travel on.
  auto crossed = fetch(client, Request::get(base + "/cross").header("Authorization", "Bearer t").header("X-Keep", "1"));
  ASSERT_TRUE(crossed) << crossed.error().text();
  const auto seen = server.requests();
  const auto& first = seen[seen.size() - 2];
  const auto& second = seen.back();
  EXPECT_EQ(first.header("Authorization"), "Bearer t");
  EXPECT_EQ(second.header("Host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(second.header("Authorization"), std::nullopt);
  EXPECT_EQ(second.header("X-Keep"), "1");

  // Following switched off: the first answer comes back as it is.
  auto off = direct();
  off.follow_redirects = false;
  auto raw = fetch(make(std::move(off)), Request::get(base + "/hop/1"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302U);
}

TEST_F(ClientTest, ResolveHookRefusesOrPinsAddresses) {
  TestServer server([](const SeenRequest&) { return Reply::text("pinned"); });
  std::mutex mutex;
  std::vector<std::string> asked;
  auto options = direct();
  options.resolve = [&](std::string host) -> Task<std::expected<Addresses, std::string>> {
    {
      std::lock_guard lock(mutex);
      asked.push_back(host);
    }
    if (host == "blocked.melvra.test") co_return std::unexpected(std::string("blocked by test hook"));
    if (host == "empty.melvra.test") co_return Addresses{};
    co_return Addresses{boost::asio::ip::make_address("127.0.0.1")};
  };
  Client client = make(std::move(options));
  const std::string port = std::to_string(server.port());

  for (const char* host : {"blocked.melvra.test", "empty.melvra.test"}) {
    const std::string url = std::string("http://") + host + ":" + port + "/x";
    auto refused = fetch(client, Request::get(url));
    ASSERT_FALSE(refused) << host;
    EXPECT_TRUE(refused.error().is_connect()) << refused.error().text();
    EXPECT_THAT(refused.error().text(), HasSubstr("error sending request for url (" + url + "): dns error"));
  }
  EXPECT_THAT(fetch(client, Request::get("http://blocked.melvra.test:" + port + "/")).error().text(),
              HasSubstr("blocked by test hook"));
  EXPECT_EQ(server.connections(), 0U);

  // A name that no resolver knows reaches exactly the address the hook gave.
  auto pinned = fetch(client, Request::get("http://pinned.melvra.test:" + port + "/y"));
  ASSERT_TRUE(pinned) << pinned.error().text();
  EXPECT_EQ(pinned->body, "pinned");
  EXPECT_EQ(server.requests().back().header("Host"), "pinned.melvra.test:" + port);

  // Address literals are not looked up.
  asked.clear();
  ASSERT_TRUE(fetch(client, Request::get(server.url("/z"))));
  EXPECT_TRUE(asked.empty());
}

TEST_F(ClientTest, ConnectionFailuresAndTimeoutsHaveTheirKinds) {
  TestServer server;
  server.set_handler([](const SeenRequest& request) {
    if (request.target == "/hang") return Reply::hang();
    if (request.target == "/close") return Reply::close();
    // The head and part of the body, then silence.
    Reply reply = Reply::stream({"partial"}, std::chrono::milliseconds(0));
    reply.content_length = 1000;
    reply.hang_after = true;
    return reply;
  });
  Client client = make(direct());
  const auto timeout = std::chrono::milliseconds(300);

  const std::string refused_url = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/x";
  auto refused = fetch(client, Request::get(refused_url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::connect);
  EXPECT_THAT(refused.error().text(), HasSubstr("error sending request for url (" + refused_url + "): "));

  // User info never shows in texts.
  auto secret = fetch(client, Request::get("http://alice:s3cret@127.0.0.1:" + std::to_string(test::unused_port()) + "/"));
  ASSERT_FALSE(secret);
  EXPECT_THAT(secret.error().text(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(secret.error().text(), Not(HasSubstr("alice")));

  auto hung = fetch(client, Request::get(server.url("/hang")).with_timeout(timeout));
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().is_timeout());
  EXPECT_FALSE(hung.error().is_connect());
  EXPECT_THAT(hung.error().text(),
              ::testing::StartsWith("error sending request for url (" + server.url("/hang") + "): operation timed out"));

  auto closed = fetch(client, Request::get(server.url("/close")));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::request);
  EXPECT_THAT(closed.error().text(), HasSubstr("error sending request"));

  // The time-out covers the body too; the client's default applies. (Long
  // enough for the head to arrive first on a busy machine.)
  auto options = direct();
  options.timeout = std::chrono::milliseconds(1000);
  auto stalled = fetch(make(std::move(options)), Request::get(server.url("/stall")));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().is_timeout());
  EXPECT_TRUE(stalled.error().is_body());
  EXPECT_THAT(stalled.error().text(), ::testing::StartsWith("error reading response body for url ("));
}

std::vector<std::string> numbered_chunks(std::size_t count, std::size_t size) {
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < count; ++i) chunks.emplace_back(size, static_cast<char>('a' + i % 26));
  return chunks;
}

TEST_F(ClientTest, StreamedBodyIsHeldToTheBufferLimitWhileTheReaderIsSlow) {
  constexpr std::size_t kLimit = 64 * 1024;
  const auto chunks = numbered_chunks(128, 64 * 1024);  // 8 MiB, sent as fast as the socket takes it
  std::string expected;
  for (const auto& chunk : chunks) expected += chunk;
  TestServer server([&](const SeenRequest& request) {
    if (request.target == "/trickle") {
      Reply reply = Reply::stream({"one,", "two,", "three"}, std::chrono::milliseconds(30));
      reply.chunked = true;
      return reply;
    }
    return Reply::stream(chunks, std::chrono::milliseconds(0));
  });
  Client client = make(direct());

  struct Outcome {
    std::string body;
    std::size_t largest_piece = 0;
    std::set<const char*> storages;  // where the pieces were, read into buffers handed back
    BodyStats stats;
    std::optional<Error> error;
  };
  // Reads with next_chunk, or with next_chunk_into handing the same buffer back.
  const auto read_slowly = [&](Request request, bool into) {
    return runtime->block_on([&]() -> Task<Outcome> {
      Outcome out;
      auto sending = client.send(std::move(request));
      auto response = co_await std::move(sending);
      if (!response) {
        out.error = response.error();
        co_return out;
      }
      std::string buffer;
      for (;;) {
        if (into) {
          auto reading = response->next_chunk_into(buffer);
          auto more = co_await std::move(reading);
          if (!more) {
            out.error = more.error();
            break;
          }
          if (!*more) break;
          out.storages.insert(buffer.data());
        } else {
          auto reading = response->next_chunk();
          auto chunk = co_await std::move(reading);
          if (!chunk) {
            out.error = chunk.error();
            break;
          }
          if (!*chunk) break;
          buffer = std::move(**chunk);
        }
        out.largest_piece = std::max(out.largest_piece, buffer.size());
        out.body += buffer;
        // A slow reader is the case under test: the transfer has to pause for it.
        co_await core::sleep_for(std::chrono::milliseconds(1));
      }
      out.stats = response->body_stats();
      co_return out;
    }());
  };

  for (const bool into : {false, true}) {
    SCOPED_TRACE(into ? "next_chunk_into" : "next_chunk");
    // The time-out only turns a stalled transfer into a failure instead of a hang.
    Request big = Request::get(server.url("/big")).with_timeout(std::chrono::seconds(60));
    big.body_buffer_limit = kLimit;
    const auto outcome = read_slowly(std::move(big), into);
    ASSERT_FALSE(outcome.error) << outcome.error->text();
    EXPECT_EQ(outcome.body.size(), expected.size());
    EXPECT_TRUE(outcome.body == expected);
    EXPECT_LE(outcome.stats.peak_buffered, kLimit);
    EXPECT_LE(outcome.largest_piece, kLimit);
    EXPECT_GT(outcome.stats.pauses, 0U);  // the transfer really waited for the reader
    EXPECT_EQ(outcome.stats.received, expected.size());
    // The buffers handed back carry the body: a few, not one per piece.
    if (into) {
      EXPECT_LE(outcome.storages.size(), 16U);
    }

    // A chunked body that arrives piece by piece.
    const auto trickle = read_slowly(Request::get(server.url("/trickle")), into);
    ASSERT_FALSE(trickle.error) << trickle.error->text();
    EXPECT_EQ(trickle.body, "one,two,three");
  }
}

TEST_F(ClientTest, TimeoutCutsOffABodyThatTheReaderHoldsBack) {
  // Far more than the socket buffers hold, so the transfer cannot finish
  // while it is paused. Shared, not copied into each answer: under
  // ThreadSanitizer copying 64 MiB takes longer than the whole time-out.
  const auto chunks = std::make_shared<const std::vector<std::string>>(numbered_chunks(64, 1024 * 1024));
  TestServer server([&](const SeenRequest&) { return Reply::stream_shared(chunks, std::chrono::milliseconds(0)); });
  Client client = make(direct());
  // The reader takes the head and a first piece, then holds back until the
  // time-out has ended the transfer (the server's write to the connection
  // fails), and reads on.
  const auto read_slowly = [&]() -> Result<std::size_t> {
    const std::size_t cut_before = server.cut_answers();
    // Held in an optional: a task's value must have a default.
    auto head = runtime->block_on([&]() -> Task<std::optional<Result<Response>>> {
      auto sending = client.send(Request::get(server.url("/")).with_timeout(std::chrono::milliseconds(2000)));
      co_return co_await std::move(sending);
    }());
    if (!*head) return std::unexpected(head->error());
    Response* response = &**head;
    const auto read = [&]() -> Task<Result<std::size_t>> {
      auto reading = response->next_chunk();
      auto chunk = co_await std::move(reading);
      if (!chunk) co_return std::unexpected(chunk.error());
      co_return *chunk ? (*chunk)->size() : 0;
    };
    auto first = runtime->block_on(read());
    if (!first) return first;
    EXPECT_TRUE(test::eventually([&] { return server.cut_answers() > cut_before; }, std::chrono::seconds(30)))
        << "the time-out did not end the held-back transfer";
    std::size_t total = *first;
    for (;;) {
      auto more = runtime->block_on(read());
      if (!more) return more;
      if (*more == 0) return total;
      total += *more;
    }
  };
  // On a very busy machine the head itself may miss the deadline; that
  // attempt shows nothing about the body, so it is made again.
  auto result = read_slowly();
  for (int attempt = 1; attempt < 3 && !result && !result.error().is_body(); ++attempt) result = read_slowly();
  ASSERT_FALSE(result) << "read " << *result << " bytes";
  EXPECT_TRUE(result.error().is_timeout()) << result.error().text();
  EXPECT_TRUE(result.error().is_body());
}

// A pooled connection stays registered with the reactor between its
// transfers. After an upload (watched for writing) or a long answer (paused
// while the reader was behind), the next transfer on it must still hear its
// own answer.
TEST_F(ClientTest, APooledConnectionHearsEveryLaterAnswer) {
  const auto chunks = std::make_shared<const std::vector<std::string>>(numbered_chunks(8, 256 * 1024));
  TestServer server([&](const SeenRequest& request) {
    if (request.target == "/long") return Reply::stream_shared(chunks, std::chrono::milliseconds(0));
    return Reply::text(request.target + ":" + std::to_string(request.body.size()));
  });
  auto options = direct();
  options.timeout = std::chrono::seconds(20);  // a lost socket event fails the test instead of hanging it
  options.body_buffer_limit = 64 * 1024;
  Client client = make(std::move(options));
  const std::string upload(std::size_t{8} << 20, 'u');
  for (int round = 0; round < 3; ++round) {
    auto put = fetch(client, Request{.method = "PUT", .url = server.url("/put"), .body = upload});
    ASSERT_TRUE(put) << round << ": " << put.error().text();
    EXPECT_EQ(put->body, "/put:8388608");
    auto long_answer = fetch(client, Request::get(server.url("/long")));
    ASSERT_TRUE(long_answer) << round << ": " << long_answer.error().text();
    EXPECT_EQ(long_answer->body.size(), 8U * 256 * 1024);
    const std::string path = "/small/" + std::to_string(round);
    auto small = fetch(client, Request::get(server.url(path)));
    ASSERT_TRUE(small) << round << ": " << small.error().text();
    EXPECT_EQ(small->body, path + ":0");
  }
  EXPECT_EQ(server.connections(), 1U);
}

// A client on its own thread resumes the tasks that await it there, so that
// a task sending one request after another stays on that one thread. The
// task is back on its own executor at its next other wait, and the client
// may be dropped by a task running on its thread.
TEST_F(ClientTest, AClientOnItsOwnThreadKeepsItsCallerThere) {
  TestServer server([](const SeenRequest& request) { return Reply::text("answer " + request.target); });
  auto options = direct();
  options.own_thread = true;
  options.timeout = std::chrono::seconds(20);  // a lost wake-up fails the test instead of hanging it
  auto client = std::make_shared<Client>(make(std::move(options)));
  struct Seen {
    std::set<std::thread::id> client_side;
    std::thread::id after_sleep;
    std::vector<std::string> bodies;
  };
  const Seen seen = runtime->block_on([&]() -> Task<Seen> {
    Seen out;
    for (int i = 0; i < 4; ++i) {
      auto sending = client->send(Request::get(server.url("/" + std::to_string(i))));
      auto response = co_await std::move(sending);
      out.client_side.insert(std::this_thread::get_id());
      if (!response) co_return out;
      auto reading = response->text();
      auto body = co_await std::move(reading);
      out.client_side.insert(std::this_thread::get_id());
      out.bodies.push_back(body.value_or("error"));
    }
    client.reset();  // the last reference goes on the client's own thread
    co_await core::sleep_for(std::chrono::milliseconds(1));
    out.after_sleep = std::this_thread::get_id();
    co_return out;
  }());
  EXPECT_THAT(seen.bodies, ElementsAre("answer /0", "answer /1", "answer /2", "answer /3"));
  ASSERT_EQ(seen.client_side.size(), 1U);
  EXPECT_NE(*seen.client_side.begin(), std::this_thread::get_id());
  EXPECT_NE(seen.after_sleep, *seen.client_side.begin());
}

TEST_F(ClientTest, ConnectionsAreReusedAndDroppedResponsesDoNotLinger) {
  const auto chunks = numbered_chunks(64, 1024 * 1024);
  TestServer server([&](const SeenRequest& request) {
    if (request.target == "/big") return Reply::stream(chunks, std::chrono::milliseconds(0));
    return Reply::text("small");
  });
  Client client = make(direct());

  ASSERT_TRUE(fetch(client, Request::get(server.url("/a"))));
  ASSERT_TRUE(fetch(client, Request::get(server.url("/b"))));
  EXPECT_EQ(server.connections(), 1U);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].connection, seen[1].connection);

  // A response dropped before its body was read aborts that transfer; the
  // client goes on working.
  const unsigned status = runtime->block_on([&]() -> Task<unsigned> {
    auto sending = client.send(Request::get(server.url("/big")));
    auto response = co_await std::move(sending);
    co_return response ? response->status() : 0U;
  }());
  EXPECT_EQ(status, 200U);
  auto after = fetch(client, Request::get(server.url("/c")));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->body, "small");
}

TEST_F(ClientTest, ASinkTakesWhatItCanAndTheReaderGetsTheRestInOrder) {
  std::vector<std::string> chunks;
  std::string expected;
  for (std::size_t i = 0; i < 128; ++i) {
    std::string chunk(32 * 1024, '\0');
    for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>((i * chunk.size() + j) % 251);
    expected += chunk;
    chunks.push_back(std::move(chunk));
  }
  TestServer server([&](const SeenRequest&) { return Reply::stream(chunks, std::chrono::milliseconds(0)); });
  Client client = make(direct());

  // A sink that by turns takes nothing, half, and everything it is offered.
  std::string out;
  std::size_t offers = 0;
  std::size_t returned = 0;
  BodySink sink = [&](const char* data, std::size_t size) -> std::size_t {
    const std::size_t take = offers++ % 3 == 0 ? 0 : (offers % 3 == 2 ? size / 2 : size);
    out.append(data, take);
    return take;
  };
  auto result = runtime->block_on([&]() -> Task<Result<bool>> {
    auto sending = client.send(Request::get(server.url("/body")));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(response.error());
    std::string piece;
    for (;;) {
      auto reading = response->next_chunk_into(piece, sink);
      auto more = co_await std::move(reading);
      if (!more || !*more) co_return more;
      ++returned;
      out += piece;
    }
  }());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected) << "the body arrived out of order";
  EXPECT_GT(returned, 0U);  // the leftovers did come back through the reader
  EXPECT_GT(offers, returned);
}

// A request's head hook sees the head it completes with (not a redirect on
// the way), before `send` completes, and its sink takes the body from the
// first byte: whatever the sink leaves, the reader gets, in order.
TEST_F(ClientTest, AHeadHooksSinkTakesTheBodyFromItsFirstByte) {
  std::vector<std::string> chunks;
  std::string expected;
  for (std::size_t i = 0; i < 64; ++i) {
    std::string chunk(32 * 1024, '\0');
    for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>((i * chunk.size() + j) % 251);
    expected += chunk;
    chunks.push_back(std::move(chunk));
  }
  TestServer server([&](const SeenRequest& request) {
    if (request.target == "/moved") return Reply::redirect("/body");
    return Reply::stream(chunks, std::chrono::milliseconds(0));
  });
  Client client = make(direct());

  std::vector<unsigned> heads;
  std::string out;
  std::atomic<std::size_t> offers = 0;
  bool head_seen_first = false;
  Request request = Request::get(server.url("/moved"));
  request.on_head = [&](unsigned status, const Headers&) -> BodySink {
    heads.push_back(status);
    // By turns everything, half and nothing: what the sink leaves goes back
    // to the reader, and the sink then waits for the reader to hand it on.
    return [&](const char* data, std::size_t size) -> std::size_t {
      const std::size_t take = offers++ % 3 == 0 ? size : (offers % 3 == 2 ? size / 2 : 0);
      out.append(data, take);
      return take;
    };
  };
  auto result = runtime->block_on([&]() -> Task<Result<bool>> {
    auto sending = client.send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(response.error());
    head_seen_first = heads.size() == 1;
    // A reader's own sink takes over from the hook's: the reader starts once
    // the hook's sink has been offered the body's first piece.
    for (int waited = 0; offers.load() == 0 && waited < 10'000; ++waited) {
      co_await core::sleep_for(std::chrono::milliseconds(1));
    }
    std::string piece;
    BodySink again = [&](const char* data, std::size_t size) {
      out.append(data, size);
      return size;
    };
    for (;;) {
      auto reading = response->next_chunk_into(piece, again);
      auto more = co_await std::move(reading);
      if (!more || !*more) co_return more;
      out += piece;
    }
  }());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_THAT(heads, ElementsAre(200U));
  EXPECT_TRUE(head_seen_first);
  EXPECT_GT(offers.load(), 0U);
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected) << "the body arrived out of order";
}

TEST_F(ClientTest, MoreTransfersThanIdleConnectionsDoNotEmptyThePool) {
  // The limit is on idle connections: transfers that hold connections of
  // their own must not make each finished request close the one it used.
  constexpr std::size_t kLimit = 4;
  constexpr std::size_t kHeld = 6;
  TestServer server([](const SeenRequest& request) {
    if (request.target != "/held") return Reply::text("quick");
    auto reply = Reply::text("held");
    reply.head_delay = std::chrono::seconds(3);
    return reply;
  });
  auto options = direct();
  options.pool_max_idle_per_host = kLimit;
  Client client = make(std::move(options));

  std::vector<std::thread> held;
  for (std::size_t i = 0; i < kHeld; ++i) held.emplace_back([&] { (void)fetch(client, Request::get(server.url("/held"))); });
  ASSERT_TRUE(test::eventually([&] { return server.requests().size() == kHeld; }));
  for (const char* path : {"/a", "/b", "/c"}) ASSERT_TRUE(fetch(client, Request::get(server.url(path)))) << path;
  for (auto& thread : held) thread.join();

  std::set<std::size_t> quick_connections;
  for (const auto& seen : server.requests())
    if (seen.target != "/held") quick_connections.insert(seen.connection);
  EXPECT_EQ(quick_connections.size(), 1U);
}

TEST_F(ClientTest, ExplicitProxyAndEnvironmentReadOnlyAtBuild) {
  TestServer origin([](const SeenRequest&) { return Reply::text("direct"); });
  TestServer proxy([](const SeenRequest& request) { return Reply::text("via proxy " + request.target); });
  TestServer late_proxy([](const SeenRequest&) { return Reply::text("via late proxy"); });
  const std::string target = origin.url("/p");
  const std::string proxy_text = "127.0.0.1:" + std::to_string(proxy.port());  // no scheme: http

  auto explicit_options = direct();
  explicit_options.proxy = Proxy::to(parse_proxy_url(proxy_text).value());
  auto through = fetch(make(std::move(explicit_options)), Request::get(target));
  ASSERT_TRUE(through) << through.error().text();
  EXPECT_EQ(through->body, "via proxy " + target);  // absolute-form target: a forward proxy request

  auto bad = direct();
  bad.proxy = Proxy{.mode = Proxy::Mode::url};
  auto refused = Client::create(*runtime, std::move(bad));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_builder());

  std::optional<Client> system_client;
  std::optional<Client> none_client;
  std::optional<Client> bypass_client;
  {
    ScopedEnv http_proxy("http_proxy", ("http://" + proxy_text).c_str());
    ClientOptions system;
    system.proxy = Proxy::system();
    system_client = make(system);
    none_client = make(direct());
    ScopedEnv no_proxy("no_proxy", "127.0.0.1");
    bypass_client = make(system);
  }
  // Changing the environment afterwards changes nothing for built clients.
  ScopedEnv http_proxy("http_proxy", late_proxy.origin().c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);

  auto via_env = fetch(*system_client, Request::get(target));
  ASSERT_TRUE(via_env) << via_env.error().text();
  EXPECT_EQ(via_env->body, "via proxy " + target);
  auto not_via_env = fetch(*none_client, Request::get(target));  // libcurl never reads the variables itself
  ASSERT_TRUE(not_via_env) << not_via_env.error().text();
  EXPECT_EQ(not_via_env->body, "direct");
  auto bypassed = fetch(*bypass_client, Request::get(target));
  ASSERT_TRUE(bypassed) << bypassed.error().text();
  EXPECT_EQ(bypassed->body, "direct");
  EXPECT_TRUE(late_proxy.requests().empty());
}

}  // namespace
}  // namespace melvra::net
