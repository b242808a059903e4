// The stream client's proxy handling: the user's proxy text, and requests
// that really go through an HTTP or SOCKS5 proxy on this machine while the
// strict guard is in force (the user's own proxy host is exempt from it).
#include "stream/upstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/runtime.h"
#include "net/client.h"
#include "stream/server.h"
#include "stream/state.h"
#include "support/https_server.h"

namespace melvra::stream {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A proxy on 127.0.0.1 that speaks plain HTTP forwarding or SOCKS5 (no
// authentication) and answers every request itself, recording where the
// request was meant to go.
class ProxyStub {
 public:
  enum class Kind { http, socks5 };

  explicit ProxyStub(Kind kind) : kind_(kind) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~ProxyStub() {
    // Wakes the blocked accept (closing the descriptor would not).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = acceptor_.accept(ec);
      if (ec) return;
      if (kind_ == Kind::socks5 && !socks_handshake(socket)) continue;
      asio::streambuf head;
      asio::read_until(socket, head, "\r\n\r\n", ec);
      if (ec) continue;
      std::string line(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
      line.resize(line.find("\r\n"));
      record(line);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia-proxy";
      asio::write(socket, asio::buffer(answer), ec);
    }
  }

  bool socks_handshake(tcp::socket& socket) {
    boost::system::error_code ec;
    std::array<std::uint8_t, 2> greeting{};
    asio::read(socket, asio::buffer(greeting), ec);
    if (ec || greeting[0] != 5) return false;
    std::vector<std::uint8_t> methods(greeting[1]);
    asio::read(socket, asio::buffer(methods), ec);
    const std::array<std::uint8_t, 2> chosen = {5, 0};
    asio::write(socket, asio::buffer(chosen), ec);
    std::array<std::uint8_t, 4> request{};
    asio::read(socket, asio::buffer(request), ec);
    if (ec || request[1] != 1) return false;
    std::string host;
    if (request[3] == 1) {
      std::array<std::uint8_t, 4> address{};
      asio::read(socket, asio::buffer(address), ec);
      host = fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
    } else if (request[3] == 3) {
      std::uint8_t length = 0;
      asio::read(socket, asio::buffer(&length, 1), ec);
      host.resize(length);
      asio::read(socket, asio::buffer(host), ec);
    } else {
      return false;
    }
    std::array<std::uint8_t, 2> port{};
    asio::read(socket, asio::buffer(port), ec);
    record(fmt::format("SOCKS5 {}:{}", host, port[0] * 256 + port[1]));
    const std::array<std::uint8_t, 10> granted = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    asio::write(socket, asio::buffer(granted), ec);
    return !ec;
  }

  void record(std::string line) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(line));
  }

  Kind kind_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

// With the real guard, a public target reached through the user's proxy on
// this machine: named "localhost" for HTTP, an address for SOCKS5 with the
// name left to the proxy.
// One client per worker, all counting their idle connections in one pool of
// 16 per host; every lane index has a client.
TEST(StreamLanes, OneClientPerWorkerSharingTheIdlePool) {
  for (const std::size_t workers : {1U, 2U, 3U, 4U}) {
    auto runtime = core::Runtime::create({.workers = workers});
    ASSERT_TRUE(runtime);
    const auto proxy = net::parse_user_proxy_url("socks5://127.0.0.1");
    const auto client = build_stream_client(**runtime, proxy, TargetGuard::system());
    ASSERT_EQ(client->lanes.size(), workers);
    EXPECT_EQ(client->proxy, proxy);
    for (const auto& lane : client->lanes) {
      EXPECT_EQ(lane.options().pool_max_idle_per_host, 16U);
      ASSERT_NE(lane.options().shared_idle, nullptr);
      EXPECT_EQ(lane.options().shared_idle, client->lanes[0].options().shared_idle) << workers << " workers";
      EXPECT_EQ(lane.options().proxy.url, proxy);
    }
    EXPECT_EQ(client->lane(workers + 1), &client->lanes[1 % workers]);
  }
}

// The pool is one for all lanes, not a share of it for each: a lane that
// serves every page connection keeps all 16 idle connections to its host
// (and reuses them), and the lanes together keep no more than 16.
TEST(StreamLanes, OneLaneMayKeepTheWholeIdlePool) {
  auto runtime = core::Runtime::create({.workers = 2});
  ASSERT_TRUE(runtime);
  // A body larger than a reader may leave waiting: the transfer of an
  // unread one pauses and holds its connection.
  const std::string body(std::size_t{1} << 20, 'x');
  test::TestServer origin([&body](const test::SeenRequest&) { return test::Reply::text(body); });
  TargetGuard guard = TargetGuard::system();
  guard.forbidden = [](const Address&) { return false; };
  const auto client = build_stream_client(**runtime, std::nullopt, guard);
  ASSERT_EQ(client->lanes.size(), 2U);

  // `requests` transfers on one lane at once, each on a connection of its
  // own, then every body read whole; the count of whole bodies.
  const auto round = [&](std::size_t lane, std::size_t requests) {
    return (*runtime)->block_on([](const net::Client* upstream, std::string url, std::size_t count,
                                   std::size_t size) -> core::Task<std::size_t> {
      std::vector<net::Response> open;
      for (std::size_t i = 0; i < count; ++i) {
        auto sending = upstream->send(net::Request::get(url));
        auto response = co_await std::move(sending);
        if (!response) co_return 0;
        open.push_back(std::move(*response));
      }
      std::size_t whole = 0;
      for (auto& response : open) {
        auto reading = response.text();
        auto text = co_await std::move(reading);
        if (text && text->size() == size) ++whole;
      }
      co_return whole;
    }(client->lane(lane), origin.url("/seg.ts"), requests, body.size()));
  };

  ASSERT_EQ(round(0, 16), 16U);
  ASSERT_EQ(origin.connections(), 16U);
  ASSERT_EQ(round(0, 16), 16U);
  EXPECT_EQ(origin.connections(), 16U) << "lane 0 kept fewer than 16 idle connections";
  // Lane 1 finds no room left in the pool: its connection is closed, and
  // its next request opens another.
  ASSERT_EQ(round(1, 1), 1U);
  ASSERT_EQ(round(1, 1), 1U);
  EXPECT_EQ(origin.connections(), 18U) << "the lanes kept more than 16 idle connections together";
}

// A server started without its client builds it on the first request, for
// the proxy it was started with, once; a replacement that comes first wins.
TEST(StreamState, AClientLeftToTheFirstRequestIsBuiltOnceUnlessReplacedFirst) {
  auto runtime = core::Runtime::create({.workers = 2});
  ASSERT_TRUE(runtime);
  const auto proxy = net::parse_user_proxy_url("socks5://127.0.0.1");
  ASSERT_TRUE(proxy);
  StreamState deferred(**runtime, 1, TargetGuard::system(), nullptr);
  deferred.build_client_on_first_use(proxy);
  EXPECT_EQ(deferred.client.get(), nullptr);
  const auto first = deferred.current_client();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->proxy, proxy);
  EXPECT_EQ(deferred.current_client(), first);

  StreamState replaced(**runtime, 1, TargetGuard::system(), nullptr);
  replaced.build_client_on_first_use(proxy);
  replaced.replace_client(std::nullopt);
  ASSERT_NE(replaced.current_client(), nullptr);
  EXPECT_EQ(replaced.current_client()->proxy, std::nullopt);
}

TEST(StreamThroughProxy, TheUsersOwnProxyOnThisMachineIsUsed) {
  auto runtime = core::Runtime::create({.workers = 2});
  ASSERT_TRUE(runtime);
  net::ClientOptions page_options;
  page_options.proxy = net::Proxy::none();
  auto page = net::Client::create(**runtime, std::move(page_options));
  ASSERT_TRUE(page);

  struct Case {
    ProxyStub::Kind kind;
    std::string proxy;  // {} is the stub's port
    std::string seen;
  };
  const Case cases[] = {
      {ProxyStub::Kind::http, "localhost:{}", "GET http://198.18.0.10/a.mp3 HTTP/1.1"},
      {ProxyStub::Kind::socks5, "socks5h://127.0.0.1:{}", "SOCKS5 198.18.0.10:80"},
  };
  for (const auto& c : cases) {
    ProxyStub stub(c.kind);
    const std::string proxy = fmt::format(fmt::runtime(c.proxy), stub.port());
    SCOPED_TRACE(proxy);
    ServerOptions options;
    options.warm_up = false;
    auto state = start_stream_server(**runtime, net::parse_user_proxy_url(proxy), std::move(options));
    ASSERT_TRUE(state) << state.error();

    const std::string url = fmt::format("http://127.0.0.1:{}/stream?url=http://198.18.0.10/a.mp3", (*state)->port);
    const auto body = (*runtime)->block_on([](net::Client client, std::string target) -> core::Task<std::string> {
      auto sending = client.send(net::Request::get(std::move(target)));
      auto response = co_await std::move(sending);
      if (!response) co_return "no answer: " + response.error().text();
      auto reading = response->text();
      auto text = co_await std::move(reading);
      co_return fmt::format("{} {}", response->status(), text.value_or("unreadable"));
    }(*page, url));
    EXPECT_EQ(body, "200 via-proxy");
    EXPECT_THAT(stub.seen(), ::testing::Contains(c.seen));
  }
}

}  // namespace
}  // namespace melvra::stream
