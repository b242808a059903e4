/*
 * Keeps one realtime stream going until its token is gone, expired or rejected, reconnecting after
 * a growing random pause. Each round of realtime_session fetches the current token, connects to
 * the first endpoint candidate that answers and runs one stream; the resulting Outcome decides
 * between stopping and trying again. Within a stream, server messages go to the page through
 * pass_on, while pings leave through the outbox that is published under the session's generation.
 * The ping ticks are a separate task on the same strand, and StreamScope ends them together with
 * the call.
 */
#include "api/realtime/session.h"

#include <algorithm>
#include <atomic>
#include <expected>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/fallback.h"
#include "api/realtime/codec.h"
#include "api/realtime/slot.h"
#include "api/realtime/stream_call.h"
#include "config/domains.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/url/url.h"

namespace melvra::realtime {

namespace asio = boost::asio;

namespace {

// Counts both session and ping tasks, so a session with an open stream normally accounts for two.
std::atomic<std::size_t> g_tasks_alive{0};

// Counts a task from its first step until its frame is gone, however it ends.
struct AliveTask {
  AliveTask() { ++g_tasks_alive; }
  ~AliveTask() { --g_tasks_alive; }
  AliveTask(const AliveTask&) = delete;
  AliveTask& operator=(const AliveTask&) = delete;
};

class SteadyClock final : public SessionClock {
 public:
  TimePoint now() const override { return core::clock::steady_now(); }
  core::Task<void> sleep_until(TimePoint deadline, WaitKind) override { return core::sleep_until(deadline); }
};

// Unpadded base64url; nullopt for padding, a character outside the
// alphabet, an impossible length or trailing bits that are not zero.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  const auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Four characters carry three bytes; two or three left over carry one or two more. A single one
  // holds only six bits, less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int value = value_of(c);
    if (value < 0) return std::nullopt;
    // Old bits are not cleared, they just shift out at the top; only the low `count` bits are
    // still to be used. For "QUI" the values 16, 20 and 8 give 0x41 after the second character and
    // 0x42 after the third, with two zero bits left.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
    }
  }
  // Refuses a second spelling of the same bytes: "QQ" and "QR" both yield 0x41, but "QR" leaves
  // the bits 0001 and is rejected.
  if ((bits & ((1U << count) - 1)) != 0) return std::nullopt;
  return out;
}

// An environment without an emit function is allowed; its events are dropped.
void emit(const SessionEnvironment& environment, std::string_view event) {
  if (environment.emit) environment.emit(event);
}

// The token never reaches a log line, even when a server echoes it back.
std::string without_token(std::string text, std::string_view token) {
  // An empty token would be found at every position, and the loop below would never end.
  if (token.empty()) return text;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "<token>");
    // Skips the 7 characters just written. Otherwise a token such as "token" would be found again
    // inside its own replacement, without end.
    at += 7;
  }
  return text;
}

// Pushes a tick every period after the first, which is due when the stream
// opens and is consumed there.
core::Task<void> ping_ticks(std::shared_ptr<SessionClock> clock, std::shared_ptr<StreamEvents> events) {
  const AliveTask alive;
  auto next = clock->now() + kPingPeriod;
  // Has no exit of its own: the task runs until StreamScope cancels it.
  for (;;) {
    auto sleeping = clock->sleep_until(next, WaitKind::ping);
    co_await std::move(sleeping);
    events->push_tick();
    // Counts from the previous due time, not from now, so small delays do not add up. After a long
    // delay the missed ticks come due at once.
    next += kPingPeriod;
  }
}

// One server message: its sequence becomes the last one seen, and every
// message but a pong reaches the page, encoded again.
std::expected<void, std::string> pass_on(std::uint64_t generation, std::span<const std::uint8_t> bytes,
                                         std::atomic<std::uint64_t>& last_sequence) {
  auto decoded = decode_server_event(bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Written on gRPC's reading thread or on the session's strand and read for each ping, hence
  // atomic. The value is stored as it comes, even when it is lower than the one before.
  last_sequence.store(decoded->sequence());
  if (decoded->event_case() != ServerEvent::kPong) forward_server_event(generation, encode(*decoded));
  return {};
}

// What an open stream holds; leaving it (normally or by an abort) ends the
// call from this side and stops the ping ticks.
class StreamScope {
 public:
  explicit StreamScope(std::shared_ptr<StreamCall> call) : call_(std::move(call)) {}
  // A stream that was refused before it opened has no ticks to stop, but its call is cancelled all
  // the same.
  ~StreamScope() {
    // A cancellation signal is not thread-safe, so the scope has to be left on the strand that
    // runs the ticks.
    if (ticks_) ticks_->emit(asio::cancellation_type::terminal);
    call_->cancel();
  }
  StreamScope(const StreamScope&) = delete;
  StreamScope& operator=(const StreamScope&) = delete;

  // Runs on the session's own strand, as the session does.
  void start_ticks(const asio::any_io_executor& strand, std::shared_ptr<SessionClock> clock,
                   std::shared_ptr<StreamEvents> events) {
    ticks_ = std::make_shared<asio::cancellation_signal>();
    auto on_end = [keep = ticks_](std::exception_ptr) {};  // the signal outlives the ticks
    asio::co_spawn(strand, ping_ticks(std::move(clock), std::move(events)),
                   asio::bind_cancellation_slot(ticks_->slot(), std::move(on_end)));
  }

 private:
  std::shared_ptr<StreamCall> call_;
  std::shared_ptr<asio::cancellation_signal> ticks_;
};

core::Task<Outcome> run_stream(const SessionEnvironment& environment, std::uint64_t generation, const std::string& token,
                               std::shared_ptr<grpc::Channel> channel) {
  const std::string authorization = fmt::format("Bearer {}", token);
  // A token that cannot be sent as a header would fail the same way on every attempt, so it ends
  // the session as rejected instead of being retried.
  if (!is_metadata_value(authorization)) co_return Outcome::rejected();

  auto outbox = std::make_shared<Outbox>();
  auto events = std::make_shared<StreamEvents>();
  const StreamCall::Metadata metadata{{"authorization", authorization},
                                      {"x-client-type", std::string(kClientTypeValue)},
                                      {"x-app-version", std::string(kAppVersionValue)}};
  const auto call = StreamCall::start(std::move(channel), metadata, outbox, events);
  // Built before the first wait, so that an abort while the server has yet to answer also cancels
  // the call.
  StreamScope scope(call);

  // The first event tells how the start went: finished means there is no stream, and anything else
  // counts as opened.
  auto answering = events->next();
  const StreamEvent answer = co_await std::move(answering);
  if (answer.kind == StreamEvent::Kind::finished) {
    // Refused before it opened, or ended at once without an error.
    if (answer.status.ok()) co_return Outcome::ended();
    co_return classify_stream_status(answer.status);
  }

  // Published only now, so no message of the page can enter this outbox before the stream is open.
  // The session withdraws it once the attempt returns.
  set_realtime_outbox(generation, outbox);
  MELVRA_INFO(kLogTarget, log::tag::grpc, "realtime stream opened");
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  scope.start_ticks(strand, environment.clock, events);

  // While the loop waits, gRPC's reading thread passes messages on itself:
  // waking the session for each would add a thread hand-off to every server
  // message's way to the page. A message that does not decode is left to the
  // loop, which ends the stream with its error.
  const auto last_sequence = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Everything is captured by value, so the handler does not depend on this coroutine's frame
  // while it runs on another thread. Returning false hands the message to the loop, where pass_on
  // fails on it again and supplies the error text.
  events->handle_messages_while_waiting([generation, last_sequence](std::span<const std::uint8_t> bytes) {
    return pass_on(generation, bytes, *last_sequence).has_value();
  });
  for (;;) {
    auto waiting = events->next();
    StreamEvent event = co_await std::move(waiting);
    switch (event.kind) {
      case StreamEvent::Kind::tick: {
        ClientEvent ping;
        // Tells the server how far this side has read; 0 until a first message has been decoded.
        ping.mutable_ping()->set_last_sequence(last_sequence->load());
        auto sending = outbox->send(std::move(ping));
        const bool queued = co_await std::move(sending);
        // Closing is final, so nothing could be sent on this stream any more; the error leads to a
        // new attempt.
        if (!queued) co_return Outcome::error("outbox closed");
        break;
      }
      case StreamEvent::Kind::message: {
        auto passed = pass_on(generation, event.bytes, *last_sequence);
        if (!passed) co_return Outcome::error(std::move(passed.error()));
        // The next read is asked for only after this message has gone to the page, which keeps
        // them in order.
        call->read_next();
        break;
      }
      case StreamEvent::Kind::finished:
        if (event.status.ok()) co_return Outcome::ended();
        co_return classify_stream_status(event.status);
      case StreamEvent::Kind::opened:
        break;
    }
  }
}

// Tries the candidates in order and streams on the first that connects; a stream that fails later
// does not move on to the next one within this attempt. If none connects, the outcome carries the
// last failure, or the initial text when the list was empty.
core::Task<Outcome> run_attempt(const SessionEnvironment& environment, std::uint64_t generation,
                                const std::string& token) {
  std::string last_failure = "no realtime endpoints";
  std::shared_ptr<grpc::Channel> channel;
  for (const auto& url : api::api_url_candidates(environment.endpoint)) {
    auto created = create_realtime_channel(url, environment.channel);
    // A URL that cannot be used, or TLS that cannot be set up, is no fault
    // of the domain: nothing is reported to the fallback.
    if (!created) co_return Outcome::error(std::move(created.error()));
    auto connecting = connect_channel(*created, environment.connect_timeout);
    const auto connected = co_await std::move(connecting);
    if (connected) {
      // Success here means that the connection stands; whether the server takes the token is not
      // known yet.
      api::record_api_success(url);
      channel = std::move(*created);
      break;
    }
    MELVRA_ERROR(kLogTarget, log::tag::grpc, "realtime connect failed ({}): {}", core::url::for_log(url),
                 connected.error());
    api::mark_api_fallback(url);
    last_failure = connected.error();
  }
  if (!channel) co_return Outcome::error(std::move(last_failure));
  auto streaming = run_stream(environment, generation, token, std::move(channel));
  Outcome outcome = co_await std::move(streaming);
  co_return outcome;
}

}  // namespace

std::shared_ptr<SessionClock> steady_session_clock() { return std::make_shared<SteadyClock>(); }

std::string realtime_endpoint() {
  return "https://" + config::domains::realtime_host(config::domains::primary_domain());
}

SessionEnvironment session_environment(const fw::AppHandle& app) {
  SessionEnvironment environment;
  environment.executor = app.runtime().executor();
  // The lambda holds its own copy of the handle, so the environment can outlive the caller's.
  environment.emit = [app](std::string_view event) { (void)app.emit(std::string(event)); };
  environment.endpoint = realtime_endpoint();
  environment.channel = default_channel_settings();
  environment.clock = steady_session_clock();
  return environment;
}

// Reads the expiry from the middle part of a JWT without checking its signature. Whatever cannot
// be read counts as not expired: the attempt is then made and the server decides.
bool token_expired(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return false;
  std::string_view payload = token.substr(first_dot + 1);
  // With "h.p.s" the payload is first "p.s" and here becomes "p". Without a second dot, npos keeps
  // the whole rest.
  payload = payload.substr(0, payload.find('.'));
  const auto bytes = base64url_decode(payload);
  if (!bytes) return false;
  const auto claims = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object()) return false;
  const auto exp = claims.find("exp");
  if (exp == claims.end()) return false;
  std::uint64_t expires = 0;
  // The parser stores whole numbers without a sign as unsigned, so the signed branch is for values
  // written with a minus. A negative expiry counts as not expired, while 0 is long past.
  if (exp->is_number_unsigned()) {
    expires = exp->get<std::uint64_t>();
  } else if (exp->is_number_integer()) {
    const auto value = exp->get<std::int64_t>();
    if (value < 0) return false;
    expires = static_cast<std::uint64_t>(value);
  } else {
    return false;  // not a number, or a fractional one (1.7e9 included)
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(core::clock::now().time_since_epoch()).count();
  const std::int64_t limit = now + kExpiryMarginSeconds;
  // A token that ends within the margin already counts as expired. The sign check comes first
  // because a negative limit would turn into a huge unsigned number and make every token look
  // expired.
  return limit >= 0 && expires <= static_cast<std::uint64_t>(limit);
}

// Gives 5, 10 and 20 seconds for 0, 1 and 2 failures, and 30 from the third on, where 40000 is cut
// to 30000. Limiting the shift to 4 keeps it defined for any count.
std::chrono::milliseconds realtime_backoff_cap(std::uint32_t failures) {
  const std::int64_t cap = std::int64_t{5000} << std::min<std::uint32_t>(failures, 4);
  return std::chrono::milliseconds(std::min<std::int64_t>(cap, 30000));
}

// Draws from the upper half of the cap, both ends included: 2.5 to 5 seconds at first, 15 to 30 at
// the limit. The spread keeps many clients from returning together after an outage. Each thread
// has its own generator, as the engine must not be shared without a lock.
std::chrono::milliseconds realtime_backoff(std::uint32_t failures) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const std::int64_t cap = realtime_backoff_cap(failures).count();
  std::uniform_int_distribution<std::int64_t> draw(cap / 2, cap);
  return std::chrono::milliseconds(draw(generator));
}

std::string status_text(const grpc::Status& status) {
  static constexpr std::string_view kNames[] = {
      "OK",      "CANCELLED",          "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
      "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
  // The code is the index into the table, so the names must stay in gRPC's numeric order, 0 to 16.
  // A value outside it, such as 42, becomes "code 42"; a negative one turns into a huge index and
  // takes the same path.
  const auto code = static_cast<std::size_t>(status.error_code());
  std::string name = code < std::size(kNames) ? std::string(kNames[code]) : fmt::format("code {}", code);
  if (status.error_message().empty()) return name;
  return fmt::format("{}: {}", name, status.error_message());
}

// Only UNAUTHENTICATED ends the session. Other failures, PERMISSION_DENIED among them, are errors
// and are retried.
Outcome classify_stream_status(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) return Outcome::rejected();
  return Outcome::error(status_text(status));
}

// Allows printable ASCII including the space, so line breaks and other control characters are
// refused. Bytes above 0x7E fail whether char is signed or not. An empty text passes.
bool is_metadata_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::size_t realtime_tasks_alive() { return g_tasks_alive.load(); }

// Takes the environment by value because the attempts below only hold references to it; this frame
// keeps it alive for them.
core::Task<void> realtime_session(SessionEnvironment environment, std::uint64_t generation) {
  const AliveTask alive;
  std::uint32_t failures = 0;
  for (;;) {
    // Asked again for each attempt, so a token replaced in the meantime is used from the next
    // connection on.
    const auto token = current_realtime_token(generation);
    if (!token) co_return;  // stopped: nothing to tell anyone
    if (token_expired(*token)) {
      emit(environment, kUnauthorizedEvent);
      co_return;
    }
    const auto started = environment.clock->now();
    auto attempt = run_attempt(environment, generation, *token);
    const Outcome outcome = co_await std::move(attempt);
    // Done before the page hears of the end, so that a send in answer to the event does not go
    // into the outbox of the dead stream. An attempt that never opened passes here too.
    set_realtime_outbox(generation, nullptr);

    switch (outcome.kind) {
      case Outcome::Kind::rejected:
        MELVRA_WARN(kLogTarget, log::tag::grpc, "realtime rejected the token");
        emit(environment, kUnauthorizedEvent);
        co_return;
      case Outcome::Kind::ended:
        MELVRA_INFO(kLogTarget, log::tag::grpc, "realtime stream ended");
        emit(environment, kClosedEvent);
        break;
      case Outcome::Kind::error:
        MELVRA_ERROR(kLogTarget, log::tag::grpc, "realtime stream error: {} (retry {})",
                     without_token(outcome.text, *token), failures);
        emit(environment, kClosedEvent);
        break;
    }

    // The time includes connecting, and fractions of a second are cut off. After an attempt this
    // long the next pause is again drawn from 2.5 to 5 seconds.
    if (std::chrono::duration_cast<std::chrono::seconds>(environment.clock->now() - started) >= kStableAttempt) {
      failures = 0;
    }
    // The pause uses the count before it is raised, so failures in a row wait under caps of 5, 10,
    // 20 and then 30 seconds. An orderly end counts the same as an error.
    auto waiting = environment.clock->sleep_until(environment.clock->now() + realtime_backoff(failures),
                                                  WaitKind::backoff);
    co_await std::move(waiting);
    // Stops at the largest value, because wrapping to 0 would bring the short pauses back.
    if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
  }
}

}  // namespace melvra::realtime
