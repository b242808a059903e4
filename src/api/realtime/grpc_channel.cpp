/*
 * Turns a realtime endpoint URL into a gRPC channel and drives that channel to the ready state
 * from a coroutine. The URL and the connect-to entries first become a plain plan, from which
 * credentials and channel arguments are built; connecting starts when connect_channel asks for the
 * channel's state. That wait bridges gRPC's completion queue to the awaiting task: one detached
 * thread serves the queue for all watches, and a shared one-shot waiter is finished by the watch
 * or by a cancellation, whichever comes first. A second detached thread drops references handed
 * over for release, so that destructors run away from gRPC's own threads.
 */
#include "api/realtime/grpc_channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpc/support/sync.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/version_info.h>
#include <openssl/x509.h>

#include "api/realtime/completion.h"
#include "core/url/url.h"

// grpc++ has no channel setting for TCP keep-alive; a socket mutator is the
// hook that sees each new client socket. Its structure is not in the public
// headers, so it is declared here as grpc 1.51 lays it out, and only used
// with that version.
#if GRPC_CPP_VERSION_MAJOR == 1 && GRPC_CPP_VERSION_MINOR == 51
#define MELVRA_REALTIME_TCP_KEEPALIVE 1
// gRPC calls through these pointers by position, so their order and signatures are a binary
// interface and must not be rearranged.
struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const void* info, grpc_socket_mutator* mutator);
};
// gRPC reads the table pointer and the count at these offsets through a pointer to this structure.
struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};
#endif

namespace melvra::realtime {

namespace asio = boost::asio;

namespace {

// Accepts 1 to 65535 in decimal digits. The five-character limit keeps the value at 99999 or less,
// so the sum cannot overflow before the range check: "00080" gives 80, while "0", "65536" and
// "+80" give nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// One field of a connect-to entry: up to the next ':' outside brackets.
std::optional<std::string_view> take_field(std::string_view& rest, bool last) {
  // On "[::1]:443:b:9" the ']' is at index 4, so end becomes 5 and the search from there finds the
  // ':' at 5. The field is "[::1]", brackets kept, and rest becomes "443:b:9".
  std::size_t end = 0;
  if (!rest.empty() && rest.front() == '[') {
    end = rest.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
  }
  // The last field takes all that is left, further colons included: in "a:1:b:2:3" it is "2:3",
  // which parse_port then refuses. An earlier field with no colon after it makes the entry
  // malformed.
  end = last ? rest.size() : rest.find(':', end);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view field = rest.substr(0, end);
  rest = last ? std::string_view() : rest.substr(end + 1);
  return field;
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The error is only a verb phrase, which root_bundle completes with the file's role and path. An
// empty file is no error: it sets the fail bit of content, not of file, and comes back as an empty
// string.
std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(std::string("cannot open"));
  std::stringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::unexpected(std::string("cannot read"));
  return content.str();
}

// Adds a line break only where the bundle lacks one at its end. Without it the END line of one
// certificate and the BEGIN line of the next would run together, and the PEM text could not be
// parsed.
void append_pem(std::string& bundle, std::string_view pem) {
  if (pem.empty()) return;
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += pem;
}

#ifdef MELVRA_REALTIME_TCP_KEEPALIVE
// Sets SO_KEEPALIVE and the idle time before the first probe on every client
// socket of the channel.
struct KeepAliveMutator {
  // Must stay the first member: create hands out its address, and destroy casts that address back
  // to the whole object before deleting it.
  grpc_socket_mutator base;

  static bool mutate(int fd, grpc_socket_mutator*) {
    const int on = 1;
    // TCP_KEEPIDLE takes whole seconds, the unit of the constant, so its count of 60 is passed on
    // unchanged.
    const int idle = static_cast<int>(kTcpKeepAliveIdle.count());
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0;
  }
  static int compare(grpc_socket_mutator*, grpc_socket_mutator*) { return 0; }  // all alike
  static void destroy(grpc_socket_mutator* mutator) { delete reinterpret_cast<KeepAliveMutator*>(mutator); }

  static grpc_socket_mutator* create() {
    // Static because each mutator stores only a pointer to the table, which has to outlive them
    // all.
    static const grpc_socket_mutator_vtable vtable{&mutate, &compare, &destroy, nullptr};
    auto* mutator = new KeepAliveMutator;
    mutator->base.vtable = &vtable;
    // The object starts with one reference, which goes to the channel arguments with the pointer.
    // The destroy function frees the object when the last reference is dropped.
    gpr_ref_init(&mutator->base.refcount, 1);
    return &mutator->base;
  }
};
#endif

// Waits for channel state changes on one completion queue, on one thread that
// lives as long as the process (it is never torn down: a watch may still be
// pending when the process ends).
class ConnectivityWatcher {
 public:
  using Done = std::function<void(bool changed)>;

  static ConnectivityWatcher& instance() {
    // The first call starts the thread. Held through a raw pointer, the object has no static
    // destructor that could destroy the queue while the thread still waits on it.
    static auto* watcher = new ConnectivityWatcher();
    return *watcher;
  }

  // Calls `done` on the watcher's thread: true once the state is no longer `last`, false when the
  // deadline passes first. A state that has already moved on is reported at once, so a change
  // between reading the state and this call is not lost. All watches share the thread, so `done`
  // must be short.
  void watch(std::shared_ptr<grpc::Channel> channel, grpc_connectivity_state last,
             std::chrono::system_clock::time_point deadline, Done done) {
    // This object is the tag gRPC hands back, and the watcher's thread deletes it after calling
    // done. The channel is copied, not moved, because the next line still calls through it, and
    // the thread may delete the tag before that call returns.
    auto* pending = new Pending{channel, std::move(done)};
    channel->NotifyOnStateChange(last, deadline, &queue_, pending);
  }

 private:
  struct Pending {
    std::shared_ptr<grpc::Channel> channel;  // kept until gRPC has answered
    Done done;
  };

  ConnectivityWatcher() {
    std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      // Next returns false only once the queue has been shut down, which nothing here does. An
      // `ok` of false stands for a passed deadline.
      while (queue_.Next(&tag, &ok)) {
        auto* pending = static_cast<Pending*>(tag);
        pending->done(ok);
        delete pending;
      }
    }).detach();
  }

  grpc::CompletionQueue queue_;
};

// Completes once: by the watcher, or earlier by a cancellation.
struct StateWait {
  // Guards the waiter, which the watcher's thread and a cancelling thread may reach for at the
  // same time.
  std::mutex mutex;
  detail::Waiter<bool> waiter;

  // Whoever comes first takes the waiter out; the second caller finds it empty and returns.
  // Completion happens after the lock is released, so the resumed handler never runs under the
  // mutex.
  void complete(detail::ErrorCode error, bool changed) {
    detail::Waiter<bool> taken;
    {
      std::lock_guard lock(mutex);
      if (!waiter) return;
      taken = std::exchange(waiter, {});
    }
    taken.complete(error, changed);
  }
};

// Gives true when the state changed and false at the deadline; a cancellation makes the co_await
// throw operation_aborted. The watch itself is not withdrawn then: it stays in gRPC, holding the
// channel, until a change or the deadline, and its late answer finds the waiter empty.
core::Task<bool> wait_for_state_change(std::shared_ptr<grpc::Channel> channel, grpc_connectivity_state last,
                                       std::chrono::system_clock::time_point deadline) {
  auto initiation = [channel, last, deadline](auto handler) {
    auto wait = std::make_shared<StateWait>();
    wait->waiter = detail::Waiter<bool>(std::move(handler));
    // The slot is read and the cancellation handler set before the watch starts, because from then
    // on the watcher's thread may empty the waiter at any moment.
    auto slot = wait->waiter.slot();
    if (slot.is_connected()) {
      slot.assign([wait](asio::cancellation_type) { wait->complete(asio::error::operation_aborted, false); });
    }
    ConnectivityWatcher::instance().watch(channel, last, deadline, [wait](bool changed) { wait->complete({}, changed); });
  };
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::ErrorCode, bool)>(
      std::move(initiation), asio::use_awaitable);
  const bool changed = co_await std::move(operation);
  co_return changed;
}

// Drops what it is given, in order, on one thread that lives as long as the
// process.
class Releaser {
 public:
  static Releaser& instance() {
    static auto* releaser = new Releaser();
    return *releaser;
  }

  void release(std::shared_ptr<void> held) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(held));
    // The worker and drain wait on the same condition variable; notify_one could wake drain alone
    // and leave the worker asleep.
    changed_.notify_all();
  }

 private:
  Releaser() {
    std::thread([this] {
      for (;;) {
        std::shared_ptr<void> held;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [this] { return !queue_.empty(); });
          held = std::move(queue_.front());
          queue_.pop_front();
          // Set in the same locked section as the pop, so drain cannot see an empty queue and
          // leave while the last object is still being destroyed.
          dropping_ = true;
        }
        // Runs without the lock: a destructor may take long, and one that calls release again
        // would otherwise deadlock on the mutex.
        held.reset();
        std::lock_guard lock(mutex_);
        dropping_ = false;
        changed_.notify_all();
      }
    }).detach();
    // OpenSSL tears itself down at exit: a call dropped after that frees its
    // TLS state into a library that is gone and crashes the exit. Registered
    // after OpenSSL's own handler, this one runs before it and lets the
    // thread finish what it holds (for a bounded time: exit must not hang).
    std::atexit([] { instance().drain(); });
  }

  // Waiting gives up the mutex, so the worker can go on emptying the queue meanwhile. Whatever is
  // left after the limit is abandoned to the ending process.
  void drain() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kExitDrainLimit, [this] { return queue_.empty() && !dropping_; });
  }

  static constexpr std::chrono::seconds kExitDrainLimit{5};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<void>> queue_;
  bool dropping_ = false;
};

}  // namespace

void release_off_grpc_threads(std::shared_ptr<void> held) { Releaser::instance().release(std::move(held)); }

// Needs three separating colons; after a field that fails, the later ones stay nullopt, so
// checking the last covers all four. For example "a:443::8443" sends port 443 of host a to port
// 8443 of the same host, and ":::" is valid but changes nothing.
std::optional<ConnectTo> parse_connect_to(std::string_view entry) {
  std::string_view rest = trimmed(entry);
  ConnectTo out;
  const auto host = take_field(rest, false);
  const auto port = host ? take_field(rest, false) : std::nullopt;
  const auto address = port ? take_field(rest, false) : std::nullopt;
  const auto address_port = address ? take_field(rest, true) : std::nullopt;
  if (!address_port) return std::nullopt;
  out.host = std::string(*host);
  out.address = std::string(*address);
  // An empty port stays nullopt and matches any port. A port that is present but invalid rejects
  // the whole entry, since treating it as empty would widen the match.
  if (!port->empty()) {
    out.port = parse_port(*port);
    if (!out.port) return std::nullopt;
  }
  if (!address_port->empty()) {
    out.address_port = parse_port(*address_port);
    if (!out.address_port) return std::nullopt;
  }
  return out;
}

std::vector<ConnectTo> parse_connect_to_list(std::string_view list) {
  std::vector<ConnectTo> out;
  while (!list.empty()) {
    // Without a comma the npos makes substr take the whole rest, and the list is then emptied,
    // which ends the loop.
    const auto comma = list.find(',');
    const std::string_view entry = trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (auto parsed = parse_connect_to(entry)) out.push_back(std::move(*parsed));
  }
  return out;
}

ChannelSettings default_channel_settings() {
  ChannelSettings settings;
  // This is the path built into OpenSSL; the function does not look at the SSL_CERT_FILE variable.
  settings.system_roots_file = X509_get_default_cert_file();
#ifdef MELVRA_TEST_HOOKS
  static const ChannelSettings hooks = [] {
    ChannelSettings read;
    // An empty variable counts as unset, because root_bundle fails on a path it cannot open.
    if (const char* path = std::getenv("MELVRA_TEST_EXTRA_ROOTS"); path != nullptr && *path != '\0') {
      read.extra_roots_files.emplace_back(path);
    }
    if (const char* list = std::getenv("MELVRA_TEST_CONNECT_TO"); list != nullptr) {
      read.connect_to = parse_connect_to_list(list);
    }
    return read;
  }();
  settings.extra_roots_files = hooks.extra_roots_files;
  settings.connect_to = hooks.connect_to;
#endif
  return settings;
}

std::expected<ChannelPlan, std::string> plan_channel(std::string_view url, const std::vector<ConnectTo>& connect_to) {
  const auto parsed = core::url::parse(url);
  const auto invalid = [url](std::string_view why) {
    return std::unexpected(fmt::format("invalid realtime endpoint {}: {}", url, why));
  };
  if (!parsed) return invalid("not a URL");
  if (parsed->scheme() != "https" && parsed->scheme() != "http") return invalid("not an http or https URL");
  const auto kind = parsed->host_kind();
  if (kind != core::url::HostKind::domain && kind != core::url::HostKind::ipv4 && kind != core::url::HostKind::ipv6) {
    return invalid("no host");
  }
  const auto port = parsed->port_or_default();
  if (!port) return invalid("no port");

  ChannelPlan plan;
  plan.tls = parsed->scheme() == "https";
  plan.authority = parsed->host();
  const std::string host = parsed->hostname();
  std::string address = host;
  std::uint16_t address_port = *port;
  // The first entry whose host and port both fit decides, even if it changes nothing, so the order
  // of the list matters. Hosts are compared as exact text. An empty address or address port leaves
  // the URL's own value in place.
  for (const auto& entry : connect_to) {
    if (!entry.host.empty() && entry.host != host) continue;
    if (entry.port && *entry.port != *port) continue;
    if (!entry.address.empty()) address = entry.address;
    if (entry.address_port) address_port = *entry.address_port;
    break;
  }
  // An IPv6 address needs its brackets here, or its colons could not be told from the one before
  // the port.
  plan.target = fmt::format("{}:{}", address, address_port);
  // The certificate names the host; an IPv6 literal without its brackets.
  plan.tls_name = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  return plan;
}

// One unreadable file fails the whole bundle instead of going on with fewer roots. The texts are
// only joined here, not parsed.
std::expected<std::string, std::string> root_bundle(const ChannelSettings& settings) {
  std::string bundle;
  auto system = read_file(settings.system_roots_file);
  if (!system) {
    return std::unexpected(
        fmt::format("TLS set-up failed: {} the system root certificates {}", system.error(), settings.system_roots_file));
  }
  append_pem(bundle, *system);
  for (const auto& path : settings.extra_roots_files) {
    auto extra = read_file(path);
    if (!extra) return std::unexpected(fmt::format("TLS set-up failed: {} the root certificates {}", extra.error(), path));
    append_pem(bundle, *extra);
  }
  for (const auto& pem : settings.extra_roots_pem) append_pem(bundle, pem);
  return bundle;
}

std::expected<std::shared_ptr<grpc::Channel>, std::string> create_realtime_channel(std::string_view url,
                                                                                  const ChannelSettings& settings) {
  auto plan = plan_channel(url, settings.connect_to);
  if (!plan) return std::unexpected(std::move(plan.error()));

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  // The root files are read anew for each https channel, so a changed file counts from the next
  // attempt on. An http URL never touches them.
  if (plan->tls) {
    auto roots = root_bundle(settings);
    if (!roots) return std::unexpected(std::move(roots.error()));
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(*roots);
    credentials = grpc::SslCredentials(options);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  if (!credentials) return std::unexpected(std::string("TLS set-up failed: no channel credentials"));

  grpc::ChannelArguments arguments;
  // Own subchannels: nothing is shared with the channels of earlier attempts.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(std::chrono::milliseconds(kHttp2KeepAliveInterval).count()));
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(std::chrono::milliseconds(kHttp2KeepAliveTimeout).count()));
  // These two keep the pings going on a quiet connection: they are allowed with no call open, and
  // 0 lifts gRPC's limit on pings sent without data in between.
  arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // The realtime service is reached directly, never through a proxy of the environment.
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // By default gRPC derives both the authority and the TLS name from the target, which a
  // connect-to entry may have replaced; both are therefore set from the URL.
  arguments.SetString(GRPC_ARG_DEFAULT_AUTHORITY, plan->authority);
  if (plan->tls) arguments.SetSslTargetNameOverride(plan->tls_name);
#ifdef MELVRA_REALTIME_TCP_KEEPALIVE
  arguments.SetSocketMutator(KeepAliveMutator::create());
#endif
  return grpc::CreateCustomChannel(plan->target, credentials, arguments);
}

core::Task<std::expected<void, std::string>> connect_channel(std::shared_ptr<grpc::Channel> channel,
                                                             std::chrono::milliseconds timeout) {
  // One deadline covers all state changes together, so a channel that keeps changing state cannot
  // stretch the timeout.
  const auto deadline = std::chrono::system_clock::now() + timeout;
  for (;;) {
    // Asking with try_to_connect starts an idle channel, and each pass asks again, so one that
    // falls back to idle is restarted. A plain success goes from idle through connecting to ready.
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    switch (state) {
      case GRPC_CHANNEL_READY:
        co_return std::expected<void, std::string>{};
      // gRPC would retry by itself after a pause. The first failure ends the wait instead, so that
      // run_attempt can move on to its next URL.
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        co_return std::unexpected(std::string("connection failed (refused, unreachable, or TLS or HTTP/2 set-up failed)"));
      case GRPC_CHANNEL_SHUTDOWN:
        co_return std::unexpected(std::string("channel shut down"));
      default:
        break;
    }
    if (std::chrono::system_clock::now() >= deadline) break;
    auto waiting = wait_for_state_change(channel, state, deadline);
    const bool changed = co_await std::move(waiting);
    if (!changed) break;
  }
  co_return std::unexpected(fmt::format("connection timed out after {} ms", timeout.count()));
}

}  // namespace melvra::realtime
