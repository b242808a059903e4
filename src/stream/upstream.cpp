#include "stream/upstream.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/log.h"
#include "core/url/url.h"

namespace melvra::stream {

namespace {

constexpr std::string_view kLogTarget = "melvra::stream";
// Counting the first request, so that the tenth redirect of a chain fails.
constexpr std::size_t kMaxRequestsPerChain = 10;
// Idle upstream connections kept, over all lanes together.
constexpr std::size_t kIdlePool = 16;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

net::ResolveHook guarded_resolver(TargetGuard guard, std::optional<std::string> exempt_host) {
  return [guard = std::move(guard), exempt = std::move(exempt_host)](
             std::string host) -> core::Task<std::expected<net::Addresses, std::string>> {
    // The user's own proxy may well live on this machine or the local
    // network; it is the one host the private-address rule does not cover.
    if (exempt && lower_ascii(host) == *exempt) {
      auto lookup = guard.lookup_async(std::move(host));
      co_return co_await std::move(lookup);
    }
    auto checking = check_stream_host(std::move(host), guard);
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked.error().text));
    co_return std::move(*checked);
  };
}

net::ClientOptions stream_client_options(const TargetGuard& guard, const std::optional<net::ProxyUrl>& proxy,
                                         const net::ProxyEnvironment& environment,
                                         std::shared_ptr<net::SharedIdleCount> idle) {
  net::ClientOptions options;
  options.proxy = proxy ? net::Proxy::to(*proxy) : net::Proxy::system(environment);
  // The public roots of the system bundle; SSL_CERT_FILE and SSL_CERT_DIR
  // are not read.
  options.roots = net::RootStore::system_roots();
  options.follow_redirects = true;
  // Our policy counts; the client's own limit only stands behind it.
  options.max_redirects = kMaxRequestsPerChain + 5;
  options.redirect_policy = stream_redirect_policy(guard);
  // The host as the client's resolve hook is handed it: without brackets,
  // in lower case.
  options.resolve = guarded_resolver(guard, proxy ? std::optional(proxy->host) : std::nullopt);
  // The lanes keep one pool between them, so that a lane whose page
  // connections are many keeps what the others do not need.
  options.pool_max_idle_per_host = kIdlePool;
  options.shared_idle = std::move(idle);
  options.tcp_keepalive = std::chrono::seconds(60);
  options.tcp_nodelay = true;
  // Each reader holds at most this much of a body that the page is slow to
  // take (up to twice over: the piece being written and what arrives
  // meanwhile), so that many slow listeners stay cheap.
  options.body_buffer_limit = 64 * 1024;
  // One read from the upstream connection can fill what a reader may hold,
  // so a body that flows takes a quarter of the reads (and of the wake-ups
  // and pauses around them) that libcurl's own 16 KiB would.
  options.receive_buffer_size = kStreamReadSize;
  return options;
}

// Whether the test hooks send connections elsewhere (the usual client's
// connect_to entries), which only the usual client follows.
bool redirected_by_tests() {
#ifdef MELVRA_TEST_HOOKS
  const char* list = std::getenv("MELVRA_TEST_CONNECT_TO");
  return list != nullptr && *list != '\0';
#else
  return false;
#endif
}

// One client per lane, all with the same proxy; the error is the first
// client's that could not be built.
std::expected<UpstreamClient, std::string> build_lanes(core::Runtime& runtime, const TargetGuard& guard,
                                                       const std::optional<net::ProxyUrl>& proxy, std::size_t lanes) {
  UpstreamClient built{{}, proxy, nullptr};
  built.lanes.reserve(lanes);
  const auto idle = std::make_shared<net::SharedIdleCount>();
  // The proxy variables, read once for both ways of fetching.
  const auto environment = net::ProxyEnvironment::from_process();
  for (std::size_t i = 0; i < lanes; ++i) {
    auto options = stream_client_options(guard, proxy, environment, idle);
    options.lane = i;
    auto client = net::Client::create(runtime, std::move(options));
    if (!client) return std::unexpected(client.error().text());
    built.lanes.push_back(std::move(*client));
  }
  if (!proxy && !redirected_by_tests()) built.plain = std::make_shared<const PlainClient>(runtime, guard, stream_redirect_policy(guard), environment, idle, lanes);
  return built;
}

}  // namespace

net::RedirectPolicy stream_redirect_policy(TargetGuard guard) {
  return [guard = std::move(guard)](const std::vector<std::string>& chain,
                                    const std::string& next) -> std::expected<bool, std::string> {
    if (chain.size() >= kMaxRequestsPerChain) return std::unexpected(std::string("Too many redirects"));
    const auto url = core::url::parse(next);
    std::optional<std::string> refusal =
        url ? validate_stream_target(*url, guard) : std::optional<std::string>("Malformed target URL");
    if (refusal) return std::unexpected(fmt::format("SSRF blocked redirect to {}: {}", core::url::for_log(next), *refusal));
    return true;
  };
}

UpstreamHandle build_stream_client(core::Runtime& runtime, std::optional<net::ProxyUrl> proxy, TargetGuard guard) {
  if (auto started = runtime.start_lanes(); !started) {
    MELVRA_ERROR(kLogTarget, log::tag::stream_server, "cannot build the stream client: {}", started.error());
    return std::make_shared<const UpstreamClient>();
  }
  const std::size_t lanes = runtime.lane_count();
  if (proxy) {
    auto built = build_lanes(runtime, guard, proxy, lanes);
    if (built) return std::make_shared<const UpstreamClient>(std::move(*built));
  }
  auto built = build_lanes(runtime, guard, std::nullopt, lanes);
  if (!built) {
    MELVRA_ERROR(kLogTarget, log::tag::stream_server, "cannot build the stream client: {}", built.error());
    return std::make_shared<const UpstreamClient>();
  }
  return std::make_shared<const UpstreamClient>(std::move(*built));
}

}  // namespace melvra::stream
