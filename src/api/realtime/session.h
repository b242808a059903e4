// The realtime session task: one bidirectional gRPC stream to the backend's
// realtime service at a time, reconnected with a randomised, capped back-off
// until the page stops it or the token is refused.
//
// Each attempt reads the token from the slot (slot.h), checks that it has not
// expired, connects to the first candidate of the domain fallback that
// answers, and opens `Session` with bearer authorisation. While the stream is
// open its outbox is in the slot for `realtime_send`, a ping with the last
// sequence seen goes out every 25 s, and every server message except `pong`
// reaches the page's channel as the raw bytes of the message encoded again.
//
// Events to every window, without payload: "realtime_closed" after a stream
// or an attempt ended or failed (the session tries again), and
// "realtime_unauthorized" when the token is refused, expired or unusable as a
// header value (the session ends; a later "start" begins a new one).
//
// Time goes through a `SessionClock`, so that tests can run the ping period
// and the back-off waits on a clock of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <grpcpp/support/status.h>

#include "api/realtime/grpc_channel.h"
#include "config/identity.h"
#include "core/runtime.h"
#include "framework/api/app.h"

namespace melvra::realtime {

inline constexpr std::string_view kLogTarget = "melvra_lib::api::realtime";

inline constexpr std::string_view kClosedEvent = "realtime_closed";
inline constexpr std::string_view kUnauthorizedEvent = "realtime_unauthorized";

// Request metadata of the `Session` call besides the bearer token.
inline constexpr std::string_view kClientTypeValue = "desktop";
inline constexpr std::string_view kAppVersionValue = config::kVersionText;

inline constexpr std::chrono::seconds kPingPeriod{25};
// An attempt that lasted this long starts the back-off from the beginning.
inline constexpr std::chrono::seconds kStableAttempt{30};
// A token that expires within this margin counts as expired.
inline constexpr std::int64_t kExpiryMarginSeconds = 30;

enum class WaitKind : std::uint8_t { ping, backoff };

// The session's steady time and its waits.
class SessionClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~SessionClock() = default;
  virtual TimePoint now() const = 0;
  // Completes at `deadline`; an aborted task leaves it with operation_aborted.
  virtual core::Task<void> sleep_until(TimePoint deadline, WaitKind kind) = 0;
};
// std::chrono::steady_clock with Asio timers.
std::shared_ptr<SessionClock> steady_session_clock();

// Everything the session task needs from its surroundings.
struct SessionEnvironment {
  // Where the task runs (the task pool); it runs on a strand of it.
  boost::asio::any_io_executor executor;
  // Emits an event without payload to every window; failures are ignored.
  std::function<void(std::string_view event)> emit;
  // The realtime endpoint before the domain fallback.
  std::string endpoint;
  ChannelSettings channel;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::shared_ptr<SessionClock> clock;
};

// "https://grpc.<primary API domain>".
std::string realtime_endpoint();
// The program's own: the app's task pool and events, the real endpoint, the
// default channel settings and the steady clock.
SessionEnvironment session_environment(const fw::AppHandle& app);

// True when the token's payload holds an integer "exp" that is at most
// now + 30 s (wall clock, core/clock.h). A token whose payload cannot be read
// (no second part, not unpadded base64url, not JSON, no usable "exp") has
// not expired.
bool token_expired(std::string_view token);

// The wait before the next attempt after `failures` failed ones: a whole
// number of milliseconds drawn uniformly from cap/2 to cap, where
// cap = min(5000 * 2^min(failures, 4), 30000).
std::chrono::milliseconds realtime_backoff(std::uint32_t failures);
// The bounds of that draw.
std::chrono::milliseconds realtime_backoff_cap(std::uint32_t failures);

// How an attempt ended.
struct Outcome {
  enum class Kind : std::uint8_t { ended, rejected, error };
  Kind kind = Kind::ended;
  std::string text;  // for `error`

  static Outcome ended() { return {Kind::ended, {}}; }
  static Outcome rejected() { return {Kind::rejected, {}}; }
  static Outcome error(std::string text) { return {Kind::error, std::move(text)}; }
  bool operator==(const Outcome&) const = default;
};

// UNAUTHENTICATED is a rejection; any other status an error with
// `status_text`.
Outcome classify_stream_status(const grpc::Status& status);
// "UNAVAILABLE: <message>", or the code's name alone without a message.
std::string status_text(const grpc::Status& status);

// Whether `value` may be sent as a text metadata value: visible ASCII and
// spaces only.
bool is_metadata_value(std::string_view value);

// Session tasks and their ping timers that have not ended yet; for
// diagnostics, and for tests that must outlive them.
std::size_t realtime_tasks_alive();

// The task itself. `generation` ties it to its slot record: the task reads
// its token, hands its outbox over and forwards messages only while the slot
// holds that record.
core::Task<void> realtime_session(SessionEnvironment environment, std::uint64_t generation);

}  // namespace melvra::realtime
