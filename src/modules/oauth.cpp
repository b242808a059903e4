#include "modules/oauth.h"

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/args.h"
#include "core/cells.h"
#include "core/log.h"
#include "core/url/url.h"

namespace melvra::modules {

namespace {

namespace asio = core::asio;
using fw::Json;

constexpr std::string_view kTarget = "melvra_lib::modules::oauth";

struct CookieRule {
  std::string_view provider;
  std::string_view cookie;
};
constexpr CookieRule kCookieRules[] = {
    {"spotify", "sp_dc"},
    {"deezer", "arl"},
};

// The registrable domains of each provider's sites: its sign-in cookie must
// be set for one of them (or under one), and its results come only from a
// page on one of them. A provider not listed has the site of the page its
// sign-in opened instead.
struct ProviderSite {
  std::string_view provider;
  std::string_view domain;
};
constexpr ProviderSite kProviderSites[] = {
    {"spotify", "spotify.com"}, {"deezer", "deezer.com"},  {"vk", "vk.com"},
    {"yandex", "yandex.ru"},    {"yandex", "yandex.com"},  {"yandex", "yandex.by"},
    {"yandex", "yandex.kz"},    {"yandex", "yandex.uz"},   {"yandex", "yandex.com.tr"},
};

// Where a redirect provider's sign-in returns. `host` is matched exactly, or
// also with any subdomain in front of it when `subdomains` is set; `path`,
// when not empty, must be the whole path. Tested in this order.
struct RedirectRule {
  std::string_view provider;
  std::string_view host;
  bool subdomains;
  std::string_view path;
};
constexpr RedirectRule kRedirectRules[] = {
    {"vk", "oauth.vk.com", false, "/blank.html"},
    {"yandex", "yandex.ru", true, ""},
    {"yandex", "yandex.com", true, ""},
    {"yandex", "yandex.by", true, ""},
    {"yandex", "yandex.kz", true, ""},
    {"yandex", "yandex.uz", true, ""},
    {"yandex", "yandex.com.tr", true, ""},
};

// `host` is `domain` itself or a name under it.
bool within(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

bool host_matches(const RedirectRule& rule, std::string_view host) {
  return rule.subdomains ? within(host, rule.host) : host == rule.host;
}

// `host` (lower case, as parsed) is on one of the sites of the sign-in.
bool on_provider_site(const SignIn& sign_in, std::string_view host) {
  bool listed = false;
  for (const auto& site : kProviderSites) {
    if (site.provider != sign_in.provider) continue;
    listed = true;
    if (within(host, site.domain)) return true;
  }
  return !listed && !sign_in.start_host.empty() && within(host, sign_in.start_host);
}

// The page `from` is one of the sign-in's provider's, over https.
bool from_provider_page(const SignIn& sign_in, std::string_view from) {
  const auto url = core::url::parse(from);
  return url && url->scheme() == "https" && on_provider_site(sign_in, url->hostname());
}

// The sign-in under way: set by each `oauth` call, read by the hook.
core::MutexCell<std::optional<SignIn>>& current_sign_in() {
  static core::MutexCell<std::optional<SignIn>> cell;
  return cell;
}

bool carries_result(std::string_view fragment) {
  for (const auto& [name, value] : core::url::form_urlencoded_parse(fragment)) {
    if (name == "access_token" && !value.empty()) return true;
    if (name == "error") return true;
  }
  return false;
}

// Waits for an answer that the framework hands to a callback on the main
// thread; the task resumes on its own executor.
template <typename T, typename Start>
core::Task<T> answer_of(Start start) {
  auto initiation = [](auto handler, Start begin) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    using Waiting = std::pair<decltype(handler), decltype(work)>;
    auto waiting = std::make_shared<Waiting>(std::move(handler), std::move(work));
    begin([waiting](T answer) {
      auto executor = waiting->second.get_executor();
      asio::post(executor, [waiting, answer = std::move(answer)]() mutable {
        std::move(waiting->first)(std::move(answer));
        waiting->second.reset();
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiation), asio::use_awaitable,
                                                                        std::move(start));
}

core::Task<fw::Result<std::vector<fw::Cookie>>> read_cookies(std::shared_ptr<fw::Webview> view) {
  return answer_of<fw::Result<std::vector<fw::Cookie>>>(
      [view](fw::CookiesDone done) { view->cookies(std::move(done)); });
}

core::Task<fw::Result<>> delete_cookies(std::shared_ptr<fw::Webview> view, std::string name) {
  return answer_of<fw::Result<>>(
      [view, name](std::function<void(fw::Result<>)> done) { view->delete_cookies(name, std::move(done)); });
}

// The window "auth", built from its declaration when it is not open.
std::shared_ptr<fw::Window> auth_window(const fw::AppHandle& app) {
  if (auto window = app.window(kAuthWindow)) return window;
  const auto& declarations = app.context().windows;
  const auto declared = std::ranges::find(declarations, kAuthWindow, &fw::WindowDeclaration::label);
  if (declared == declarations.end()) return nullptr;
  auto built = app.build_window(*declared);
  if (!built) {
    MELVRA_ERROR(kTarget, log::tag::win, "failed to create auth window: {}", built.error());
    return nullptr;
  }
  return std::move(*built);
}

// Only web pages: a page must not send the window to a local file or to a
// scheme of the program.
bool navigable(std::string_view text) {
  const auto url = core::url::parse(text);
  return url && (url->scheme() == "https" || url->scheme() == "http");
}

core::Task<void> emit_oauth_result(fw::AppHandle app, std::string url) {
  if (const auto window = app.window(kAuthWindow)) (void)window->close();
  (void)app.emit(std::string(kOauthEvent), std::move(url));
  co_return;
}

void finish_oauth(const fw::AppHandle& app, std::string url) {
  app.spawn([app, url = std::move(url)]() mutable { return emit_oauth_result(app, std::move(url)); });
}

core::Task<void> poll_auth_cookie(fw::AppHandle app, std::shared_ptr<fw::Window> window, std::string cookie,
                                  std::string provider) {
  const auto view = window->webview();
  if (!view) co_return;
  for (int poll = 0; poll < kCookiePolls; ++poll) {
    co_await core::sleep_for(kCookiePollInterval);
    // Hidden, or gone because the user closed it: the sign-in was given up.
    const auto visible = window->is_visible();
    if (!visible || !*visible) co_return;
    auto cookies = co_await read_cookies(view);
    if (!cookies) continue;
    // Only the provider's own sites set its sign-in cookie: one of that name
    // from any other site is not the user's sign-in.
    std::optional<std::string> result;
    for (const auto& candidate : *cookies) {
      if (candidate.name != cookie) continue;
      result = auth_cookie_result(provider, candidate);
      if (result) break;
    }
    if (!result) continue;
    (void)app.emit(std::string(kOauthEvent), std::move(*result));
    (void)window->close();
    co_return;
  }
}

}  // namespace

std::optional<std::string_view> auth_cookie_name(std::string_view provider) {
  for (const auto& rule : kCookieRules) {
    if (rule.provider == provider) return rule.cookie;
  }
  return std::nullopt;
}

bool cookie_belongs_to(std::string_view provider, std::string_view domain) {
  // The engine writes a domain cookie's domain with a leading dot.
  if (domain.starts_with('.')) domain.remove_prefix(1);
  std::string host;
  for (const char c : domain) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if ((lower < 'a' || lower > 'z') && (lower < '0' || lower > '9') && lower != '-' && lower != '.') return false;
    host.push_back(lower);
  }
  if (host.empty() || host.starts_with('.') || host.ends_with('.') || host.find("..") != std::string::npos) return false;
  for (const auto& site : kProviderSites) {
    if (site.provider == provider && within(host, site.domain)) return true;
  }
  return false;
}

std::optional<std::string> auth_cookie_result(std::string_view provider, const fw::Cookie& cookie) {
  const auto name = auth_cookie_name(provider);
  if (!name || cookie.name != *name || !cookie_belongs_to(provider, cookie.domain)) return std::nullopt;
  // The fragment is read as form pairs: the value travels encoded as one.
  return fmt::format("melvra://oauth/{}#{}", provider, core::url::form_urlencoded_serialize({{cookie.name, cookie.value}}));
}

std::optional<AuthRedirect> recognise_auth_redirect(std::string_view text) {
  const auto url = core::url::parse(text);
  if (!url || url->scheme() != "https") return std::nullopt;
  const std::string host = url->hostname();
  const std::string path = url->pathname();
  for (const auto& rule : kRedirectRules) {
    if (!host_matches(rule, host) || (!rule.path.empty() && path != rule.path)) continue;
    // As the URL serializes it: the engine hands the hook that form, and
    // text around it that the parser drops never reaches the result.
    std::string fragment = url->fragment().value_or(std::string());
    if (!carries_result(fragment)) return std::nullopt;
    return AuthRedirect{std::string(rule.provider), host, path, std::move(fragment)};
  }
  return std::nullopt;
}

core::Task<fw::Result<fw::Reply>> oauth_command(fw::AppHandle app, fw::Invoke invoke) {
  const Json& args = invoke.args_or_empty();
  auto provider = core::args::required<std::string>(args, "provider", kOauthCommand);
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  auto url = core::args::required<std::string>(args, "url", kOauthCommand);
  if (!url) co_return std::unexpected(std::move(url.error()));

  auto window = auth_window(app);
  if (!window) co_return Json(nullptr);
  // From now on only this provider's results count.
  current_sign_in().set(SignIn{*provider, navigable(*url) ? core::url::parse(*url)->hostname() : std::string()});
  const auto view = window->webview();
  const auto cookie = auth_cookie_name(*provider);
  // A sign-in cookie left from an earlier sign-in goes first, so that the
  // poller sees only a fresh one.
  if (cookie && view) (void)co_await delete_cookies(view, std::string(*cookie));
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
  if (view && navigable(*url)) (void)view->navigate(*url);
  if (cookie) {
    app.spawn([app, window, cookie = std::string(*cookie), provider = std::move(*provider)]() mutable {
      return poll_auth_cookie(app, std::move(window), std::move(cookie), std::move(provider));
    });
  }
  co_return Json(nullptr);
}

AuthNavigation judge_auth_navigation(const std::optional<SignIn>& sign_in, std::string_view from, std::string_view url) {
  AuthNavigation verdict;
  // A page that sends the window to the program's own deep link: never
  // loaded, and a result only when it names the provider being signed in
  // and the window is on that provider's site.
  if (const auto parsed = core::url::parse(url); parsed && parsed->scheme() == "melvra" && parsed->hostname() == "oauth") {
    verdict.allow = false;
    if (sign_in && parsed->pathname() == "/" + sign_in->provider && from_provider_page(*sign_in, from)) {
      verdict.result = parsed->href();
    }
    return verdict;
  }
  auto redirect = recognise_auth_redirect(url);
  // Another service's return, or one reached from elsewhere, is an ordinary
  // page of the window.
  if (!redirect || !sign_in || redirect->provider != sign_in->provider || !from_provider_page(*sign_in, from)) {
    return verdict;
  }
  verdict.allow = false;
  verdict.result = fmt::format("melvra://oauth/{}#{}", redirect->provider, redirect->fragment);
  verdict.redirect = std::move(redirect);
  return verdict;
}

bool on_auth_navigation(const fw::AppHandle& app, const std::string& webview, const std::string& url) {
  if (webview != kAuthWindow) return true;
  // The page the window leaves (or, on a server's redirect, the address
  // that redirected).
  std::string from;
  if (const auto window = app.window(kAuthWindow)) {
    if (const auto view = window->webview()) from = view->url().value_or(std::string());
  }
  auto verdict = judge_auth_navigation(current_sign_in().get(), from, url);
  if (verdict.redirect) {
    MELVRA_INFO(kTarget, log::tag::net, "{} sign-in returned to {}{}", verdict.redirect->provider, verdict.redirect->host,
                verdict.redirect->path);
  }
  if (verdict.result) finish_oauth(app, std::move(*verdict.result));
  return verdict.allow;
}

fw::Plugin auth_navigation_plugin() {
  fw::Plugin plugin{.name = std::string(kAuthNavigationPlugin)};
  plugin.on_navigation = &on_auth_navigation;
  return plugin;
}

}  // namespace melvra::modules
