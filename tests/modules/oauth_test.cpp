// The sign-in window's rules: which navigations carry a service's result, and
// what of it reaches the log.
#include <gtest/gtest.h>

#include "framework/model/model_backend.h"
#include "core/clock.h"
#include "core/url/url.h"
#include "modules/oauth.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/model_app.h"

namespace melvra::modules {
namespace {

using fw::Json;

// The rows hold each service to its own rule. For vk the URL must be https, on exactly
// oauth.vk.com and at /blank.html, so vk.com/blank.html and oauth.vk.com/authorize give nothing.
// For yandex a path of any kind will do, on a yandex domain with one of several country endings or
// on a name below it, such as a.b.yandex.kz, in upper or lower case; yandex.de is refused. In the
// vk rows an access_token counts only with a value, while a bare "error" is already a result.
TEST(AuthRedirect, OnlyTheServicesOwnHostsWithAResultAreRecognised) {
  struct Case {
    std::string url;
    std::string provider;  // empty: not recognised
    // Compared as it stood after the "#", still percent-encoded: "User%20denied" must not come
    // back as "User denied". Rows without a provider leave it empty, and the loop never reads it
    // for them.
    std::string fragment = {};
  };
  // The lookalike rows each defeat a different shortcut in the host check.
  // oauth.vk.com.evil.example would pass a prefix match, notyandex.ru a suffix match that ignores
  // the dot between labels, and "?next=yandex.ru" a search through the whole URL. Keep them when
  // the matching changes.
  const Case cases[] = {
      {"https://oauth.vk.com/blank.html#access_token=abc&expires_in=86400&user_id=7", "vk",
       "access_token=abc&expires_in=86400&user_id=7"},
      {"https://oauth.vk.com/blank.html#error=access_denied&error_description=User%20denied", "vk",
       "error=access_denied&error_description=User%20denied"},
      {"https://oauth.vk.com/blank.html#error", "vk", "error"},
      {"https://oauth.vk.com/blank.html#access_token=&expires_in=0", ""},  // an intermediate page
      {"https://oauth.vk.com/blank.html", ""},
      {"https://oauth.vk.com/authorize#access_token=abc", ""},
      {"https://vk.com/blank.html#access_token=abc", ""},
      {"https://oauth.vk.com.evil.example/blank.html#access_token=abc", ""},
      {"https://evil.example/oauth.vk.com/blank.html#access_token=abc", ""},
      {"https://oauth.yandex.ru/verification_code#access_token=y1&token_type=bearer", "yandex",
       "access_token=y1&token_type=bearer"},
      {"https://yandex.ru/#access_token=y1", "yandex", "access_token=y1"},
      {"https://passport.yandex.com.tr/x#error=denied", "yandex", "error=denied"},
      {"https://a.b.yandex.kz/#access_token=y1", "yandex", "access_token=y1"},
      {"https://OAUTH.YANDEX.BY/#access_token=y1", "yandex", "access_token=y1"},
      {"https://yandex.uz/#access_token=y1", "yandex", "access_token=y1"},
      {"https://yandex.evil.example/#access_token=forged", ""},
      {"https://notyandex.ru/#access_token=forged", ""},
      {"https://yandex.ru.evil.example/#access_token=forged", ""},
      {"https://yandex.de/#access_token=y1", ""},
      {"https://evil.example/?next=yandex.ru#access_token=forged", ""},
      {"ftp://oauth.yandex.ru/#access_token=y1", ""},
      {"http://oauth.vk.com/blank.html#access_token=abc", ""},
      {"http://oauth.yandex.ru/#access_token=y1", ""},
      {"javascript:alert(1)//oauth.vk.com/blank.html#access_token=x", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    const auto redirect = recognise_auth_redirect(c.url);
    if (c.provider.empty()) {
      EXPECT_FALSE(redirect) << c.url;
      continue;
    }
    // Without a redirect the test ends here, because the next two lines read through it. A wrong
    // field only records a failure, and the remaining rows still run.
    ASSERT_TRUE(redirect) << c.url;
    EXPECT_EQ(redirect->provider, c.provider) << c.url;
    EXPECT_EQ(redirect->fragment, c.fragment) << c.url;
  }
}

TEST(AuthCookie, OnlyTheCookieProvidersHaveOne) {
  EXPECT_EQ(auth_cookie_name("spotify"), "sp_dc");
  EXPECT_EQ(auth_cookie_name("deezer"), "arl");
  // The lookup is by exact name: a capital letter or a trailing space finds nothing. vk and yandex
  // have no cookie because their results arrive in a redirect.
  for (const char* other : {"vk", "yandex", "Spotify", "", "deezer "}) EXPECT_EQ(auth_cookie_name(other), std::nullopt) << other;
}

// A cookie's domain matches as cookies do: the provider's registrable domain
// or a name under it, with or without the domain cookie's leading dot.
TEST(AuthCookie, OnlyTheProvidersOwnSitesSetItsSignInCookie) {
  struct Case {
    std::string provider;
    std::string domain;
    bool belongs;
  };
  // One leading dot is dropped and case is ignored, then whole labels must match: "notspotify.com"
  // ends in the right letters but not at a dot. Names with an empty label, as in "a..spotify.com",
  // or with a dot at the end are refused. vk has sites here although it has no cookie name, so the
  // two lookups must not be taken for one; a provider that is not listed owns no domain at all.
  const Case cases[] = {
      {"spotify", "spotify.com", true},          {"spotify", ".spotify.com", true},
      {"spotify", "accounts.spotify.com", true}, {"spotify", ".Open.SPOTIFY.com", true},
      {"deezer", ".deezer.com", true},           {"spotify", "ads.evil.example", false},
      {"spotify", "spotify.com.evil.example", false}, {"spotify", "notspotify.com", false},
      {"spotify", ".deezer.com", false},         {"deezer", ".spotify.com", false},
      {"spotify", "", false},                    {"spotify", ".", false},
      {"spotify", "..spotify.com", false},       {"spotify", "a..spotify.com", false},
      {"spotify", "spotify.com.", false},        {"spotify", "evil.example/.spotify.com", false},
      {"spotify", "com", false},                 {"vk", ".vk.com", true},
      {"other", "other.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie_belongs_to(c.provider, c.domain), c.belongs) << c.provider << " " << c.domain;
}

// The value travels form-encoded: the pages read the fragment back as exactly
// the one pair that was set, whatever its bytes.
TEST(AuthCookie, TheValueComesBackAsItWasSet) {
  // The second value holds what form encoding can confuse: "#", "&" and "=" would split the
  // fragment, "+" must not return as a space, and "%41" must not return as "A". The empty value
  // still gives a result, with the pair "sp_dc" and nothing after it. The last one has bytes
  // outside ASCII.
  for (const std::string value : {"plain", "a#b&c=d\ne+f g%41", "", "\xC3\xA9t\xC3\xA9/=="}) {
    const auto result = auth_cookie_result("spotify", {.name = "sp_dc", .value = value, .domain = ".spotify.com"});
    ASSERT_TRUE(result) << value;
    ASSERT_TRUE(result->starts_with("melvra://oauth/spotify#")) << *result;
    const std::string fragment = result->substr(result->find('#') + 1);
    // Checked on the raw text before it is parsed, since a stray "&" or "#" would end the value
    // early for whoever reads the link.
    EXPECT_EQ(fragment.find_first_of("#&\n "), std::string::npos) << *result;
    EXPECT_EQ(core::url::form_urlencoded_parse(fragment), (core::url::QueryPairs{{"sp_dc", value}})) << *result;
  }
  // Three refusals, each for a reason of its own: the right name from a foreign domain, another
  // provider's cookie name from the right domain, and a provider that has no sign-in cookie even
  // though the domain is its own.
  EXPECT_EQ(auth_cookie_result("spotify", {.name = "sp_dc", .value = "v", .domain = "evil.example"}), std::nullopt);
  EXPECT_EQ(auth_cookie_result("spotify", {.name = "arl", .value = "v", .domain = ".spotify.com"}), std::nullopt);
  EXPECT_EQ(auth_cookie_result("vk", {.name = "sp_dc", .value = "v", .domain = ".vk.com"}), std::nullopt);
}

// Which navigations of the window give a result: only those of the provider
// being signed in, from a page of its sites over https.
TEST(AuthNavigationRules, ResultsComeOnlyForTheSignInFromItsSitesOverHttps) {
  // The second field is the host of the page that the sign-in opened. It decides nothing for vk,
  // whose sites are listed: id.vk.com is accepted beside oauth.vk.com. For "other", which is not
  // listed, that host and the names under it are the only sites, and an empty host matches none.
  const SignIn vk{"vk", "oauth.vk.com"};
  const SignIn other{"other", "sign.example"};
  const std::string vk_return = "https://oauth.vk.com/blank.html#access_token=t";
  struct Case {
    std::optional<SignIn> sign_in;
    std::string from;
    std::string url;
    bool allow;
    std::string result;  // empty: none
  };
  // The two forms of result differ when they are refused. A melvra: link is stopped in every row,
  // with or without a result, while an https return that is not accepted loads like an ordinary
  // page. An accepted return is stopped as well, so the page with the token in its address does
  // not load.
  const Case cases[] = {
      {vk, "https://oauth.vk.com/authorize", vk_return, false, "melvra://oauth/vk#access_token=t"},
      {vk, "https://id.vk.com/auth", vk_return, false, "melvra://oauth/vk#access_token=t"},
      {vk, "https://oauth.vk.com/authorize", "melvra://oauth/vk#access_token=t", false, "melvra://oauth/vk#access_token=t"},
      {other, "https://sign.example/start", "melvra://oauth/other#code=1", false, "melvra://oauth/other#code=1"},
      {other, "https://a.sign.example/", "melvra://oauth/other#code=1", false, "melvra://oauth/other#code=1"},
      // what the URL parser drops (leading controls, tabs, newlines) stays out of the result
      {other, "https://sign.example/", "\x0e\x0e melvra://oauth/other#co\nde=1", false, "melvra://oauth/other#code=1"},
      {vk, "https://oauth.vk.com/authorize", "https://oauth.vk.com/blank.html#access_token=a\tb\n", false,
       "melvra://oauth/vk#access_token=ab"},
      // a return of the right service reached from elsewhere, or over http
      {vk, "https://ads.evil.example/", vk_return, true, ""},
      {vk, "http://oauth.vk.com/authorize", vk_return, true, ""},
      {vk, "https://oauth.vk.com/authorize", "http://oauth.vk.com/blank.html#access_token=t", true, ""},
      {vk, "", vk_return, true, ""},
      {vk, "about:blank", vk_return, true, ""},
      {std::nullopt, "https://oauth.vk.com/authorize", vk_return, true, ""},
      // another service's return, or a link naming another service
      {SignIn{"yandex", "oauth.yandex.ru"}, "https://oauth.yandex.ru/", vk_return, true, ""},
      {vk, "https://oauth.vk.com/authorize", "melvra://oauth/yandex#access_token=t", false, ""},
      {vk, "https://oauth.vk.com/authorize", "melvra://oauth/vk/x#access_token=t", false, ""},
      {vk, "https://oauth.vk.com/authorize", "melvra://oauth/#access_token=t", false, ""},
      // a listed service's sites are its own, whatever page its sign-in opened
      {SignIn{"vk", "evil.example"}, "https://evil.example/", "melvra://oauth/vk#access_token=t", false, ""},
      {other, "https://evil.example/", "melvra://oauth/other#code=1", false, ""},
      {other, "https://sign.example.evil.example/", "melvra://oauth/other#code=1", false, ""},
      {other, "http://sign.example/", "melvra://oauth/other#code=1", false, ""},
      {SignIn{"other", ""}, "https://sign.example/", "melvra://oauth/other#code=1", false, ""},
      {std::nullopt, "https://sign.example/", "melvra://oauth/other#code=1", false, ""},
      // ordinary pages
      {vk, "https://oauth.vk.com/authorize", "https://id.vk.com/login", true, ""},
      {vk, "https://oauth.vk.com/authorize", "https://oauth.vk.com/blank.html#access_token=", true, ""},
  };
  for (const auto& c : cases) {
    const auto verdict = judge_auth_navigation(c.sign_in, c.from, c.url);
    const std::string where = (c.sign_in ? c.sign_in->provider : "-") + ": " + c.from + " -> " + c.url;
    EXPECT_EQ(verdict.allow, c.allow) << where;
    EXPECT_EQ(verdict.result.value_or(""), c.result) << where;
    // The redirect is filled in only when the result was made from a service's https return. A
    // melvra: link is already in its final form and has none. The search looks anywhere in the URL
    // because one row puts control characters before the scheme.
    EXPECT_EQ(verdict.redirect.has_value(), !c.result.empty() && c.url.find("melvra:") == std::string::npos) << where;
  }
}

// A whole sign-in of each kind with every log line on: the results reach the
// pages, and neither the token nor the cookie's value is ever logged.
TEST(SignIn, SecretsNeverReachTheLog) {
  // The capture takes trace lines from all targets, not just this module's, so that a secret
  // written by the framework or the window layer is found too.
  test::LogCapture log("trace");
  core::clock::TestClock clock;
  fw::Context context;
  context.identifier = "test.app";
  context.windows = {fw::WindowDeclaration{.label = "main", .url = "about:blank"},
                     fw::WindowDeclaration{.label = "auth", .url = "about:blank", .create_at_start = false,
                                           .visible = false, .ipc = false}};
  auto backend = std::make_shared<fw::model::ModelBackend>();
  fw::Builder builder;
  builder.plugin(auth_navigation_plugin());
  // The back end's log is read on the main thread, while the test body calls this from outside it.
  // If the job cannot run, the list is empty, which the waiting checks below treat as "not yet".
  const auto events = [&](const fw::AppHandle& app) {
    return app.run_on_main([&] {
             std::vector<std::string> out;
             for (const auto& e : backend->event_log()) out.push_back(e.name + " " + e.payload.get<std::string>());
             return out;
           })
        .value_or(std::vector<std::string>{});
  };
  // Calls the command directly and blocks until its task has answered, so the auth window has been
  // asked for by the time the next step looks it up.
  const auto oauth = [](const fw::AppHandle& app, std::string provider, std::string url) {
    fw::Invoke invoke;
    invoke.command = "oauth";
    invoke.body = Json{{"provider", provider}, {"url", url}};
    return app.runtime().block_on(oauth_command(app, std::move(invoke)));
  };
  using Texts = std::vector<std::string>;
  const int code = test::run_model_app(builder, std::move(context), backend, [&](const fw::AppHandle& app) {
    ASSERT_TRUE(oauth(app, "vk", "https://oauth.vk.com/authorize?client_id=1"));
    const auto allowed = app.run_on_main([&] {
      return backend->model_window("auth")->model_webview()->user_navigate(
          "https://oauth.vk.com/blank.html#access_token=SECRET-TOKEN&expires_in=86400");
    });
    // False means that the navigation was stopped. A job that never ran would not compare equal to
    // false, so that fails here too.
    EXPECT_EQ(allowed, false);
    ASSERT_TRUE(test::eventually([&] { return !events(app).empty(); }));

    ASSERT_TRUE(oauth(app, "spotify", "https://accounts.spotify.com/login"));
    (void)app.run_on_main([&] { backend->set_cookie({.name = "sp_dc", .value = "SECRET-COOKIE", .domain = ".spotify.com"}); });
    // The clock is advanced only once something is asleep on it, so that the interval passed over
    // is the one being waited for. Moved earlier, the poll could begin its wait afterwards and the
    // second event would not come.
    ASSERT_TRUE(clock.wait_until_sleeping(1));
    clock.advance(kCookiePollInterval);
    ASSERT_TRUE(test::eventually([&] { return events(app).size() == 2; }, std::chrono::seconds(10)));
    // The events have to carry both secrets in full. Without this check the search of the log
    // would also pass for a sign-in that never produced a result.
    EXPECT_EQ(events(app), (Texts{"deep-link:oauth melvra://oauth/vk#access_token=SECRET-TOKEN&expires_in=86400",
                                 "deep-link:oauth melvra://oauth/spotify#sp_dc=SECRET-COOKIE"}));
  });
  EXPECT_EQ(code, test::kBodyDone);
  // The one line for the redirect names the host and path and leaves out the fragment, where the
  // token is. The cookie sign-in adds no line of its own.
  EXPECT_EQ(log.texts("melvra_lib::modules::oauth"), (Texts{"[net] / vk sign-in returned to oauth.vk.com/blank.html"}));
  // Both secrets contain "SECRET", so a single search over all lines covers the token and the
  // cookie.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.target << ": " << line.text;
  }
}

// The failure goes to the log only: the caller gets a successful answer holding null, just as if
// the window had opened, and no auth window is left behind.
TEST(SignIn, AWindowThatCannotBeBuiltIsLoggedAndTheCommandStillAnswersNull) {
  test::LogCapture log("melvra_lib::modules::oauth=error");
  fw::Context context;
  context.identifier = "test.app";
  context.windows = {fw::WindowDeclaration{.label = "main", .url = "about:blank"},
                     fw::WindowDeclaration{.label = "auth", .url = "about:blank", .create_at_start = false}};
  auto backend = std::make_shared<fw::model::ModelBackend>();
  fw::Builder builder;
  const int code = test::run_model_app(builder, std::move(context), backend, [&](const fw::AppHandle& app) {
    (void)app.run_on_main([&] { backend->fail_next("window.create", "no display"); });
    fw::Invoke invoke;
    invoke.body = Json{{"provider", "spotify"}, {"url", "https://accounts.spotify.com/"}};
    const auto answer = app.runtime().block_on(oauth_command(app, std::move(invoke)));
    // Separates a command that failed from one that answered null; the next line reads the answer
    // and needs it to be there.
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<Json>(*answer), nullptr);
    EXPECT_FALSE(app.window("auth"));
  });
  EXPECT_EQ(code, test::kBodyDone);
  EXPECT_EQ(log.texts("melvra_lib::modules::oauth"),
            std::vector<std::string>{"[win] / failed to create auth window: no display"});
}

}  // namespace
}  // namespace melvra::modules
