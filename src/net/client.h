// The HTTP client that every part of the program uses: libcurl's multi
// interface driven by the task runtime's Asio loop, with awaitable requests.
//
//   net::ClientOptions options;
//   options.roots = net::RootStore::only({kRootPem});      // no system root leaks in
//   options.timeout = std::chrono::seconds(600);            // whole exchange, body included
//   auto client = net::Client::create(runtime, std::move(options));
//   if (!client) ... client.error().text() ...
//
//   // inside a task:
//   auto response = co_await client->send(net::Request::get(url).header("Accept", "text/plain"));
//   if (!response) { if (response.error().is_timeout()) ...; co_return ...; }
//   response->status(); response->headers();               // ordered, repeated names kept
//   auto body = co_await response->text();                 // whole body, or:
//   while (auto chunk = co_await response->next_chunk()) { // streamed with back-pressure
//     if (!*chunk) break;                                  // end of body
//     consume(**chunk);
//   }
//
// How it behaves:
// - A client is built once from `ClientOptions` and never changes; copies of
//   a `Client` share one libcurl multi handle (one connection pool, one DNS
//   cache, one TLS session cache). All libcurl calls of a client are made
//   under one lock, on the thread of the task or of the socket or timer event
//   that needs them (the runtime's io_context watches the sockets); a waiting
//   task is resumed on its own executor. With `own_thread`, the client's own
//   thread watches the sockets and resumes the waiting tasks (see there);
//   with `lane`, a lane of the runtime does.
//   `send` may be awaited from any task.
// - The runtime must outlive every client and every response.
// - `send` completes when the response head has arrived. The body is read
//   afterwards, and the transfer is paused while the reader is behind: at most
//   `body_buffer_limit` bytes wait in memory. Dropping a `Response` aborts a
//   transfer that has not finished (its connection is then not reused).
// - libcurl never reads the environment: the proxy is always set explicitly
//   ("system" reads the proxy variables once, when the client is built), and
//   redirects are followed by our own code, which asks `redirect_policy`.
// - With `resolve` set, every host name the client would look up (the
//   target, after `connect_to` mapping, or the proxy; both for socks4/socks5)
//   goes through the hook, and the connection is pinned to exactly the
//   addresses it returns. Address literals are connected as written.
// - In builds with test hooks, MELVRA_TEST_EXTRA_ROOTS (a PEM file, trusted in
//   addition) and MELVRA_TEST_CONNECT_TO (comma-separated connect_to entries)
//   are read when a client is built and apply to every client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/mutex.h"
#include "core/runtime.h"
#include "net/error.h"
#include "net/proxy.h"
#include "net/request.h"

namespace melvra::net {

template <typename T>
using Task = core::Task<T>;

struct Proxy {
  enum class Mode : std::uint8_t { none, system, url };
  Mode mode = Mode::system;
  std::optional<ProxyUrl> url;  // for Mode::url, as parsed by its reader
  // For Mode::system: the variables as read earlier; none: read at build.
  std::optional<ProxyEnvironment> environment;

  static Proxy none() { return {Mode::none, {}}; }
  // The proxy variables of the environment, read when the client is built.
  static Proxy system() { return {Mode::system, {}}; }
  // The proxy variables as `read_earlier` holds them: for a client that
  // keeps to the environment as it was before the program changed it.
  static Proxy system(ProxyEnvironment read_earlier) { return {Mode::system, {}, std::move(read_earlier)}; }
  // One proxy for every request, http and https alike.
  static Proxy to(ProxyUrl url) { return {Mode::url, std::move(url)}; }
};

struct RootStore {
  // The system bundle that libcurl was built with (not the SSL_CERT_* variables).
  bool system = true;
  // PEM texts, each holding one or more certificates. A text that does not
  // parse is skipped.
  std::vector<std::string> pem;

  static RootStore system_roots(std::vector<std::string> extra = {}) { return {true, std::move(extra)}; }
  // Exactly these roots and nothing else.
  static RootStore only(std::vector<std::string> pem) { return {false, std::move(pem)}; }
};

// Decides one redirect: `chain` holds the URLs requested so far (the first
// request included), `next` the absolute URL the server points to. True
// follows, false stops and hands the redirect response itself to the caller,
// an error text fails the request with a redirect error carrying that text.
// Runs on the blocking pool, so it may block (a name lookup, for one).
using RedirectPolicy =
    std::function<std::expected<bool, std::string>(const std::vector<std::string>& chain, const std::string& next)>;

using Addresses = std::vector<boost::asio::ip::address>;
// Resolves one host name (never an address literal) and returns the
// addresses to connect to, or a refusal text; the request then fails with a
// connect error. `resolve_system` is the plain lookup a hook can build on.
using ResolveHook = std::function<Task<std::expected<Addresses, std::string>>(std::string host)>;

// The system resolver through Asio; the error is the resolver's text.
Task<std::expected<Addresses, std::string>> resolve_system(std::string host);

// The idle connections of several clients counted together for each host
// (see ClientOptions::shared_idle), so that clients that serve one purpose
// side by side, the lanes of one stream client, keep one pool's worth
// between them however the connections fall among them. Any thread.
class SharedIdleCount {
 public:
  // Counts one more idle connection for `key` (scheme, host, port and
  // proxy), or refuses it when `limit` are counted already.
  bool take(const std::string& key, std::size_t limit);
  // One fewer for `key`: the connection left the pool.
  void give_back(const std::string& key);

 private:
  core::Mutex mutex_;
  std::unordered_map<std::string, std::size_t> counts_ MELVRA_GUARDED_BY(mutex_);
};

struct ClientOptions {
  std::string user_agent;  // empty: no User-Agent header unless a request sets one
  Proxy proxy = Proxy::system();
  RootStore roots;

  bool follow_redirects = true;  // false: a redirect response is returned as it is
  std::size_t max_redirects = 10;
  RedirectPolicy redirect_policy;  // empty: follow up to the limit

  ResolveHook resolve;  // empty: libcurl resolves by itself

  std::optional<std::chrono::milliseconds> connect_timeout;
  // The default time-out of a whole exchange, from sending until the body has
  // been read; a request's own time-out replaces it.
  std::optional<std::chrono::milliseconds> timeout;
  // Ends an exchange (a time-out error) that moves fewer than
  // `bytes_per_second` for `time` in a row. A transfer paused because its
  // reader is behind is not counted as slow.
  struct LowSpeed {
    std::size_t bytes_per_second = 0;
    std::chrono::seconds time{0};
  };
  std::optional<LowSpeed> low_speed;

  // The most idle connections kept for each host (scheme, host and port, and
  // the proxy); one more left idle is closed. HTTP/2 connections, which
  // carry many transfers at once, are one per host and not counted.
  std::size_t pool_max_idle_per_host = 16;
  // With it, `pool_max_idle_per_host` is the limit of every client that
  // shares it, all together.
  std::shared_ptr<SharedIdleCount> shared_idle;
  std::chrono::seconds pool_idle_timeout{90};
  std::optional<std::chrono::seconds> tcp_keepalive = std::chrono::seconds(60);
  bool tcp_nodelay = true;

  // libcurl's connect-to entries "host:port:connect-host:connect-port"; an
  // empty field matches every host or port (or keeps the original). The
  // original name is still used for TLS (SNI and certificate checks).
  std::vector<std::string> connect_to;

  // The most body bytes held in memory for a reader that is behind
  // (at least 64 KiB).
  std::size_t body_buffer_limit = std::size_t{1} << 20;
  // The most bytes libcurl takes from a connection in one read; 0 keeps
  // libcurl's own (16 KiB). A long body needs fewer reads with more.
  std::size_t receive_buffer_size = 0;

  // Runs the client's sockets and timers on a thread of its own and resumes
  // the tasks that await the client there, instead of on their own
  // executors: a task that sends one request after another then stays on
  // that thread, which waits for the answers itself, with no hand-off
  // between the runtime's workers per request. The task is back on its own
  // executor at its next wait for anything else. For a client whose callers
  // do little between requests; what they do holds up the client's other
  // transfers meanwhile.
  bool own_thread = false;
  // Runs the client's sockets and timers on that lane of the runtime (see
  // core::Runtime; `create` starts the lanes) and resumes the tasks that
  // await the client there, as `own_thread` does on its own thread. A task
  // that already runs on the lane then meets its transfers on one thread.
  std::optional<std::size_t> lane;
};

namespace detail {
class ClientCore;
class Exchange;
}  // namespace detail

// Counters of one response body, for diagnostics and tests.
struct BodyStats {
  std::size_t received = 0;       // bytes taken from libcurl
  std::size_t peak_buffered = 0;  // the most bytes waiting for the reader at once
  std::size_t pauses = 0;         // how often the transfer was paused for the reader
};

class Response {
 public:
  Response(Response&& other) noexcept;
  Response& operator=(Response&& other) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  unsigned status() const;
  // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0" or "HTTP/3.0".
  const std::string& version() const;
  // The URL that gave this response, after redirects.
  const std::string& url() const;
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body (everything that has arrived, at most the
  // buffer limit), or nullopt at its end. Not to be awaited twice at once.
  Task<Result<std::optional<std::string>>> next_chunk();
  // The same piece, put into `buffer`; what `buffer` held is dropped and its
  // storage takes the bytes that arrive next. A reader that hands back the
  // buffer it is done with allocates nothing once the body flows. False at
  // the end of the body. With a `sink`, the bytes that arrive while this
  // waits (with nothing queued) go to the sink first; the call completes
  // only with what the sink left over, at the end, or on an error.
  Task<Result<bool>> next_chunk_into(std::string& buffer, BodySink sink = nullptr);
  // The rest of the body, whole; bytes as they came (no decoding).
  Task<Result<std::string>> text();
  Task<Result<std::vector<std::uint8_t>>> bytes();

  BodyStats body_stats() const;
  // True once the transfer is over (the body all in, or failed): what is
  // left to read waits in memory.
  bool transfer_ended() const;

  // Ends the transfer at once and drops what is buffered; a `next_chunk`
  // awaited elsewhere (or later) fails with a body error. For a reader that
  // learns from outside that nobody wants the rest, such as a proxy whose
  // own client went away. Safe from any task, and after the body ended.
  void cancel();

 private:
  friend class detail::ClientCore;
  explicit Response(std::shared_ptr<detail::Exchange> exchange);
  void release();
  std::shared_ptr<detail::Exchange> exchange_;
};

class Client {
 public:
  // Fails with a builder error for an unusable connect_to entry, or a proxy
  // mode `url` without its URL.
  static Result<Client> create(core::Runtime& runtime, ClientOptions options);

  // Sends one request and follows redirects; completes with the response head.
  // Time-outs: the request's (else the client's) covers everything, redirects
  // and the body included.
  Task<Result<Response>> send(Request request) const;

  const ClientOptions& options() const;

 private:
  explicit Client(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace melvra::net
