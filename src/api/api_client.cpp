#include "api/api_client.h"

#include <chrono>
#include <utility>
#include <vector>

#include "core/log.h"

namespace melvra::api {

namespace {

constexpr std::string_view kLogTarget = "melvra_lib::api::client";

net::Task<net::Result<net::Response>> refuse(net::Error error) { co_return std::unexpected(std::move(error)); }

}  // namespace

net::ClientOptions api_client_options() {
  net::ClientOptions options;
  std::vector<std::string> pem;
  for (const auto& root : pinned_roots()) pem.emplace_back(root.pem);
  options.roots = net::RootStore::only(std::move(pem));
  options.timeout = std::chrono::seconds(600);
  options.pool_idle_timeout = std::chrono::seconds(90);
  options.pool_max_idle_per_host = 10;
  options.tcp_nodelay = true;
  options.follow_redirects = true;
  options.max_redirects = 10;
  return options;
}

ApiClient ApiClient::unusable(std::string reason) { return ApiClient(std::move(reason)); }

ApiClient ApiClient::on_first_use(std::function<ApiClient()> make) {
  ApiClient client{std::string()};
  client.deferred_ = std::make_shared<core::MadeOnFirstUse<ApiClient>>(std::move(make));
  return client;
}

const ApiClient& ApiClient::made() const { return deferred_ ? deferred_->get() : *this; }

// The client's own task is handed over as it is: a task of ours around it
// would cost a frame and a resumption per request.
net::Task<net::Result<net::Response>> ApiClient::send(net::Request request) const {
  const ApiClient& client = made();
  if (!client.client_) return refuse(net::Error::builder(client.unusable_reason_, request.url));
  return client.client_->send(std::move(request));
}

std::shared_ptr<ApiClient> build_root_ca_client(core::Runtime& runtime, net::Proxy proxy) {
  net::ClientOptions options = api_client_options();
  options.proxy = proxy;
  // Backend calls come one after another from tasks that do little in
  // between: the client waits for their answers on its own thread and the
  // task goes on there, without a hand-off between workers per request.
  options.own_thread = true;
  auto pinned = net::Client::create(runtime, std::move(options));
  if (pinned) return std::make_shared<ApiClient>(std::move(*pinned), ApiClient::Trust::pinned);
  MELVRA_ERROR(kLogTarget, log::tag::net, "backend client with pinned roots failed, using defaults: {}",
               pinned.error().text());
  auto fallback = net::Client::create(runtime, net::ClientOptions{.proxy = std::move(proxy), .own_thread = true});
  if (fallback) return std::make_shared<ApiClient>(std::move(*fallback), ApiClient::Trust::library_default);
  MELVRA_ERROR(kLogTarget, log::tag::net, "default backend client failed too: {}", fallback.error().text());
  return std::make_shared<ApiClient>(ApiClient::unusable(fallback.error().cause_text()));
}

std::shared_ptr<ApiClient> root_ca_client_on_first_use(core::Runtime& runtime, net::Proxy proxy) {
  return std::make_shared<ApiClient>(ApiClient::on_first_use([&runtime, proxy = std::move(proxy)] {
    return std::move(*build_root_ca_client(runtime, proxy));
  }));
}

}  // namespace melvra::api
