// The stream server's shared state: its port, its guard and the upstream
// client that fetches media, swapped when the user's proxy changes. The
// server's connections share it with the app, which holds it in its managed
// state (`app.state<stream::StreamState>()`) from the server's start; an app
// whose server did not start has none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "core/cells.h"
#include "core/mutex.h"
#include "core/runtime.h"
#include "stream/target.h"
#include "stream/upstream.h"

namespace melvra::stream {

// The last failure of each target the pages played, so that a page whose
// media element reports no more than "media error 4" can ask why
// (GET /failure). The oldest target goes first once kMaxFailures are kept;
// an answer that succeeds clears its target. Any thread.
class FailureLog {
 public:
  static constexpr std::size_t kMaxFailures = 64;
  struct Failure {
    unsigned status = 0;
    std::string error;
    bool operator==(const Failure&) const = default;
  };

  void record(const std::string& target, Failure failure);
  void clear(const std::string& target);
  std::optional<Failure> find(const std::string& target) const;

 private:
  mutable core::Mutex mutex_;
  std::deque<std::pair<std::string, Failure>> entries_ MELVRA_GUARDED_BY(mutex_);  // oldest first
  std::atomic<std::size_t> kept_{0};  // entries_.size(), readable without the lock
};

struct StreamState {
  StreamState(core::Runtime& rt, std::uint16_t listening_port, TargetGuard target_guard, UpstreamHandle upstream,
              std::chrono::milliseconds get_timeout = std::chrono::seconds(60))
      : runtime(rt),
        port(listening_port),
        guard(std::move(target_guard)),
        stream_timeout(get_timeout),
        client(std::move(upstream)) {}

  core::Runtime& runtime;  // where the server, its requests and the clients run
  const std::uint16_t port;
  const TargetGuard guard;
  // The whole of a streamed GET, body included.
  const std::chrono::milliseconds stream_timeout;
  core::RwCell<UpstreamHandle> client;
  FailureLog failures;

  // The current client; a request keeps the one it took for its whole life.
  UpstreamHandle current_client();
  // Builds a client for `proxy` with this server's guard and makes it current.
  void replace_client(std::optional<net::ProxyUrl> proxy);
  // Leaves the client to the first request, which builds it for `proxy`
  // unless a replacement came first: a start that has no use for it yet
  // need not wait for its TLS set-up.
  void build_client_on_first_use(std::optional<net::ProxyUrl> proxy);

 private:
  // Set before the server shares the state; builds the first client into
  // `client` on its first use.
  std::optional<core::MadeOnFirstUse<void>> first_client_;
};

}  // namespace melvra::stream
