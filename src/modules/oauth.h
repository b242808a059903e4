// The sign-in window for outside music services.
//
// The pages call `oauth` {provider, url} to show a service's own sign-in
// page in the window "auth". The credential comes back to every page as
// "deep-link:oauth" with "melvra://oauth/<provider>#<credential>", after
// which the window closes:
// - cookie providers (`auth_cookie_name`): a poller reads the window's
//   cookies every 2 s, 300 times at most, until the sign-in cookie is set;
//   it stops without an event once the window is hidden or gone;
// - redirect providers: the navigation hook of the plugin "auth-navigation"
//   catches the service's redirect carrying `access_token` or `error` in the
//   fragment, and any navigation to melvra://oauth/..., and refuses it.
// Providers are recognised by exact hosts, or a registrable domain and its
// subdomains, from one table: a look-alike host never forges a result. A
// result counts only for the provider of the latest `oauth` call, from a
// page of its own sites over https (a provider outside the table has the
// site its sign-in opened), and a sign-in cookie only when one of its sites
// set it; the cookie's value travels form-encoded. The window's pages are
// remote sites and get no page API, no IPC and no events (its declaration
// says so). Tokens and cookie values never reach the log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "framework/api/app.h"

namespace melvra::modules {

inline constexpr std::string_view kOauthCommand = "oauth";
inline constexpr std::string_view kAuthWindow = "auth";
inline constexpr std::string_view kOauthEvent = "deep-link:oauth";
inline constexpr std::string_view kAuthNavigationPlugin = "auth-navigation";

inline constexpr std::chrono::seconds kCookiePollInterval{2};
inline constexpr int kCookiePolls = 300;

// The sign-in cookie a provider sets once the user is in; none for providers
// that return through a redirect.
std::optional<std::string_view> auth_cookie_name(std::string_view provider);

// What a navigation of the "auth" window means.
struct AuthRedirect {
  std::string provider;
  std::string host;
  std::string path;
  std::string fragment;  // the text after "#", as the URL serializes it
};
// The provider whose sign-in returned in `url`, over https, when it carries
// a result (`access_token` with a value, or `error`); none for every other
// page.
std::optional<AuthRedirect> recognise_auth_redirect(std::string_view url);

// The sign-in under way: the provider of the latest `oauth` call and the
// host of the page it opened (empty when it opened none).
struct SignIn {
  std::string provider;
  std::string start_host;
};

// What a navigation of the window means.
struct AuthNavigation {
  bool allow = true;                     // false: the window stays where it is
  std::optional<std::string> result;     // the payload of "deep-link:oauth"
  std::optional<AuthRedirect> redirect;  // the service's return that gave the result
};
// A navigation of the window from the page `from` to `url`, while `sign_in`
// is under way (none: no `oauth` call yet).
AuthNavigation judge_auth_navigation(const std::optional<SignIn>& sign_in, std::string_view from, std::string_view url);

// Whether a cookie with `domain` (a leading dot for a domain cookie) was set
// by one of `provider`'s sites: its domain is one of theirs or under one.
bool cookie_belongs_to(std::string_view provider, std::string_view domain);
// The payload for `provider`'s sign-in cookie, "melvra://oauth/<provider>#
// <name>=<value>" with name and value form-encoded; none when the cookie is
// not that provider's sign-in cookie from one of its sites.
std::optional<std::string> auth_cookie_result(std::string_view provider, const fw::Cookie& cookie);

// oauth {provider, url}: always answers null.
core::Task<fw::Result<fw::Reply>> oauth_command(fw::AppHandle app, fw::Invoke invoke);

// The plugin "auth-navigation": the navigation hook of the "auth" window.
fw::Plugin auth_navigation_plugin();
// The hook itself: true lets the navigation of `webview` to `url` proceed.
bool on_auth_navigation(const fw::AppHandle& app, const std::string& webview, const std::string& url);

}  // namespace melvra::modules
