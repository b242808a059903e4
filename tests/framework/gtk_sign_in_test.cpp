// The sign-in window on the real engine: remote HTTPS pages in the "auth"
// window get no page API; a service's page that goes to the service's return
// address (by script, or by its server's redirect) is refused by the
// navigation hook and becomes the result; a sign-in cookie that a service's
// page sets is read from the engine's session, then deleted by name before
// the next sign-in. The pages come from the services' own names through a
// local forward proxy that takes every name to the local server: no name is
// looked up and nothing leaves the machine.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "core/clock.h"
#include "framework/api/app.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/run_within.h"
#include "modules/oauth.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/temp_home.h"

namespace melvra::fw {
namespace {

using namespace std::chrono_literals;

// A forward proxy that answers each CONNECT by tunnelling to 127.0.0.1:<port>,
// whatever host was asked for, and records the request lines.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::lock_guard lock(mutex_);
        open_.push_back(client);
        tunnels_.emplace_back([this, client] { tunnel(client); });
      }
    });
  }
  ~ConnectProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& tunnel : tunnels_) tunnel.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void tunnel(int client) {
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head.substr(0, head.find("\r\n")));
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(target_);
    const std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (head.starts_with("CONNECT ") &&
        ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(client, established.data(), established.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(established.size())) {
      pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      for (bool open = true; open && ::poll(ends, 2, -1) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (ends[i].revents == 0) continue;
          const ssize_t got = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
          open = got > 0 && ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
        }
      }
    }
    ::close(server);
    std::lock_guard lock(mutex_);
    ::shutdown(client, SHUT_RDWR);
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> tunnels_;
  std::vector<std::string> requests_;
};

TEST(GtkSignIn, RemotePagesReturnThroughTheHookAndTheSessionCookies) {
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // The poller looks when the test moves this clock on.
  core::clock::TestClock clock;
  test::TempHome home;
  std::filesystem::create_directories(home.path() / ".cache");

  test::TestCa ca;
  const std::vector<std::string> hosts = {"oauth.vk.com", "oauth.yandex.ru", "accounts.spotify.com"};
  const auto identity = ca.issue(hosts);
  test::TestServer server(
      [](const test::SeenRequest& request) {
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (path == "/start") {
          // Tells the server whether the page sees the app's API, then goes
          // to the service's return address as a real sign-in page would.
          return test::Reply::text(
                     "<!doctype html><script>"
                     "fetch('/seen?api=' + typeof window.__MELVRA_HOST__).finally(() => {"
                     "location.href = 'https://oauth.vk.com/blank.html#access_token=gtk-token&expires_in=60';"
                     "});</script>")
              .header("Content-Type", "text/html");
        }
        if (path == "/authorize") {
          // A user already signed in: the server sends the window on at once.
          return test::Reply::redirect("https://oauth.yandex.ru/verification_code#access_token=gtk-redirected");
        }
        if (path == "/login") {
          return test::Reply::text("<!doctype html><p>signed in</p>")
              .header("Content-Type", "text/html")
              .header("Set-Cookie", "sp_dc=gtk#cookie&x=1+2; Path=/; Secure");
        }
        return test::Reply::text("<!doctype html><p>page</p>").header("Content-Type", "text/html");
      },
      {.tls = identity});
  ConnectProxy proxy(server.port());

  gtk::Options options;
  options.data_directory = home.path() / "webview-data";
  options.cache_directory = home.path() / "webview-cache";
  options.browser_args = fmt::format("--proxy-server=http://127.0.0.1:{}", proxy.port());
  for (const auto& host : hosts) options.allowed_certificates.emplace_back(host, identity.cert_pem);
  auto backend = gtk::GtkBackend::create(std::move(options));
  ASSERT_TRUE(backend) << backend.error();

  Context context;
  context.identifier = "test.gtk.sign-in";
  context.windows = {WindowDeclaration{.label = "main", .url = "about:blank", .visible = false},
                     WindowDeclaration{.label = "auth", .url = "about:blank", .title = "Authentication",
                                       .create_at_start = false, .size = {600, 800}, .visible = false, .ipc = false}};
  std::mutex mutex;
  std::vector<std::string> results;
  Builder builder;
  builder.plugin(modules::auth_navigation_plugin());
  std::thread body;
  builder.setup([&](const AppHandle& app) -> Result<> {
    app.listen(std::string(modules::kOauthEvent), [&](const Event& event) {
      std::lock_guard lock(mutex);
      results.push_back(event.payload.get<std::string>());
    });
    body = std::thread([&, app] {
      const auto oauth = [&](std::string provider, std::string url) {
        Invoke invoke;
        invoke.command = "oauth";
        invoke.body = Json{{"provider", provider}, {"url", url}};
        return app.runtime().block_on(modules::oauth_command(app, std::move(invoke)));
      };
      const auto result_count = [&] {
        std::lock_guard lock(mutex);
        return results.size();
      };
      const auto cookie_names = [&] {
        std::promise<Result<std::vector<Cookie>>> got;
        const auto window = app.window("auth");
        if (!window) return std::vector<std::string>{"no window"};
        window->webview()->cookies([&](Result<std::vector<Cookie>> cookies) { got.set_value(std::move(cookies)); });
        auto cookies = got.get_future().get();
        std::vector<std::string> out;
        if (!cookies) return std::vector<std::string>{cookies.error()};
        for (const auto& c : *cookies) out.push_back(c.name + "=" + c.value);
        return out;
      };

      EXPECT_TRUE(oauth("vk", "https://oauth.vk.com/start"));
      EXPECT_TRUE(test::eventually([&] { return result_count() == 1; }, 30s)) << "the return was not caught";
      EXPECT_TRUE(test::eventually([&] { return !app.window("auth"); }, 10s)) << "the window stays after the result";

      EXPECT_TRUE(oauth("yandex", "https://oauth.yandex.ru/authorize"));
      EXPECT_TRUE(test::eventually([&] { return result_count() == 2; }, 30s)) << "the redirect was not caught";
      EXPECT_TRUE(test::eventually([&] { return !app.window("auth"); }, 10s));

      EXPECT_TRUE(oauth("spotify", "https://accounts.spotify.com/login"));
      // The page sets the cookie as it loads; the poller finds it at its next look.
      const auto has_cookie = [](const std::string& c) { return c.starts_with("sp_dc="); };
      EXPECT_TRUE(test::eventually([&] { return std::ranges::any_of(cookie_names(), has_cookie); }, 30s));
      EXPECT_TRUE(clock.wait_until_sleeping(1));
      clock.advance(modules::kCookiePollInterval);
      EXPECT_TRUE(test::eventually([&] { return result_count() == 3; }, 30s)) << "the cookie was not seen";
      EXPECT_TRUE(test::eventually([&] { return !app.window("auth"); }, 10s));

      // The session keeps the cookie for the next window; the next sign-in
      // removes it before its page loads.
      EXPECT_TRUE(oauth("spotify", "https://accounts.spotify.com/other"));
      EXPECT_EQ(cookie_names(), std::vector<std::string>{});
      app.exit(0);
    });
    return {};
  });
  auto app = builder.build(std::move(context), *backend);
  ASSERT_TRUE(app) << app.error();
  const int code = test::run_within(*app, 120s);
  body.join();
  EXPECT_EQ(code, 0);

  std::lock_guard lock(mutex);
  EXPECT_EQ(results, (std::vector<std::string>{"melvra://oauth/vk#access_token=gtk-token&expires_in=60",
                                               "melvra://oauth/yandex#access_token=gtk-redirected",
                                               "melvra://oauth/spotify#sp_dc=gtk%23cookie%26x%3D1%2B2"}));
  EXPECT_FALSE(proxy.requests().empty());
  for (const auto& request : proxy.requests()) {
    EXPECT_TRUE(request == "CONNECT oauth.vk.com:443 HTTP/1.1" || request == "CONNECT oauth.yandex.ru:443 HTTP/1.1" ||
                request == "CONNECT accounts.spotify.com:443 HTTP/1.1")
        << request;
  }
  std::vector<std::string> seen;
  for (const auto& request : server.requests()) seen.push_back(request.target);
  EXPECT_NE(std::ranges::find(seen, "/seen?api=undefined"), seen.end()) << "a remote page saw the app's API";
}

}  // namespace
}  // namespace melvra::fw
