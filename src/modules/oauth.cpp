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

bool host_matches(const RedirectRule& rule, std::string_view host) {
  if (host == rule.host) return true;
  return rule.subdomains && host.size() > rule.host.size() + 1 && host.ends_with(rule.host) &&
         host[host.size() - rule.host.size() - 1] == '.';
}

// The text after the first "#", empty without one.
std::string_view fragment_of(std::string_view url) {
  const auto hash = url.find('#');
  return hash == std::string_view::npos ? std::string_view() : url.substr(hash + 1);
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
    const auto found = std::ranges::find(*cookies, cookie, &fw::Cookie::name);
    if (found == cookies->end()) continue;
    (void)app.emit(std::string(kOauthEvent), fmt::format("melvra://oauth/{}#{}={}", provider, cookie, found->value));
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

std::optional<AuthRedirect> recognise_auth_redirect(std::string_view text) {
  const auto url = core::url::parse(text);
  if (!url || (url->scheme() != "https" && url->scheme() != "http")) return std::nullopt;
  const std::string host = url->hostname();
  const std::string path = url->pathname();
  for (const auto& rule : kRedirectRules) {
    if (!host_matches(rule, host) || (!rule.path.empty() && path != rule.path)) continue;
    const std::string_view fragment = fragment_of(text);
    if (!carries_result(fragment)) return std::nullopt;
    return AuthRedirect{std::string(rule.provider), host, path, std::string(fragment)};
  }
  return std::nullopt;
}

core::Task<fw::Result<fw::Reply>> oauth_command(fw::AppHandle app, fw::Invoke invoke) {
  const Json& args = invoke.args_or_empty();
  auto provider = core::args::required<std::string>(args, "provider", kOauthCommand);
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  auto url = core::args::required<std::string>(args, "url", kOauthCommand);
  if (!url) co_return std::unexpected(std::move(url.error()));

  const auto window = auth_window(app);
  if (!window) co_return Json(nullptr);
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

bool on_auth_navigation(const fw::AppHandle& app, const std::string& webview, const std::string& url) {
  if (webview != kAuthWindow) return true;
  if (const auto parsed = core::url::parse(url); parsed && parsed->scheme() == "melvra" && parsed->hostname() == "oauth") {
    finish_oauth(app, url);
    return false;
  }
  auto redirect = recognise_auth_redirect(url);
  if (!redirect) return true;
  MELVRA_INFO(kTarget, log::tag::net, "{} sign-in returned to {}{}", redirect->provider, redirect->host, redirect->path);
  finish_oauth(app, fmt::format("melvra://oauth/{}#{}", redirect->provider, redirect->fragment));
  return false;
}

fw::Plugin auth_navigation_plugin() {
  fw::Plugin plugin{.name = std::string(kAuthNavigationPlugin)};
  plugin.on_navigation = &on_auth_navigation;
  return plugin;
}

}  // namespace melvra::modules
