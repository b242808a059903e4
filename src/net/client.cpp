#include "net/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/defer.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "core/mutex.h"
#include "core/run_loop.h"
#include "core/thread.h"
#include "core/thread_annotations.h"

namespace melvra::net {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "melvra::net";
constexpr std::size_t kMinBodyBuffer = 64 * 1024;
// A redirect response's body is read and dropped so that its connection can
// be reused, but only this much of it and only for this long.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;
constexpr std::size_t kUsualHeaderCount = 16;
constexpr std::chrono::milliseconds kRedirectBodyGrace{1000};
// How many reset transfer handles a client keeps for reuse.
constexpr std::size_t kSpareEasyHandles = 8;
// How many body buffers a client keeps for the next transfers, and the
// largest one it keeps.
constexpr std::size_t kSpareBuffers = 4;
constexpr std::size_t kMaxSpareBuffer = 256 * 1024;
// How many pools' emptied idle lists a client keeps.
constexpr std::size_t kKeptIdlePools = 8;

std::once_flag g_curl_once;

void curl_global() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// A URL as libcurl parsed it; shared, since the transfer that is handed the
// parsed form (so that libcurl does not parse the text again) may outlive
// the request loop that parsed it.
struct CurlUrl {
  std::shared_ptr<CURLU> handle{curl_url(), &curl_url_cleanup};

  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(handle.get(), part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// The parts of a request URL that the client decides on.
struct Target {
  std::string url;
  std::string scheme;
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
  CurlUrl parsed;
};

std::expected<Target, std::string> target_of(const CurlUrl& url, std::string text) {
  Target target;
  target.parsed = url;
  target.url = std::move(text);
  target.scheme = lowered(url.get(CURLUPART_SCHEME).value_or(""));
  if (target.scheme != "http" && target.scheme != "https") return std::unexpected(std::string("unsupported URL scheme"));
  std::string host = url.get(CURLUPART_HOST).value_or("");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::unexpected(std::string("URL has no host"));
  target.host = lowered(host);
  // The scheme's port is not asked of libcurl, which would print it.
  const auto port = url.get(CURLUPART_PORT);
  target.port = port ? static_cast<std::uint16_t>(std::atoi(port->c_str())) : target.scheme == "https" ? 443 : 80;
  return target;
}

std::expected<Target, std::string> parse_target(const std::string& text) {
  CurlUrl url;
  if (url.handle == nullptr) return std::unexpected(std::string("out of memory"));
  if (curl_url_set(url.handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::unexpected(std::string("invalid URL"));
  return target_of(url, text);
}

// The absolute URL of a Location value, resolved against the URL that
// answered with it.
std::expected<Target, std::string> resolve_location(const std::string& base, std::string_view location) {
  CurlUrl url;
  if (url.handle == nullptr) return std::unexpected(std::string("out of memory"));
  if (curl_url_set(url.handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.handle.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK)
    return std::unexpected(std::string("invalid redirect location"));
  auto text = url.get(CURLUPART_URL);
  if (!text) return std::unexpected(std::string("invalid redirect location"));
  auto target = target_of(url, *text);
  if (!target) return std::unexpected("redirect to " + target.error());
  return target;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string address_text(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// One connect_to entry, split as libcurl splits it.
struct ConnectTo {
  std::string host;  // empty: every host
  std::optional<std::uint16_t> port;
  std::string connect_host;  // empty: keep the host
  std::optional<std::uint16_t> connect_port;
};

std::optional<ConnectTo> parse_connect_to(std::string_view text) {
  std::vector<std::string> fields;
  while (fields.size() < 4) {
    std::string field;
    if (!text.empty() && text.front() == '[') {
      const auto close = text.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      field = std::string(text.substr(1, close - 1));
      text.remove_prefix(close + 1);
    } else {
      const auto colon = text.find(':');
      field = std::string(text.substr(0, colon));
      text.remove_prefix(colon == std::string_view::npos ? text.size() : colon);
    }
    fields.push_back(std::move(field));
    if (fields.size() < 4) {
      if (text.empty() || text.front() != ':') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  // An empty field leaves the port open; anything else must be 1..65535.
  const auto port = [](const std::string& field, std::optional<std::uint16_t>& out) {
    if (field.empty()) return true;
    unsigned value = 0;
    for (char c : field) {
      if (c < '0' || c > '9' || value > 65535) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    out = static_cast<std::uint16_t>(value);
    return true;
  };
  ConnectTo entry{lowered(fields[0]), std::nullopt, lowered(fields[2]), std::nullopt};
  if (!port(fields[1], entry.port) || !port(fields[3], entry.connect_port)) return std::nullopt;
  return entry;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool slist_append(Slist& list, const std::string& text) {
  curl_slist* next = curl_slist_append(list.get(), text.c_str());
  if (next == nullptr) return false;
  // The old head is now part of `next`: it is handed over, not freed.
  (void)list.release();
  list.reset(next);
  return true;
}

bool is_connect_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

std::string version_text(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2.0";
    case CURL_HTTP_VERSION_3: return "HTTP/3.0";
    default: return "HTTP/1.1";
  }
}

template <typename T>
using Resume = std::move_only_function<void(T)>;

// Wraps an Asio completion handler into a callback that may be called while
// the client is locked and resumes the awaiting task on its own executor.
// Deferred rather than posted: when the callback runs on a thread of that
// executor (a socket or timer event, or the task itself), the task resumes on
// the same thread once the current handler is done, without waking another.
// With `loop`, the task is resumed on that loop (the client's own thread)
// instead, all the same.
template <typename T, typename Handler>
Resume<T> make_resume(Handler handler, std::optional<asio::io_context::executor_type> loop) {
  auto work = asio::make_work_guard(asio::get_associated_executor(handler));
  return [handler = std::move(handler), work = std::move(work), loop](T value) mutable {
    auto resume = [handler = std::move(handler), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    };
    if (loop) asio::defer(*loop, std::move(resume));
    else asio::defer(work.get_executor(), std::move(resume));
    work.reset();
  };
}

// The clients whose lock the current thread holds, innermost last.
thread_local std::vector<const void*> t_locked_clients;

}  // namespace

namespace detail {

using Executor = asio::io_context::executor_type;

// One request/response on the wire. Everything below the head fields is
// touched under the client's lock only; the head fields are written there
// before the task awaiting `send` is resumed and never change afterwards.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<ClientCore> owner, std::size_t limit)
      : core(std::move(owner)), buffer_limit(std::max(limit, kMinBodyBuffer)) {}

  std::shared_ptr<ClientCore> core;
  CURL* easy = nullptr;
  Slist header_list;
  Slist resolve_list;
  std::string method;
  std::string url;
  CurlUrl parsed_url;  // `url` as parsed once; what libcurl is given
  std::string body;
  std::string proxy;  // "" for none
  // The pool a connection it leaves idle counts in: scheme, host and port,
  // and the proxy.
  std::string pool_key;
  long timeout_ms = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::size_t buffer_limit;

  // Head.
  unsigned status = 0;
  std::string version;
  std::string effective_url;
  Headers headers;

  // Locked state.
  // The socket libcurl last asked to watch for this transfer.
  curl_socket_t socket = CURL_SOCKET_BAD;
  Headers pending;
  bool head_ready = false;
  bool finished = false;
  bool paused = false;
  bool discard = false;
  std::size_t discarded = 0;
  std::optional<Error> failure;
  // Body bytes waiting for the reader, in one piece; `spare` is storage a
  // reader handed back, which takes over once the waiting bytes are taken.
  std::string inbox;
  std::string spare;
  Resume<std::optional<Error>> head_waiter;
  Resume<Result<std::optional<std::string>>> chunk_waiter;
  // Takes the body while nothing waits in `inbox`: set by a reader waiting
  // in next_chunk_into (and dropped once it is resumed), or by `head_hook`
  // from the head on; dropped when it takes less than it is offered.
  BodySink sink;
  // The request's hook, until the head it is for has come.
  std::shared_ptr<const HeadHook> head_hook;
  Resume<bool> finish_waiter;
  std::optional<asio::steady_timer> grace;

  // `finished`, for readers outside the lock.
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> received{0};
  std::atomic<std::size_t> peak{0};
  std::atomic<std::size_t> pauses{0};

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  // Called by libcurl with the client locked, where the check cannot see the lock.
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user)
      MELVRA_NO_THREAD_SAFETY_ANALYSIS;

  void mark_head();
  // These three run with the client locked, as the work of ClientCore::locked
  // or from within libcurl, where the check cannot see the lock.
  void on_done(CURLcode code) MELVRA_NO_THREAD_SAFETY_ANALYSIS;
  using Chunk = Result<std::optional<std::string>>;
  void take_chunk(Resume<Chunk> resume, BodySink to = nullptr);
  // The next piece when one is there or the body is over (its end or its
  // failure), without waiting; nullopt while the transfer goes on.
  std::optional<Chunk> chunk_now();
  void give_storage(std::string storage);
  // Offers the gathered body bytes to the sink.
  void offer_to_sink();
  void start_discard(Resume<bool> resume);
  void abandon() MELVRA_NO_THREAD_SAFETY_ANALYSIS;
  void cancel() MELVRA_NO_THREAD_SAFETY_ANALYSIS;
  Error classify(CURLcode code) const;

 private:
  Chunk take_inbox();
  void deliver_chunks();
  void resume_reading();
  void resume_reading_later();
  // With the client locked (from the calls above), where the check cannot see the lock.
  void drop_body() MELVRA_NO_THREAD_SAFETY_ANALYSIS;
};

class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(core::Runtime& rt, ClientOptions opts)
      : runtime(rt),
        loop(opts.own_thread ? std::make_shared<asio::io_context>(1) : nullptr),
        executor((loop ? *loop : opts.lane ? rt.lane(*opts.lane) : rt.io()).get_executor()),
        resume_on_loop(loop != nullptr || opts.lane.has_value()),
        options(std::move(opts)),
        timer(executor) {}
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // Before the client is shared, so without the lock.
  std::optional<Error> init() MELVRA_NO_THREAD_SAFETY_ANALYSIS;

  core::Runtime& runtime;
  // With `own_thread`: the loop that `executor` belongs to and its thread,
  // which holds the loop too, so that it outlives a client dropped there.
  std::shared_ptr<asio::io_context> loop;
  std::optional<asio::executor_work_guard<Executor>> loop_work;
  core::Thread loop_thread;
  Executor executor;
  // Awaiting tasks resume on `executor` (its own thread or a lane), not on
  // their own executors.
  const bool resume_on_loop;
  const ClientOptions options;

  std::optional<ProxyUrl> fixed_proxy;
  std::optional<ProxyEnvironment> environment;
  std::vector<ConnectTo> connect_to;
  Slist connect_to_list;
  std::vector<X509*> roots;

  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  // libcurl's single timer. `due` asks for a timeout action before the lock
  // is let go; `deadline` is libcurl's latest wish; `armed` the expiry of the
  // pending wait of `timer` (which may lie before the deadline: the wait then
  // re-arms itself when it fires), `armed_round` tells that wait from older ones.
  asio::steady_timer timer;
  bool due MELVRA_GUARDED_BY(mutex_) = false;
  std::optional<std::chrono::steady_clock::time_point> deadline MELVRA_GUARDED_BY(mutex_);
  std::optional<std::chrono::steady_clock::time_point> armed MELVRA_GUARDED_BY(mutex_);
  std::uint64_t armed_round MELVRA_GUARDED_BY(mutex_) = 0;

  struct Watch {
    explicit Watch(const Executor& e) : descriptor(e) {}
    asio::posix::stream_descriptor descriptor;
    int want = 0;
    bool reading = false;
    bool writing = false;
    // Moves on whenever libcurl stops asking about the socket: a wait begun
    // before that finds a newer round and does nothing.
    std::uint64_t round = 0;
    // The reactor keeps watching for writability once it was asked to. With
    // edge-triggered events every new read wait would then also report the
    // socket writable and wake a worker for nothing.
    bool watches_writes = false;
  };
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets MELVRA_GUARDED_BY(mutex_);
  // The connection sockets libcurl opened and closes through on_close_socket.
  // A pooled one stays registered with the reactor between its transfers,
  // which saves registering it anew (three system calls) for every request.
  std::unordered_set<curl_socket_t> connections MELVRA_GUARDED_BY(mutex_);
  // The transfer that libcurl last asked to watch each connection for.
  std::unordered_map<curl_socket_t, CURL*> last_user MELVRA_GUARDED_BY(mutex_);
  // Idle HTTP/1 connections by pool key, oldest first, and each one's key.
  // Each connection's entry stays while it is open, and a pool's list while
  // few pools have one, so that a connection going idle between requests
  // and taken up again allocates nothing.
  struct IdleMark {
    std::string key;
    bool idle = false;
  };
  std::unordered_map<std::string, std::vector<curl_socket_t>> idle MELVRA_GUARDED_BY(mutex_);
  std::unordered_map<curl_socket_t, IdleMark> idle_key MELVRA_GUARDED_BY(mutex_);
  std::unordered_map<CURL*, std::shared_ptr<Exchange>> active MELVRA_GUARDED_BY(mutex_);
  // Transfer handles of finished exchanges, reset and ready for the next
  // (the connection pool lives on the multi handle, not on these).
  std::vector<CURL*> spare_easy MELVRA_GUARDED_BY(mutex_);

  static Task<Result<Response>> send(std::shared_ptr<ClientCore> self, Request request);

  // The target of a request URL. The last one parsed is kept for the next
  // request to the same URL text (calls to one endpoint come one after
  // another): parsing it again cost a libcurl parse and four copies out of
  // its handle on every request. The parsed handle a kept target shares is
  // only read, by libcurl calls made with the client locked.
  std::expected<Target, std::string> target_for(const std::string& url);

  const ProxyUrl* proxy_for(const Target& target) const {
    if (fixed_proxy) return &*fixed_proxy;
    if (environment) return environment->proxy_for(target.scheme, target.host);
    return nullptr;
  }
  std::pair<std::string, std::uint16_t> connect_target(const Target& target) const;
  // The names a request to `target` must have looked up through the hook
  // (the proxy's, the target's), each with its port; none without a hook.
  std::vector<std::pair<std::string, std::uint16_t>> names_to_pin(const Target& target) const;
  // Their resolve entries, "name:port:address,...".
  Task<Result<std::vector<std::string>>> pin_addresses(std::string url,
                                                       std::vector<std::pair<std::string, std::uint16_t>> names);

  // Runs `work` with the client locked: every libcurl call of the client
  // and every touch of the locked state goes through here. On a thread that
  // holds the lock already (a destructor that runs inside), the work is
  // posted to run afterwards. Timeouts that libcurl asked for meanwhile are
  // acted on before the lock is let go. The thread-safety check does not
  // follow the lock into the work: a lambda that reaches the locked-only
  // members below is marked MELVRA_NO_THREAD_SAFETY_ANALYSIS.
  template <typename Work>
  void locked(Work work);
  // The same, at once on this thread, or false (and `work` not run) on a
  // thread that holds the lock already.
  template <typename Work>
  bool locked_now(Work& work);

  // Locked only.
  void configure(CURL* easy) MELVRA_REQUIRES(mutex_);
  std::optional<Error> begin(const std::shared_ptr<Exchange>& exchange) MELVRA_REQUIRES(mutex_);
  void detach(Exchange& exchange) MELVRA_REQUIRES(mutex_);
  void drain() MELVRA_REQUIRES(mutex_);
  void fit_pool() MELVRA_REQUIRES(mutex_);
  void returned(CURL* easy, Exchange& exchange) MELVRA_REQUIRES(mutex_);
  void not_idle(curl_socket_t fd) MELVRA_REQUIRES(mutex_);
  // Keeps an exchange whose sink has body bytes gathered, until `settle`
  // offers them.
  void stage(std::shared_ptr<Exchange> exchange) MELVRA_REQUIRES(mutex_) { staged.push_back(std::move(exchange)); }
  // Body storage passes from finished exchanges to new ones, so that a
  // transfer neither allocates its buffer nor grows it piece by piece.
  void lend_buffer(std::string& empty) MELVRA_REQUIRES(mutex_) {
    if (spare_buffers.empty() || spare_buffers.back().capacity() <= empty.capacity()) return;
    std::swap(empty, spare_buffers.back());
    spare_buffers.pop_back();
  }
  void keep_buffer(std::string& storage) MELVRA_REQUIRES(mutex_) {
    std::string kept = std::exchange(storage, std::string());
    if (kept.capacity() < kMinBodyBuffer || kept.capacity() > kMaxSpareBuffer ||
        spare_buffers.size() >= kSpareBuffers)
      return;
    kept.clear();
    spare_buffers.push_back(std::move(kept));
  }

 private:
  // libcurl calls these from within the calls made with the client locked,
  // where the check cannot see the lock.
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* socket_user)
      MELVRA_NO_THREAD_SAFETY_ANALYSIS;
  static int on_timer(CURLM* multi, long timeout_ms, void* user) MELVRA_NO_THREAD_SAFETY_ANALYSIS;
  static int on_close_socket(void* user, curl_socket_t fd) MELVRA_NO_THREAD_SAFETY_ANALYSIS;
  static int on_socket_opened(void* user, curl_socket_t fd, curlsocktype purpose) MELVRA_NO_THREAD_SAFETY_ANALYSIS;
  static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* user);

  void watch(CURL* easy, curl_socket_t fd, int what) MELVRA_REQUIRES(mutex_);
  void forget(curl_socket_t fd) MELVRA_REQUIRES(mutex_);
  void park(Watch& entry) MELVRA_REQUIRES(mutex_);
  bool register_socket(curl_socket_t fd, Watch& entry) MELVRA_REQUIRES(mutex_);
  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& entry) MELVRA_REQUIRES(mutex_);
  void ready(curl_socket_t fd, const std::shared_ptr<Watch>& entry, int bits, bool failed) MELVRA_REQUIRES(mutex_);
  void schedule(long timeout_ms) MELVRA_REQUIRES(mutex_);
  void arm_timer(std::chrono::steady_clock::time_point when) MELVRA_REQUIRES(mutex_);
  void on_timer_fired(std::uint64_t round) MELVRA_REQUIRES(mutex_);
  void settle() MELVRA_REQUIRES(mutex_);

  std::vector<std::shared_ptr<Exchange>> staged MELVRA_GUARDED_BY(mutex_);
  core::Mutex target_mutex_;
  std::optional<Target> last_target_ MELVRA_GUARDED_BY(target_mutex_);
  std::vector<std::string> spare_buffers MELVRA_GUARDED_BY(mutex_);
  core::Mutex mutex_;
};

template <typename Work>
void ClientCore::locked(Work work) {
  if (!locked_now(work))
    asio::post(executor, [self = shared_from_this(), work = std::move(work)]() mutable { self->locked(std::move(work)); });
}

template <typename Work>
bool ClientCore::locked_now(Work& work) {
  auto& held = t_locked_clients;
  if (std::find(held.begin(), held.end(), this) != held.end()) return false;
  auto keep = shared_from_this();  // the work may drop what else holds the client
  core::MutexLock lock(mutex_);
  held.push_back(this);
  struct Pop {
    std::vector<const void*>& held;
    ~Pop() { held.pop_back(); }
  } pop{held};
  work();
  settle();
  return true;
}

namespace {

// Runs `init` with the client locked, on the calling thread, with a callback
// that resumes the awaiting task with a T.
template <typename T, typename Init>
Task<T> with_client(std::shared_ptr<ClientCore> core, Init init) {
  auto initiation = [core = std::move(core)](auto handler, Init body) {
    std::optional<Executor> loop;
    if (core->resume_on_loop) loop = core->executor;
    Resume<T> resume = make_resume<T>(std::move(handler), loop);
    core->locked([body = std::move(body), resume = std::move(resume)]() mutable { body(std::move(resume)); });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiation), asio::use_awaitable,
                                                                         std::move(init));
}

// Takes an exchange that nobody reads any more off the multi handle.
void abandon_later(std::shared_ptr<Exchange> exchange) {
  if (!exchange) return;
  auto core = exchange->core;
  core->locked([exchange = std::move(exchange)]() { exchange->abandon(); });
}

// Owns an exchange inside `send` until it becomes a Response.
class Hold {
 public:
  explicit Hold(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  ~Hold() { abandon_later(std::move(exchange_)); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  Exchange& operator*() const { return *exchange_; }
  Exchange* operator->() const { return exchange_.get(); }
  const std::shared_ptr<Exchange>& get() const { return exchange_; }
  std::shared_ptr<Exchange> release() { return std::move(exchange_); }

 private:
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace

// ---- Exchange -----------------------------------------------------------

std::size_t Exchange::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& self = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (self.head_ready) return length;  // trailers
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    self.pending.clear();
    // Room for a usual head at once rather than growing line by line.
    self.pending.reserve(kUsualHeaderCount);
    return length;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim answer (100 Continue, 103 Early Hints) is followed by the real one.
    if (code >= 100 && code < 200 && code != 101) return length;
    self.mark_head();
    return length;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the previous value.
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!self.pending.empty()) {
      self.pending.back().second += ' ';
      self.pending.back().second += line;
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const std::string_view value = trim_header_whitespace(line.substr(colon + 1));
  self.pending.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return length;
}

std::size_t Exchange::on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& self = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (!self.head_ready) self.mark_head();
  if (self.discard) {
    self.discarded += length;
    return self.discarded > kRedirectBodyLimit ? 0 : length;
  }
  // With a sink, the pieces of one libcurl read (it hands them over 16 KiB
  // at a time) are gathered and offered to the sink together once the read
  // is done: one write for the page instead of one per piece. A piece
  // shorter than libcurl's largest ends a read; one that does not is offered
  // when libcurl is done (see `stage`), before the client is let go.
  if (self.inbox.empty() && self.inbox.capacity() < length) self.core->lend_buffer(self.inbox);
  if (self.sink) {
    if (!self.inbox.empty() && self.inbox.size() + length > self.buffer_limit) self.offer_to_sink();
    if (self.sink) {
      if (self.inbox.empty()) self.core->stage(self.shared_from_this());
      self.inbox.append(data, length);
      self.received.fetch_add(length, std::memory_order_relaxed);
      if (self.inbox.size() > self.peak.load(std::memory_order_relaxed)) {
        self.peak.store(self.inbox.size(), std::memory_order_relaxed);
      }
      if (length < CURL_MAX_WRITE_SIZE) self.offer_to_sink();
      return length;
    }
  }
  // Back-pressure: refuse what does not fit; libcurl keeps it and stops
  // reading from the socket until `resume_reading`.
  if (!self.inbox.empty() && self.inbox.size() + length > self.buffer_limit) {
    self.paused = true;
    self.pauses.fetch_add(1, std::memory_order_relaxed);
    return CURL_WRITEFUNC_PAUSE;
  }
  self.inbox.append(data, length);
  self.received.fetch_add(length, std::memory_order_relaxed);
  if (self.inbox.size() > self.peak.load(std::memory_order_relaxed)) {
    self.peak.store(self.inbox.size(), std::memory_order_relaxed);
  }
  if (self.chunk_waiter) self.deliver_chunks();
  return length;
}

void Exchange::mark_head() {
  if (head_ready) return;
  long code = 0;
  long http_version = 0;
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &http_version);
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  status = static_cast<unsigned>(code);
  version = version_text(http_version);
  effective_url = effective != nullptr ? std::string(effective) : url;
  headers = std::move(pending);
  pending.clear();
  head_ready = true;
  if (head_hook) {
    const bool followed = core->options.follow_redirects && is_redirect_status(status) &&
                          find_header(headers, "location").has_value();
    if (!followed) sink = (*std::exchange(head_hook, nullptr))(status, headers);
  }
  if (head_waiter) std::exchange(head_waiter, nullptr)(std::nullopt);
}

Error Exchange::classify(CURLcode code) const {
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  curl_off_t pretransfer = 0;
  if (easy != nullptr) curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  const bool connected = pretransfer > 0;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    const ErrorPhase phase =
        head_ready ? ErrorPhase::body : (connected ? ErrorPhase::sending : ErrorPhase::connecting);
    return Error(ErrorKind::timeout, phase, url, {"operation timed out", std::move(detail)});
  }
  if (head_ready) return Error(ErrorKind::body, ErrorPhase::body, url, {std::move(detail)});
  if (is_connect_code(code) || !connected)
    return Error(ErrorKind::connect, ErrorPhase::connecting, url, {std::move(detail)});
  return Error(ErrorKind::request, ErrorPhase::sending, url, {std::move(detail)});
}

void Exchange::on_done(CURLcode code) {
  finished = true;
  ended.store(true, std::memory_order_release);
  if (code != CURLE_OK && !discard) failure = classify(code);
  if (!head_ready) {
    if (failure) {
      if (head_waiter) std::exchange(head_waiter, nullptr)(failure);
    } else {
      mark_head();
    }
  }
  if (chunk_waiter && inbox.empty()) deliver_chunks();
  if (finish_waiter) std::exchange(finish_waiter, nullptr)(true);
  if (grace) grace->cancel();
  if (inbox.empty()) drop_body();
  core->detach(*this);
}

Exchange::Chunk Exchange::take_inbox() {
  if (!inbox.empty()) {
    std::optional<std::string> out(std::move(inbox));
    inbox = std::exchange(spare, std::string());
    inbox.clear();
    return out;
  }
  if (failure) return std::unexpected(*failure);
  return std::optional<std::string>();
}

void Exchange::deliver_chunks() {
  auto resume = std::exchange(chunk_waiter, nullptr);
  sink = nullptr;
  resume(take_inbox());
}

std::optional<Exchange::Chunk> Exchange::chunk_now() {
  if (chunk_waiter || (inbox.empty() && !finished)) return std::nullopt;
  auto chunk = take_inbox();
  resume_reading_later();
  return chunk;
}

void Exchange::resume_reading() {
  if (paused && easy != nullptr) {
    paused = false;
    // May hand the data libcurl kept back to on_write at once.
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }
}

void Exchange::give_storage(std::string storage) {
  storage.clear();
  if (inbox.empty() && storage.capacity() > inbox.capacity()) std::swap(inbox, storage);
  if (storage.capacity() > spare.capacity()) spare = std::move(storage);
}

void Exchange::drop_body() {
  core->keep_buffer(inbox);
  core->keep_buffer(spare);
}

// A paused transfer reads what the socket holds as soon as it goes on, on
// the thread that lets it go on. Queued behind the reader's resumption, that
// reading overlaps with whatever the reader does with the piece it just took
// instead of holding the piece back until the socket is drained.
void Exchange::resume_reading_later() {
  if (!paused) return;
  asio::defer(core->executor, [self = shared_from_this()]() {
    auto owner = self->core;
    owner->locked([self]() { self->resume_reading(); });
  });
}

void Exchange::take_chunk(Resume<Result<std::optional<std::string>>> resume, BodySink to) {
  chunk_waiter = std::move(resume);
  sink = std::move(to);
  if (sink && !inbox.empty()) {
    // What waits is offered to the sink first, in order; once it is all
    // taken, the transfer goes on into the sink.
    const std::size_t taken = std::min(sink(inbox.data(), inbox.size()), inbox.size());
    inbox.erase(0, taken);
    if (inbox.empty() && !finished) {
      resume_reading();
      return;
    }
  }
  if (!inbox.empty() || finished) {
    deliver_chunks();
    resume_reading_later();
  }
}

void Exchange::offer_to_sink() {
  if (!sink || inbox.empty()) return;
  const std::size_t taken = std::min(sink(inbox.data(), inbox.size()), inbox.size());
  if (taken == inbox.size()) {
    inbox.clear();
    if (chunk_waiter && finished) deliver_chunks();  // the end, or the failure
    if (finished) drop_body();
    return;
  }
  // The sink is full: the rest waits for the reader, and so does what follows.
  inbox.erase(0, taken);
  sink = nullptr;
  if (chunk_waiter) deliver_chunks();
}

void Exchange::start_discard(Resume<bool> resume) {
  discard = true;
  drop_body();
  if (finished || easy == nullptr) {
    resume(true);
    return;
  }
  finish_waiter = std::move(resume);
  grace.emplace(core->executor, kRedirectBodyGrace);
  grace->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    auto owner = self->core;  // detach may drop the last other reference
    owner->locked([self = std::move(self)]() {
      if (self->finished) return;
      if (self->finish_waiter) std::exchange(self->finish_waiter, nullptr)(false);
      self->abandon();
    });
  });
  resume_reading();
}

void Exchange::cancel() {
  if (finished && inbox.empty()) return;
  failure = Error(ErrorKind::body, ErrorPhase::body, url, {"transfer cancelled"});
  finished = true;
  ended.store(true, std::memory_order_release);
  drop_body();
  if (head_waiter) std::exchange(head_waiter, nullptr)(failure);
  sink = nullptr;
  head_hook = nullptr;
  if (chunk_waiter) std::exchange(chunk_waiter, nullptr)(std::unexpected(*failure));
  if (finish_waiter) std::exchange(finish_waiter, nullptr)(false);
  if (grace) grace->cancel();
  if (easy != nullptr) core->detach(*this);
}

void Exchange::abandon() {
  head_waiter = nullptr;
  chunk_waiter = nullptr;
  sink = nullptr;
  head_hook = nullptr;
  finish_waiter = nullptr;
  if (grace) grace->cancel();
  drop_body();
  if (easy != nullptr) core->detach(*this);
}

// ---- ClientCore: libcurl's multi handle under the client's lock ----------

ClientCore::~ClientCore() {
  for (CURL* easy : spare_easy) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);  // closes pooled connections through on_close_socket
  for (auto& [fd, entry] : sockets) entry->descriptor.release();
  sockets.clear();
  if (share != nullptr) curl_share_cleanup(share);
  for (X509* cert : roots) X509_free(cert);
  if (loop) {
    loop_work.reset();
    loop->stop();
    // Dropped on its own thread (by a task resumed there), the thread ends
    // by itself once this handler returns.
    if (executor.running_in_this_thread()) loop_thread.detach();
    else if (loop_thread.joinable()) loop_thread.join();
  }
}

std::optional<Error> ClientCore::init() {
  // Proxy.
  switch (options.proxy.mode) {
    case Proxy::Mode::none: break;
    case Proxy::Mode::system:
      environment = options.proxy.environment ? *options.proxy.environment : ProxyEnvironment::from_process();
      break;
    case Proxy::Mode::url:
      if (!options.proxy.url) return Error::builder("no proxy URL given");
      fixed_proxy = options.proxy.url;
      MELVRA_DEBUG(kLogTarget, log::tag::net, "client proxy {}", fixed_proxy->for_log());
      break;
  }
  // Connect-to entries.
  for (const auto& entry : options.connect_to) {
    auto parsed = parse_connect_to(entry);
    if (!parsed) return Error::builder("invalid connect_to entry");
    connect_to.push_back(std::move(*parsed));
    if (!slist_append(connect_to_list, entry)) return Error::builder("out of memory");
  }
  // Roots.
  for (const auto& pem : options.roots.pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) continue;
    std::size_t found = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      roots.push_back(cert);
      ++found;
    }
    ERR_clear_error();
    BIO_free(bio);
    if (found == 0) MELVRA_WARN(kLogTarget, log::tag::net, "a root certificate text did not parse; skipped");
  }
  // Multi handle and share.
  multi = curl_multi_init();
  share = curl_share_init();
  if (multi == nullptr || share == nullptr) return Error::builder("failed to create the HTTP client");
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &ClientCore::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &ClientCore::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  fit_pool();
  if (loop) {
    loop_work.emplace(executor);
    auto started = core::start_thread([io = loop] { core::run_loop(*io); });
    if (!started) return Error::builder("failed to start the HTTP client's thread: " + started.error());
    loop_thread = std::move(*started);
  }
  return std::nullopt;
}

int ClientCore::on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
  static_cast<ClientCore*>(user)->watch(easy, fd, what);
  return 0;
}

int ClientCore::on_timer(CURLM*, long timeout_ms, void* user) {
  static_cast<ClientCore*>(user)->schedule(timeout_ms);
  return 0;
}

int ClientCore::on_close_socket(void* user, curl_socket_t fd) {
  // Asio lets go of the descriptor before libcurl's socket is closed, so a
  // new socket that gets the same number is never confused with it.
  auto& self = *static_cast<ClientCore*>(user);
  self.connections.erase(fd);
  self.last_user.erase(fd);
  self.not_idle(fd);
  self.idle_key.erase(fd);
  self.forget(fd);
  return ::close(fd);
}

int ClientCore::on_socket_opened(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<ClientCore*>(user)->connections.insert(fd);
  return CURL_SOCKOPT_OK;
}

CURLcode ClientCore::on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto& self = *static_cast<ClientCore*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = nullptr;
  if (self.options.roots.system) {
    store = SSL_CTX_get_cert_store(ctx);
  } else {
    // A fresh store: nothing libcurl or OpenSSL loaded by default (the
    // build's bundle, SSL_CERT_FILE, SSL_CERT_DIR) stays trusted.
    store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(ctx, store);
  }
  for (X509* cert : self.roots) {
    if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();  // already there
  }
  return CURLE_OK;
}

void ClientCore::watch(CURL* easy, curl_socket_t fd, int what) {
  if (what != CURL_POLL_REMOVE && connections.contains(fd)) {
    // A transfer on an idle connection has taken it up again.
    not_idle(fd);
    last_user[fd] = easy;
    if (const auto found = active.find(easy); found != active.end()) found->second->socket = fd;
  }
  if (what == CURL_POLL_REMOVE) {
    // Other sockets (a resolver's wake-up pair) are closed without telling
    // us, so their registration goes now, before the number can come back.
    if (!connections.contains(fd)) {
      forget(fd);
    } else if (auto found = sockets.find(fd); found != sockets.end()) {
      park(*found->second);
    }
    return;
  }
  auto& entry = sockets[fd];
  if (!entry) {
    entry = std::make_shared<Watch>(executor);
    if (!register_socket(fd, *entry)) return;
  } else if ((what & CURL_POLL_OUT) == 0 && entry->watches_writes) {
    // Connected (or done sending): registered anew for reading alone, once.
    park(*entry);
    entry->descriptor.release();
    entry->watches_writes = false;
    if (!register_socket(fd, *entry)) return;
  }
  entry->want = what;
  arm(fd, entry);
}

// Hands the socket to the reactor; one that cannot be watched leaves the table.
bool ClientCore::register_socket(curl_socket_t fd, Watch& entry) {
  boost::system::error_code ec;
  entry.descriptor.assign(fd, ec);
  if (!ec) return true;
  MELVRA_WARN(kLogTarget, log::tag::net, "cannot watch socket {}: {}", fd, ec.message());
  sockets.erase(fd);
  return false;
}

void ClientCore::forget(curl_socket_t fd) {
  auto found = sockets.find(fd);
  if (found == sockets.end()) return;
  auto entry = std::move(found->second);
  sockets.erase(found);
  entry->descriptor.release();  // cancels the waits; libcurl owns the socket
}

// A pooled connection between transfers: nothing is wanted and no wait is
// left that could hand a later transfer's event to this one. Its socket is
// watched again only when libcurl asks for it; a new wait re-reads the
// socket's state with the reactor, so data that came meanwhile is seen.
void ClientCore::park(Watch& entry) {
  entry.want = 0;
  if (!entry.reading && !entry.writing) return;
  ++entry.round;
  entry.reading = false;
  entry.writing = false;
  boost::system::error_code ignored;
  entry.descriptor.cancel(ignored);
}

void ClientCore::arm(curl_socket_t fd, const std::shared_ptr<Watch>& entry) {
  // A wait that ends with operation_aborted belongs to a socket that was let
  // go of or parked; one that finds a newer round was begun before the
  // socket was parked. Neither touches the entry.
  const auto wait = [&](asio::posix::descriptor_base::wait_type type, bool Watch::*pending, int bits) {
    (*entry).*pending = true;
    entry->descriptor.async_wait(
        type, [weak = weak_from_this(), fd, entry, pending, bits, round = entry->round](const boost::system::error_code& ec) {
          if (ec == asio::error::operation_aborted) return;
          auto self = weak.lock();
          if (!self) return;
          self->locked([self, fd, entry, pending, bits, round, failed = bool(ec)]() MELVRA_NO_THREAD_SAFETY_ANALYSIS {
            if (entry->round != round) return;
            (*entry).*pending = false;
            self->ready(fd, entry, bits, failed);
          });
        });
  };
  if ((entry->want & CURL_POLL_IN) != 0 && !entry->reading)
    wait(asio::posix::descriptor_base::wait_read, &Watch::reading, CURL_CSELECT_IN);
  if ((entry->want & CURL_POLL_OUT) != 0 && !entry->writing) {
    entry->watches_writes = true;
    wait(asio::posix::descriptor_base::wait_write, &Watch::writing, CURL_CSELECT_OUT);
  }
}

void ClientCore::ready(curl_socket_t fd, const std::shared_ptr<Watch>& entry, int bits, bool failed) {
  auto found = sockets.find(fd);
  if (found == sockets.end() || found->second != entry) return;  // the socket is gone
  const int wanted = bits == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if ((entry->want & wanted) == 0) return;
  int running = 0;
  curl_multi_socket_action(multi, fd, bits | (failed ? CURL_CSELECT_ERR : 0), &running);
  drain();
  found = sockets.find(fd);
  if (found != sockets.end() && found->second == entry) arm(fd, entry);
}

// libcurl's timer: each call replaces the one before. "Now" is acted on
// before the lock is let go (see `settle`); a later time only moves the
// deadline, and the Asio timer is re-armed only when it would fire too late.
// A wait that fires early re-arms itself for the deadline; one that finds no
// deadline does nothing.
void ClientCore::schedule(long timeout_ms) {
  if (timeout_ms < 0) {
    due = false;
    deadline.reset();
    return;
  }
  if (timeout_ms == 0) {
    due = true;
    deadline.reset();
    return;
  }
  due = false;
  const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  deadline = when;
  if (armed && *armed <= when) return;
  arm_timer(when);
}

void ClientCore::arm_timer(std::chrono::steady_clock::time_point when) {
  armed = when;
  const std::uint64_t round = ++armed_round;
  timer.expires_at(when);  // an older wait ends with operation_aborted
  timer.async_wait([weak = weak_from_this(), round](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    self->locked([self, round]() MELVRA_NO_THREAD_SAFETY_ANALYSIS { self->on_timer_fired(round); });
  });
}

void ClientCore::on_timer_fired(std::uint64_t round) {
  if (round != armed_round) return;  // a newer wait is pending
  armed.reset();
  if (!deadline) return;
  if (*deadline > std::chrono::steady_clock::now()) {
    arm_timer(*deadline);
    return;
  }
  deadline.reset();
  int running = 0;
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  drain();
}

void ClientCore::settle() {
  // libcurl may ask for "now" again from the action itself; after a few
  // rounds the rest goes through the Asio timer so others get their turn.
  for (int round = 0; due; ++round) {
    if (round == 8) {
      due = false;
      deadline = std::chrono::steady_clock::now();
      arm_timer(*deadline);
      break;
    }
    due = false;
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    drain();
  }
  // What the actions gathered for sinks goes out now, a read at a time. An
  // offer may resume a reader (deferred) or let a transfer go on (which asks
  // for "now" again, taken by the next settle).
  while (!staged.empty()) {
    auto batch = std::move(staged);
    staged.clear();
    for (auto& exchange : batch) exchange->offer_to_sink();
  }
}

void ClientCore::drain() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const CURLcode code = message->data.result;
    auto found = active.find(message->easy_handle);
    if (found == active.end()) continue;
    auto exchange = found->second;  // keeps it alive while it finishes
    returned(message->easy_handle, *exchange);
    exchange->on_done(code);
  }
}

void ClientCore::detach(Exchange& exchange) {
  CURL* easy = std::exchange(exchange.easy, nullptr);
  if (easy == nullptr) return;
  curl_multi_remove_handle(multi, easy);
  if (spare_easy.size() < kSpareEasyHandles) {
    // It keeps the client's options (see `configure`); the next `begin`
    // sets the rest.
    spare_easy.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
  active.erase(easy);  // may drop the last reference to `exchange`
  fit_pool();
}

// libcurl keeps one pool for all hosts and, past its cap, closes the
// connection idle the longest, whatever its host. The idle limit is per host,
// so it is kept here (see `returned`) and libcurl's cap only stands above
// every connection there is: each open connection, and one more for each
// transfer that may make one.
void ClientCore::fit_pool() {
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(connections.size() + active.size() + 1));
}

// A finished transfer leaves its connection to the pool unless libcurl
// closed it. An HTTP/1 connection then carries nothing until a transfer
// takes it up again (libcurl asks to watch it for that transfer), so it
// counts as idle in its host's pool; one over the limit is shut down, which
// libcurl sees as a connection the server closed and drops when it next
// looks at it. An HTTP/2 connection may still carry other transfers, so it
// is left alone: it is one per host anyway.
void ClientCore::returned(CURL* easy, Exchange& exchange) {
  const curl_socket_t fd = exchange.socket;
  if (fd == CURL_SOCKET_BAD || !connections.contains(fd)) return;
  const auto user = last_user.find(fd);
  if (user == last_user.end() || user->second != easy) return;  // another transfer took it meanwhile
  long version = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1))
    return;
  IdleMark& mark = idle_key[fd];
  if (mark.idle) return;
  const std::size_t limit = std::max<std::size_t>(1, options.pool_max_idle_per_host);
  const auto pool = idle.find(exchange.pool_key);
  const bool room = options.shared_idle ? options.shared_idle->take(exchange.pool_key, limit)
                                        : pool == idle.end() || pool->second.size() < limit;
  if (!room) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  auto& list = pool != idle.end() ? pool->second : idle[exchange.pool_key];
  list.push_back(fd);
  if (mark.key != exchange.pool_key) mark.key = exchange.pool_key;
  mark.idle = true;
}

void ClientCore::not_idle(curl_socket_t fd) {
  const auto mark = idle_key.find(fd);
  if (mark == idle_key.end() || !mark->second.idle) return;
  mark->second.idle = false;
  if (options.shared_idle) options.shared_idle->give_back(mark->second.key);
  const auto pool = idle.find(mark->second.key);
  if (pool != idle.end()) {
    std::erase(pool->second, fd);
    if (pool->second.empty() && idle.size() > kKeptIdlePools) idle.erase(pool);
  }
}

std::pair<std::string, std::uint16_t> ClientCore::connect_target(const Target& target) const {
  for (const auto& entry : connect_to) {
    if (!entry.host.empty() && entry.host != target.host) continue;
    if (entry.port && *entry.port != target.port) continue;
    if (entry.connect_host.empty() && !entry.connect_port) continue;
    return {entry.connect_host.empty() ? target.host : entry.connect_host, entry.connect_port.value_or(target.port)};
  }
  return {target.host, target.port};
}

std::vector<std::pair<std::string, std::uint16_t>> ClientCore::names_to_pin(const Target& target) const {
  std::vector<std::pair<std::string, std::uint16_t>> names;
  if (!options.resolve) return names;
  const ProxyUrl* proxy = proxy_for(target);
  if (proxy != nullptr && !is_ip_literal(proxy->host)) names.emplace_back(proxy->host, proxy->port);
  if (proxy == nullptr || proxy->resolves_locally()) {
    auto connected = connect_target(target);
    if (!is_ip_literal(connected.first)) names.push_back(std::move(connected));
  }
  return names;
}

Task<Result<std::vector<std::string>>> ClientCore::pin_addresses(std::string url,
                                                                 std::vector<std::pair<std::string, std::uint16_t>> names) {
  std::vector<std::string> entries;
  for (const auto& [name, port] : names) {
    auto lookup = options.resolve(name);
    auto addresses = co_await std::move(lookup);
    if (!addresses)
      co_return std::unexpected(Error(ErrorKind::connect, ErrorPhase::connecting, url,
                                      {"dns error", std::move(addresses.error())}));
    if (addresses->empty())
      co_return std::unexpected(Error(ErrorKind::connect, ErrorPhase::connecting, url,
                                      {"dns error", "no addresses for " + name}));
    std::string entry = fmt::format("{}:{}:", name, port);
    for (std::size_t i = 0; i < addresses->size(); ++i) {
      if (i > 0) entry += ',';
      entry += address_text((*addresses)[i]);
    }
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

// The options every transfer of this client shares, set once on a new
// transfer handle: a handle that comes back to the spares keeps them, so
// that the next transfer sets only its own.
void ClientCore::configure(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &ClientCore::on_close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &ClientCore::on_socket_opened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Always explicit (see `begin`), so that libcurl never looks at the proxy variables.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.connect_timeout)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, options.connect_timeout->count())));
  if (options.low_speed) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed->bytes_per_second));
    const long seconds = static_cast<long>(std::max<std::int64_t>(1, options.low_speed->time.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (options.tcp_keepalive) {
    const long seconds = static_cast<long>(std::max<std::int64_t>(1, options.tcp_keepalive->count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, seconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, seconds);
  }
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, options.tcp_nodelay ? 1L : 0L);
  if (options.receive_buffer_size > 0) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(options.receive_buffer_size));
  }
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.pool_idle_timeout.count()));
  if (!options.roots.system) {
    char* none = nullptr;
    curl_easy_setopt(easy, CURLOPT_CAINFO, none);
    curl_easy_setopt(easy, CURLOPT_CAPATH, none);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, none);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, none);
  }
  if (!options.roots.system || !roots.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &ClientCore::on_ssl_ctx);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  }
  if (connect_to_list) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to_list.get());
}

std::optional<Error> ClientCore::begin(const std::shared_ptr<Exchange>& exchange) {
  auto& ex = *exchange;
  const auto fail = [&](std::string cause) {
    return Error(ErrorKind::request, ErrorPhase::sending, ex.url, {std::move(cause)});
  };
  CURL* easy = nullptr;
  if (!spare_easy.empty()) {
    easy = spare_easy.back();
    spare_easy.pop_back();
  } else {
    easy = curl_easy_init();
    if (easy != nullptr) configure(easy);
  }
  if (easy == nullptr) return fail("failed to create a transfer");
  ex.easy = easy;
  // Everything a transfer of its own sets, each time, so that nothing of
  // the handle's last transfer carries over.
  // The text of the last transfer's URL would stand for the new one's (it is
  // what libcurl reports as the effective URL): cleared, it is taken anew
  // from the parsed URL.
  char* no_url = nullptr;
  curl_easy_setopt(easy, CURLOPT_URL, no_url);
  curl_easy_setopt(easy, CURLOPT_CURLU, ex.parsed_url.handle.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_PROXY, ex.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, ex.header_list.get());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ex.timeout_ms);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, ex.resolve_list.get());

  const std::string& method = ex.method;
  char* no_method = nullptr;
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, no_method);
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!ex.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ex.body.data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    void* no_body = nullptr;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, no_body);  // the last transfer's, if any; set first, as it makes a POST
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  active.emplace(easy, exchange);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    active.erase(easy);
    curl_easy_cleanup(std::exchange(ex.easy, nullptr));
    return fail("failed to start the transfer");
  }
  fit_pool();
  return std::nullopt;
}

namespace {

// The headers that libcurl gets: ours in order, then the switches that keep
// libcurl's own additions from replacing or adding to them.
std::optional<Slist> header_list_for(const Headers& headers, bool sends_body) {
  Slist list;
  std::string line;
  std::size_t longest = 0;
  for (const auto& [name, value] : headers) longest = std::max(longest, name.size() + 2 + value.size());
  line.reserve(longest);
  for (const auto& [name, value] : headers) {
    // "Name:" with nothing after it would make libcurl drop the header;
    // "Name;" sends it with an empty value.
    line.assign(name);
    if (value.empty()) line += ';';
    else line.append(": ").append(value);
    if (!slist_append(list, line)) return std::nullopt;
  }
  if (sends_body && !find_header(headers, "content-type")) {
    if (!slist_append(list, "Content-Type:")) return std::nullopt;  // no form type by default
  }
  if (sends_body && !find_header(headers, "expect")) {
    if (!slist_append(list, "Expect:")) return std::nullopt;  // never wait for 100-continue
  }
  return list;
}

bool same_origin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

void drop_headers(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& header) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return header_name_equals(header.first, name); });
  });
}

}  // namespace

std::expected<Target, std::string> ClientCore::target_for(const std::string& url) {
  {
    core::MutexLock lock(target_mutex_);
    if (last_target_ && last_target_->url == url) return *last_target_;
  }
  auto parsed = parse_target(url);
  if (parsed) {
    core::MutexLock lock(target_mutex_);
    last_target_ = *parsed;
  }
  return parsed;
}

Task<Result<Response>> ClientCore::send(std::shared_ptr<ClientCore> self, Request request) {
  if (auto invalid = validate_request(request)) co_return std::unexpected(std::move(*invalid));
  auto parsed = self->target_for(request.url);
  if (!parsed) co_return std::unexpected(Error::builder(parsed.error(), request.url));
  Target target = std::move(*parsed);

  const auto timeout = request.timeout ? request.timeout : self->options.timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  const std::size_t buffer_limit = request.body_buffer_limit.value_or(self->options.body_buffer_limit);

  std::string method = std::move(request.method);
  Headers headers = std::move(request.headers);
  std::string body = std::move(request.body);
  std::vector<std::string> chain;
  // Shared with each exchange of the chain: a dropped one may linger a moment.
  std::shared_ptr<const HeadHook> head_hook;
  if (request.on_head) head_hook = std::make_shared<const HeadHook>(std::move(request.on_head));

  for (;;) {
    // A target and proxy given as addresses need no lookup (and no wait).
    std::vector<std::string> pins;
    if (auto names = self->names_to_pin(target); !names.empty()) {
      auto pinning = self->pin_addresses(target.url, std::move(names));
      auto pinned = co_await std::move(pinning);
      if (!pinned) co_return std::unexpected(std::move(pinned.error()));
      pins = std::move(*pinned);
    }

    long timeout_ms = 0;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0)
        co_return std::unexpected(Error(ErrorKind::timeout, ErrorPhase::connecting, target.url, {"operation timed out"}));
      timeout_ms = static_cast<long>(left);
    }

    auto created = std::make_shared<Exchange>(self, buffer_limit);
    Hold exchange(std::move(created));
    exchange->method = method;
    exchange->url = target.url;
    exchange->parsed_url = target.parsed;
    // The exchange sends the body from its own copy; a redirect that keeps
    // the body takes it back from there.
    exchange->body = std::move(body);
    exchange->timeout_ms = timeout_ms;
    exchange->head_hook = head_hook;
    const ProxyUrl* proxy = self->proxy_for(target);
    exchange->proxy = proxy != nullptr ? proxy->url : std::string();
    exchange->pool_key = fmt::format("{}://{}:{} {}", target.scheme, target.host, target.port, exchange->proxy);
    const bool sends_body = method != "HEAD" && (!exchange->body.empty() || method == "POST" || method == "PUT" || method == "PATCH");
    auto list = header_list_for(headers, sends_body);
    if (!list) co_return std::unexpected(Error::builder("out of memory"));
    exchange->header_list = std::move(*list);
    for (const auto& entry : pins) {
      if (!slist_append(exchange->resolve_list, entry)) co_return std::unexpected(Error::builder("out of memory"));
    }

    auto start = with_client<std::optional<Error>>(self, [ex = exchange.get()](Resume<std::optional<Error>> resume)
                                                                           MELVRA_NO_THREAD_SAFETY_ANALYSIS {
      ex->head_waiter = std::move(resume);
      if (auto failed = ex->core->begin(ex)) std::exchange(ex->head_waiter, nullptr)(std::move(*failed));
    });
    auto failed = co_await std::move(start);
    if (failed) co_return std::unexpected(std::move(*failed));

    if (!self->options.follow_redirects || !is_redirect_status(exchange->status))
      co_return Response(exchange.release());
    const auto location = find_header(exchange->headers, "location");
    if (!location) co_return Response(exchange.release());

    // The URLs so far, this one included: built only once there is a redirect.
    chain.push_back(target.url);
    auto next = resolve_location(exchange->effective_url, *location);
    if (!next)
      co_return std::unexpected(Error(ErrorKind::redirect, ErrorPhase::redirect, target.url, {std::move(next.error())}));
    if (chain.size() > self->options.max_redirects)
      co_return std::unexpected(Error(ErrorKind::redirect, ErrorPhase::redirect, target.url, {"too many redirects"}));

    if (self->options.redirect_policy) {
      const RedirectPolicy* policy = &self->options.redirect_policy;
      auto decide = [policy, seen = chain, to = next->url]() { return (*policy)(seen, to); };
      auto deciding = core::run_blocking(self->runtime.blocking(), std::move(decide));
      auto decision = co_await std::move(deciding);
      if (!decision)
        co_return std::unexpected(Error(ErrorKind::redirect, ErrorPhase::redirect, target.url, {std::move(decision.error())}));
      if (!*decision)
        co_return std::unexpected(
            Error(ErrorKind::redirect, ErrorPhase::redirect, target.url, {std::move(decision->error())}));
      if (!**decision) co_return Response(exchange.release());
    }

    auto discarding = with_client<bool>(self, [ex = exchange.get()](Resume<bool> resume) {
      ex->start_discard(std::move(resume));
    });
    co_await std::move(discarding);

    const unsigned status = exchange->status;
    const bool to_get = (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
    if (to_get) {
      method = "GET";
      body.clear();
      drop_headers(headers, {"content-type", "content-length", "transfer-encoding"});
    } else {
      body = exchange->body;
    }
    if (!same_origin(target, *next)) {
      // Credentials meant for one origin do not travel to another.
      drop_headers(headers, {"authorization", "proxy-authorization", "cookie", "cookie2"});
    }
    target = std::move(*next);
  }
}

}  // namespace detail

// ---- public surface -------------------------------------------------------

bool SharedIdleCount::take(const std::string& key, std::size_t limit) {
  core::MutexLock lock(mutex_);
  std::size_t& count = counts_[key];
  if (count >= limit) return false;
  ++count;
  return true;
}

void SharedIdleCount::give_back(const std::string& key) {
  core::MutexLock lock(mutex_);
  const auto found = counts_.find(key);
  if (found == counts_.end()) return;
  if (--found->second == 0) counts_.erase(found);
}

Task<std::expected<Addresses, std::string>> resolve_system(std::string host) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, "0", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  Addresses out;
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  if (out.empty()) co_return std::unexpected("no addresses for " + host);
  co_return out;
}

Response::Response(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
Response::Response(Response&& other) noexcept : exchange_(std::move(other.exchange_)) {}
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    release();
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}
Response::~Response() { release(); }

void Response::release() { detail::abandon_later(std::move(exchange_)); }

void Response::cancel() {
  if (!exchange_) return;
  auto core = exchange_->core;
  core->locked([exchange = exchange_]() { exchange->cancel(); });
}

unsigned Response::status() const { return exchange_->status; }
const std::string& Response::version() const { return exchange_->version; }
const std::string& Response::url() const { return exchange_->effective_url; }
const Headers& Response::headers() const { return exchange_->headers; }
std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(exchange_->headers, name);
}

bool Response::transfer_ended() const { return exchange_->ended.load(std::memory_order_acquire); }

BodyStats Response::body_stats() const {
  return BodyStats{exchange_->received.load(std::memory_order_relaxed), exchange_->peak.load(std::memory_order_relaxed),
                   exchange_->pauses.load(std::memory_order_relaxed)};
}

Task<Result<std::optional<std::string>>> Response::next_chunk() {
  using Chunk = detail::Exchange::Chunk;
  // A body that is already in (a small answer comes with its head) is taken
  // without a round through the runtime's queue.
  std::optional<Chunk> now;
  auto take_now = [&]() { now = exchange_->chunk_now(); };
  if (exchange_->core->locked_now(take_now) && now) co_return std::move(*now);
  auto reading = detail::with_client<Chunk>(exchange_->core, [ex = exchange_](Resume<Chunk> resume) {
    ex->take_chunk(std::move(resume));
  });
  co_return co_await std::move(reading);
}

Task<Result<bool>> Response::next_chunk_into(std::string& buffer, BodySink sink) {
  using Chunk = Result<std::optional<std::string>>;
  auto reading = detail::with_client<Chunk>(
      exchange_->core,
      [ex = exchange_, storage = std::move(buffer), sink = std::move(sink)](Resume<Chunk> resume) mutable {
        ex->give_storage(std::move(storage));
        ex->take_chunk(std::move(resume), std::move(sink));
      });
  auto chunk = co_await std::move(reading);
  buffer.clear();
  if (!chunk) co_return std::unexpected(std::move(chunk.error()));
  if (!*chunk) co_return false;
  buffer = std::move(**chunk);
  co_return true;
}

Task<Result<std::string>> Response::text() {
  std::string out;
  for (;;) {
    auto reading = next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return out;
    if (out.empty()) out = std::move(**chunk);
    else out += **chunk;
  }
}

Task<Result<std::vector<std::uint8_t>>> Response::bytes() {
  auto reading = text();
  auto whole = co_await std::move(reading);
  if (!whole) co_return std::unexpected(std::move(whole.error()));
  co_return std::vector<std::uint8_t>(whole->begin(), whole->end());
}

Result<Client> Client::create(core::Runtime& runtime, ClientOptions options) {
  curl_global();
#ifdef MELVRA_TEST_HOOKS
  if (const char* path = std::getenv("MELVRA_TEST_EXTRA_ROOTS"); path != nullptr && *path != '\0') {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    if (!file) return std::unexpected(Error::builder(fmt::format("cannot read MELVRA_TEST_EXTRA_ROOTS file {}", path)));
    options.roots.pem.push_back(content.str());
  }
  if (const char* list = std::getenv("MELVRA_TEST_CONNECT_TO"); list != nullptr) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
      while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
      if (!entry.empty()) options.connect_to.emplace_back(entry);
    }
  }
#endif
  if (options.lane) {
    if (auto started = runtime.start_lanes(); !started) return std::unexpected(Error::builder(started.error()));
  }
  auto core = std::make_shared<detail::ClientCore>(runtime, std::move(options));
  if (auto failed = core->init()) return std::unexpected(std::move(*failed));
  return Client(std::move(core));
}

Task<Result<Response>> Client::send(Request request) const { return detail::ClientCore::send(core_, std::move(request)); }

const ClientOptions& Client::options() const { return core_->options; }

}  // namespace melvra::net
