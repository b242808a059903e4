// The sign-in window as the pages and the user drive it: a cookie service
// signs in through the poller, a redirect service through the navigation
// hook, and look-alike hosts, other services, other sites, plain http or
// other windows never produce a result.
#include <gtest/gtest.h>

#include "support/drive.h"
#include "support/eventually.h"

namespace melvra {
namespace {

using test::Drive;
using test::Json;

auto oauth_event(const Json& line) { return line.contains("event") && line["event"] == "deep-link:oauth"; }

std::vector<std::string> oauth_payloads(Drive& drive) {
  drive.invoke("get_app_version");  // a barrier: what the loop had queued is out
  std::vector<std::string> out;
  for (const auto& e : drive.events()) {
    if (oauth_event(e)) out.push_back(e["payload"].get<std::string>());
  }
  return out;
}

std::vector<std::string> cookie_texts(Drive& drive) {
  std::vector<std::string> out;
  for (const auto& c : drive.inspect("cookies")) out.push_back(c["name"].get<std::string>() + "=" + c["value"].get<std::string>());
  return out;
}

Json navigate(Drive& drive, const std::string& window, const std::string& url) {
  return drive.user("navigate", {{"window", window}, {"url", url}});
}

using Texts = std::vector<std::string>;

// The driver's clock moves only when a test moves it: a poller reads the
// cookies once the clock has reached its next look.
constexpr std::chrono::milliseconds kPoll{2000};

TEST(SignIn, ACookieServiceReturnsOnlyAFreshCookieAndTheWindowCloses) {
  Drive drive({.test_clock = true});
  drive.wait_ready();
  // A redirect service opens the window and leaves the session's cookies as
  // they are: it has no cookie to watch.
  ASSERT_EQ(drive.invoke("oauth", {{"provider", "vk"}, {"url", "https://oauth.vk.com/authorize?client_id=1"}})["ok"],
            nullptr);
  for (const auto& [name, value] : {std::pair{"sp_dc", "stale"}, std::pair{"sp_key", "kept"}}) {
    drive.user("set_cookie", {{"window", "auth"}, {"name", name}, {"value", value}, {"domain", ".spotify.com"}});
  }
  ASSERT_EQ(drive.invoke("oauth", {{"provider", "yandex"}, {"url", "https://oauth.yandex.ru/authorize"}})["ok"], nullptr);
  EXPECT_EQ(cookie_texts(drive), (Texts{"sp_dc=stale", "sp_key=kept"}));

  ASSERT_EQ(drive.invoke("oauth", {{"provider", "spotify"}, {"url", "https://accounts.spotify.com/login"}})["ok"],
            nullptr);
  EXPECT_EQ(cookie_texts(drive), (Texts{"sp_key=kept"})) << "the old sign-in cookie is gone before the page loads";
  const Json auth = drive.inspect("windows")["auth"];
  EXPECT_EQ(auth["url"], "https://accounts.spotify.com/login");
  EXPECT_TRUE(auth["visible"]);
  EXPECT_TRUE(auth["focused"]);

  drive.user("set_cookie", {{"window", "auth"}, {"name", "sp_dc"}, {"value", "fresh"}, {"domain", ".spotify.com"}});
  ASSERT_TRUE(drive.advance(kPoll).contains("done"));
  EXPECT_EQ(drive.read_until(oauth_event)["payload"], "melvra://oauth/spotify#sp_dc=fresh");
  // The poller closes the window just after it has sent the result.
  EXPECT_TRUE(test::eventually([&] { return !drive.inspect("windows").contains("auth"); }))
      << "the window closes after the result";
  EXPECT_EQ(oauth_payloads(drive), (Texts{"melvra://oauth/spotify#sp_dc=fresh"})) << "one result, once";
}

TEST(SignIn, ClosingTheWindowEndsItsPollerWithoutAnEvent) {
  Drive drive({.test_clock = true});
  drive.wait_ready();
  ASSERT_EQ(drive.invoke("oauth", {{"provider", "spotify"}, {"url", "https://accounts.spotify.com/"}})["ok"], nullptr);
  drive.user("close", {{"window", "auth"}});
  // A new window for another service; the first poller must not take the
  // new window's cookies for its own.
  ASSERT_EQ(drive.invoke("oauth", {{"provider", "deezer"}, {"url", "https://www.deezer.com/login"}})["ok"], nullptr);
  drive.user("set_cookie", {{"window", "auth"}, {"name", "sp_dc"}, {"value", "s"}, {"domain", ".spotify.com"}});
  drive.user("set_cookie", {{"window", "auth"}, {"name", "arl"}, {"value", "d"}, {"domain", ".deezer.com"}});
  ASSERT_TRUE(drive.advance(kPoll, 2).contains("done")) << "both pollers look";
  EXPECT_EQ(drive.read_until(oauth_event)["payload"], "melvra://oauth/deezer#arl=d");
  EXPECT_EQ(oauth_payloads(drive), (Texts{"melvra://oauth/deezer#arl=d"}));
}

TEST(SignIn, RedirectServicesReturnThroughTheNavigationHookOfTheAuthWindowOnly) {
  Drive drive;
  drive.wait_ready();
  ASSERT_EQ(drive.invoke("oauth", {{"provider", "vk"}, {"url", "https://oauth.vk.com/authorize"}})["ok"], nullptr);

  struct Step {
    std::string window;
    std::string url;
    bool allowed;
  };
  const Step passing[] = {
      {"auth", "https://oauth.vk.com/blank.html#access_token=&expires_in=0", true},  // an intermediate page
      {"auth", "https://yandex.evil.example/#access_token=forged", true},
      {"auth", "https://oauth.vk.com.evil.example/blank.html#access_token=forged", true},
      {"main", "https://oauth.vk.com/blank.html#access_token=t", true},
      {"main", "melvra://oauth/vk#access_token=t", true},
  };
  for (const auto& step : passing) {
    EXPECT_EQ(navigate(drive, step.window, step.url)["allowed"], step.allowed) << step.window << " " << step.url;
  }
  EXPECT_EQ(oauth_payloads(drive), Texts{}) << "look-alikes and other windows give nothing";
  EXPECT_TRUE(drive.inspect("windows").contains("auth"));

  // Back on the service's own pages, its return is the result.
  ASSERT_EQ(drive.invoke("oauth", {{"provider", "vk"}, {"url", "https://oauth.vk.com/authorize"}})["ok"], nullptr);
  EXPECT_EQ(navigate(drive, "auth", "https://oauth.vk.com/blank.html#access_token=t1&expires_in=86400&user_id=5")["allowed"],
            false);
  EXPECT_EQ(drive.read_until(oauth_event)["payload"], "melvra://oauth/vk#access_token=t1&expires_in=86400&user_id=5");
  EXPECT_FALSE(drive.inspect("windows").contains("auth"));

  ASSERT_EQ(drive.invoke("oauth", {{"provider", "yandex"}, {"url", "https://oauth.yandex.ru/authorize"}})["ok"], nullptr);
  EXPECT_EQ(navigate(drive, "auth", "https://oauth.yandex.com.tr/verification_code#error=access_denied")["allowed"], false);
  EXPECT_EQ(drive.read_until(oauth_event)["payload"], "melvra://oauth/yandex#error=access_denied");

  // A sign-in page that sends the window to the program's own scheme.
  ASSERT_EQ(drive.invoke("oauth", {{"provider", "other"}, {"url", "https://sign.example/"}})["ok"], nullptr);
  EXPECT_EQ(navigate(drive, "auth", "melvra://oauth/other#code=42")["allowed"], false);
  EXPECT_EQ(drive.read_until(oauth_event)["payload"], "melvra://oauth/other#code=42");
  EXPECT_FALSE(drive.inspect("windows").contains("auth"));
}

// Each hostile navigation gives no result: a return of another service, a
// return or a link to the program reached from another site or over plain
// http. Neither does a sign-in cookie set by a site that is not the
// service's. The good paths after them still give their results, the
// cookie's value encoded for the fragment it travels in.
TEST(SignIn, OnlyTheServiceBeingSignedInFromItsOwnPagesOverHttpsGivesAResult) {
  Drive drive({.test_clock = true});
  drive.wait_ready();
  struct Case {
    std::string provider;
    std::string url;                 // where `oauth` sends the window
    std::vector<std::string> steps;  // where its page goes next
  };
  const Case hostile[] = {
      {"spotify", "https://accounts.spotify.com/login", {"melvra://oauth/vk#access_token=forged"}},
      {"spotify", "https://accounts.spotify.com/login", {"https://ads.evil.example/", "melvra://oauth/spotify#sp_dc=forged"}},
      {"spotify", "http://accounts.spotify.com/login", {"melvra://oauth/spotify#sp_dc=forged"}},
      {"vk", "https://oauth.vk.com/authorize", {"https://ads.evil.example/", "https://oauth.vk.com/blank.html#access_token=forged"}},
      {"vk", "https://oauth.vk.com/authorize", {"http://oauth.vk.com/blank.html#access_token=forged"}},
      {"yandex", "https://oauth.yandex.ru/authorize", {"https://oauth.vk.com/blank.html#access_token=forged"}},
      {"other", "https://sign.example/", {"https://evil.example/", "melvra://oauth/other#code=forged"}},
  };
  for (const auto& c : hostile) {
    ASSERT_EQ(drive.invoke("oauth", {{"provider", c.provider}, {"url", c.url}})["ok"], nullptr) << c.provider;
    for (const auto& url : c.steps) {
      EXPECT_EQ(navigate(drive, "auth", url)["allowed"], !url.starts_with("melvra:")) << c.url << " -> " << url;
    }
    drive.user("close", {{"window", "auth"}});  // its poller, if any, ends
  }

  ASSERT_EQ(drive.invoke("oauth", {{"provider", "other"}, {"url", "https://sign.example/start"}})["ok"], nullptr);
  EXPECT_EQ(navigate(drive, "auth", "melvra://oauth/other#code=42")["allowed"], false);
  EXPECT_EQ(drive.read_until(oauth_event)["payload"], "melvra://oauth/other#code=42");
  ASSERT_EQ(drive.invoke("oauth", {{"provider", "vk"}, {"url", "https://oauth.vk.com/authorize"}})["ok"], nullptr);
  EXPECT_EQ(navigate(drive, "auth", "https://oauth.vk.com/blank.html#access_token=t")["allowed"], false);
  EXPECT_EQ(drive.read_until(oauth_event)["payload"], "melvra://oauth/vk#access_token=t");
  // Forged sign-in cookies first: the poller takes none of them.
  ASSERT_EQ(drive.invoke("oauth", {{"provider", "spotify"}, {"url", "https://accounts.spotify.com/login"}})["ok"], nullptr);
  for (const char* domain : {"ads.evil.example", "spotify.com.evil.example", "notspotify.com", ".deezer.com", ""}) {
    drive.user("set_cookie", {{"window", "auth"}, {"name", "sp_dc"}, {"value", "forged"}, {"domain", domain}});
  }
  drive.user("set_cookie", {{"window", "auth"}, {"name", "sp_dc"}, {"value", "a#b&c=d\ne+f"}, {"domain", "open.spotify.com"}});
  // The pollers of the three closed windows look once more and end; the last one finds the cookie.
  ASSERT_TRUE(drive.advance(kPoll, 4).contains("done"));
  EXPECT_EQ(drive.read_until(oauth_event)["payload"], "melvra://oauth/spotify#sp_dc=a%23b%26c%3Dd%0Ae%2Bf");
  EXPECT_EQ(oauth_payloads(drive), (Texts{"melvra://oauth/other#code=42", "melvra://oauth/vk#access_token=t",
                                          "melvra://oauth/spotify#sp_dc=a%23b%26c%3Dd%0Ae%2Bf"}));
}

TEST(SignIn, OnlyWebPagesAreOpenedInTheWindow) {
  Drive drive;
  drive.wait_ready();
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "melvra://oauth/vk#access_token=x",
                          "not a url", ""}) {
    EXPECT_EQ(drive.invoke("oauth", {{"provider", "vk"}, {"url", url}})["ok"], nullptr) << url;
    EXPECT_EQ(drive.inspect("windows")["auth"]["url"], "about:blank") << url;
  }
  EXPECT_EQ(oauth_payloads(drive), Texts{});
  EXPECT_EQ(drive.invoke("oauth", {{"provider", "vk"}})["err"], "invalid args `url` for command `oauth`: command oauth missing required key url");
  ASSERT_EQ(drive.invoke("oauth", {{"provider", "vk"}, {"url", "http://sign.example/start"}})["ok"], nullptr);
  EXPECT_EQ(drive.inspect("windows")["auth"]["url"], "http://sign.example/start");
}

}  // namespace
}  // namespace melvra
