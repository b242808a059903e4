// The sign-in window on the real engine: a remote HTTPS page in the "auth"
// window gets no page API, its redirect to a service's return address is
// refused by the navigation hook and becomes the result, and a sign-in cookie
// that a page sets is read from the engine's session, then deleted by name
// before the next sign-in.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <fmt/format.h>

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

TEST(GtkSignIn, RemotePagesReturnThroughTheHookAndTheSessionCookies) {
  ::setenv("NO_AT_BRIDGE", "1", 1);
  test::TempHome home;
  std::filesystem::create_directories(home.path() / ".cache");

  test::TestCa ca;
  const auto identity = ca.issue_default();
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
        if (path == "/login") {
          return test::Reply::text("<!doctype html><p>signed in</p>")
              .header("Content-Type", "text/html")
              .header("Set-Cookie", "sp_dc=gtk-cookie; Path=/; Secure");
        }
        return test::Reply::text("<!doctype html><p>page</p>").header("Content-Type", "text/html");
      },
      {.tls = identity});

  gtk::Options options;
  options.data_directory = home.path() / "webview-data";
  options.cache_directory = home.path() / "webview-cache";
  options.allowed_certificates = {{"127.0.0.1", identity.cert_pem}};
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
      const auto oauth = [&](std::string provider, std::string path) {
        Invoke invoke;
        invoke.command = "oauth";
        invoke.body = Json{{"provider", provider}, {"url", server.url(path)}};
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

      EXPECT_TRUE(oauth("vk", "/start"));
      EXPECT_TRUE(test::eventually([&] { return result_count() == 1; }, 30s)) << "the redirect was not caught";
      EXPECT_TRUE(test::eventually([&] { return !app.window("auth"); }, 10s)) << "the window stays after the result";

      EXPECT_TRUE(oauth("spotify", "/login"));
      EXPECT_TRUE(test::eventually([&] { return result_count() == 2; }, 30s)) << "the cookie was not seen";
      EXPECT_TRUE(test::eventually([&] { return !app.window("auth"); }, 10s));

      // The session keeps the cookie for the next window; the next sign-in
      // removes it before its page loads.
      EXPECT_TRUE(oauth("spotify", "/other"));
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
                                               "melvra://oauth/spotify#sp_dc=gtk-cookie"}));
  std::vector<std::string> seen;
  for (const auto& request : server.requests()) seen.push_back(request.target);
  EXPECT_NE(std::ranges::find(seen, "/seen?api=undefined"), seen.end()) << "a remote page saw the app's API";
}

}  // namespace
}  // namespace melvra::fw
