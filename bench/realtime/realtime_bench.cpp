// Messages per second and round-trip times of the realtime session, beside a
// bare grpc++ client on the same local echo server in the same run.
//
// Two exchanges, each measured for both sides:
// - realtime_send -> server -> page channel. Ours: a session started in
//   process as the `realtime` command starts it, every message a
//   `realtime_send` task of its own with the raw bytes of an encoded
//   ClientEvent (remote command), as the page's invokes are; what counts is
//   what reaches the page channel through forward_server_event. The bare
//   client writes the same ClientEvent and reads the ServerEvent answer.
// - ping -> pong. The session keeps pongs to itself, so ours is measured one
//   level down, on what the session's own pings go through: the outbox, the
//   stream call and its event queue, and decoding the answer; the bare client
//   does the same exchange on its call.
//
// Both sides do the same work for a page's message: each starts it from the
// bytes the page sends, in a task of its own on the program's pool (where the
// page's invoke arrives), and hands every answer but a pong on as the bytes
// the page would receive. Only how they do it differs.
//
// Throughput keeps up to a window of messages in flight (64, the outbox's
// room); round trips go one at a time. Rounds alternate which side goes
// first; a figure is the median of the rounds, round trips are pooled.
// Prints one table and exits 1 when ours reaches less than 80% of the bare
// client's messages per second on either exchange, 2 when a run failed (a
// wrong or missing answer, a failed send, a stream that closed).
// `--side ours` or `--side bare` runs one side alone, for profiling, and
// prints its figures without a verdict.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "api/realtime/codec.h"
#include "api/realtime/commands.h"
#include "api/realtime/grpc_channel.h"
#include "api/realtime/outbox.h"
#include "api/realtime/session.h"
#include "api/realtime/slot.h"
#include "api/realtime/stream_call.h"
#include "core/log.h"
#include "core/runtime.h"
#include "realtime/arrivals.h"
#include "realtime/bare_client.h"
#include "realtime/echo_server.h"

namespace melvra::bench {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using realtime::ClientEvent;
using realtime::ServerEvent;
using Clock = std::chrono::steady_clock;

constexpr double kAim = 0.80;
constexpr auto kWait = 30s;

struct Options {
  std::uint64_t messages = 50'000;  // per throughput round
  std::uint64_t round_trips = 2'000;  // per round
  std::uint64_t warmup = 5'000;
  std::size_t window = realtime::kOutboxCapacity;
  int rounds = 5;
  std::size_t workers = 2;  // the program's task pool
  // Which sides run; one alone prints its figures without a verdict (for
  // profiling one side at a time).
  bool ours = true;
  bool bare = true;
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// ---- messages ----

// A remote command of the size a seek from another device has.
ClientEvent remote_event(std::uint64_t index, std::string_view source) {
  ClientEvent event;
  auto* remote = event.mutable_remote();
  remote->set_target_session_id("desktop-7f3a9c0e");
  remote->set_action(realtime::REMOTE_ACTION_SEEK);
  remote->set_position_ms(static_cast<std::int64_t>(83'000 + index));
  remote->set_command_id(fmt::format("cmd-{:010}", index));
  remote->set_source_session_id(std::string(source));
  remote->set_sent_at_ms(static_cast<std::int64_t>(1'700'000'000'000 + index));
  return event;
}

ClientEvent ping_event(std::uint64_t last_sequence) {
  ClientEvent event;
  event.mutable_ping()->set_last_sequence(last_sequence);
  return event;
}

// ---- timing, the same for both sides where a thread drives the sends ----

struct Figures {
  std::vector<double> per_second;  // one per round
  std::vector<double> round_trip_us;  // pooled
};

// Sends `count` messages with at most `window` unanswered, then waits for the
// last answer; messages per second.
double timed_throughput(const Arrivals& arrivals, std::uint64_t count, std::size_t window,
                        const std::function<void(std::uint64_t)>& send) {
  const std::uint64_t base = arrivals.count();
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i >= window && !arrivals.wait_for(base + i - window + 1, kWait)) fail("answers stopped coming");
    send(i);
  }
  if (!arrivals.wait_for(base + count, kWait)) fail("not every message was answered");
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  return static_cast<double>(count) / elapsed.count();
}

void timed_round_trips(const Arrivals& arrivals, std::uint64_t count, const std::function<void(std::uint64_t)>& send,
                       std::vector<double>& out) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t expected = arrivals.count() + 1;
    const auto start = Clock::now();
    send(i);
    if (!arrivals.wait_for(expected, kWait)) fail("a round trip did not come back");
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

// Sends a few messages one at a time and checks every answer: the same
// payload back, in order, with rising sequences.
void check_echo(Arrivals& arrivals, const std::function<void(const ClientEvent&)>& send, std::string_view side) {
  arrivals.keep(true);
  std::vector<ClientEvent> sent;
  for (std::uint64_t i = 0; i < 3; ++i) {
    sent.push_back(remote_event(900'000 + i, side));
    const std::uint64_t expected = arrivals.count() + 1;
    send(sent.back());
    if (!arrivals.wait_for(expected, kWait)) fail(fmt::format("{}: no answer to a check message", side));
  }
  const auto kept = arrivals.kept();
  arrivals.keep(false);
  if (kept.size() != sent.size()) fail(fmt::format("{}: {} answers to {} check messages", side, kept.size(), sent.size()));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!google::protobuf::util::MessageDifferencer::Equals(kept[i].remote(), sent[i].remote())) {
      fail(fmt::format("{}: answer {} does not carry its command", side, i));
    }
    if (i > 0 && kept[i].sequence() <= kept[i - 1].sequence()) fail(fmt::format("{}: sequences do not rise", side));
  }
}

// ---- the bare client, driven as the page would drive it ----

// One page message as its own task: parsed by protobuf and written. A message
// that does not parse is not sent, and the run fails waiting for its answer.
core::Task<void> bare_invoke(BareClient& client, fw::Bytes bytes) {
  ClientEvent event;
  if (event.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) client.send(std::move(event));
  co_return;
}

// ---- ours: the session, driven as the page drives it ----

class OurSession {
 public:
  OurSession(core::Runtime& runtime, Arrivals& arrivals) : runtime_(runtime), arrivals_(arrivals) {}
  ~OurSession() { close(); }
  OurSession(const OurSession&) = delete;
  OurSession& operator=(const OurSession&) = delete;

  void open(const std::string& address) {
    // The page's channel: what the session forwards arrives here.
    realtime::set_realtime_event_channel(
        fw::Channel(1, "main", [this](std::uint64_t, fw::ChannelMessage message) -> fw::Result<> {
          arrivals_.arrive([&] {
            const auto* bytes = std::get_if<fw::Bytes>(&message);
            if (bytes == nullptr) return ServerEvent();
            auto decoded = realtime::decode_server_event(*bytes);
            return decoded ? *decoded : ServerEvent();
          });
          return {};
        }));
    realtime::SessionEnvironment environment;
    environment.executor = runtime_.executor();
    environment.emit = [this](std::string_view) { events_.fetch_add(1); };
    environment.endpoint = "http://" + address;
    environment.connect_timeout = 5s;
    environment.clock = realtime::steady_session_clock();
    realtime::start_realtime(std::move(environment), "bench-token");
    started_ = true;
    const auto deadline = Clock::now() + kWait;
    while (!realtime::current_realtime_outbox()) {
      if (Clock::now() > deadline) fail("ours: the session's stream did not open");
      std::this_thread::sleep_for(1ms);
    }
  }

  // One `realtime_send` invoke, as its own task.
  void send(fw::Bytes bytes) {
    auto sending = realtime::realtime_send(std::move(bytes));
    asio::co_spawn(runtime_.executor(), std::move(sending), [this](std::exception_ptr error, fw::Result<> sent) {
      if (error || !sent) failures_.fetch_add(1);
    });
  }

  // Failed sends and session events (a closed stream) so far.
  std::uint64_t failures() const { return failures_.load(); }
  std::uint64_t events() const { return events_.load(); }

  void close() {
    if (!started_) return;
    started_ = false;
    realtime::stop_realtime();
    // The stored page channel refers to this object: replace it.
    realtime::set_realtime_event_channel(fw::Channel());
    const auto deadline = Clock::now() + kWait;
    while (realtime::realtime_tasks_alive() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }

 private:
  core::Runtime& runtime_;
  Arrivals& arrivals_;
  bool started_ = false;
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint64_t> events_{0};
};

// ---- ours: what the session's pings go through ----

class OurStream {
 public:
  explicit OurStream(core::Runtime& runtime) : runtime_(runtime) {}
  ~OurStream() { close(); }
  OurStream(const OurStream&) = delete;
  OurStream& operator=(const OurStream&) = delete;

  void open(const std::string& address) {
    auto opened = runtime_.block_on(open_task("http://" + address));
    if (!opened) fail("ours (stream): " + opened.error());
  }

  double throughput(std::uint64_t count, std::size_t window) {
    auto measured = runtime_.block_on(exchange_task(count, window, nullptr));
    if (!measured) fail("ours (stream): " + measured.error());
    return *measured;
  }

  void round_trips(std::uint64_t count, std::vector<double>& out) {
    auto measured = runtime_.block_on(exchange_task(count, 1, &out));
    if (!measured) fail("ours (stream): " + measured.error());
  }

  void close() {
    if (!call_) return;
    call_->cancel();
    runtime_.block_on(drain_task());
    call_.reset();
  }

 private:
  core::Task<std::expected<void, std::string>> open_task(std::string url) {
    auto channel = realtime::create_realtime_channel(url, realtime::ChannelSettings{});
    if (!channel) co_return std::unexpected(channel.error());
    auto connecting = realtime::connect_channel(*channel, 5s);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(connected.error());
    outbox_ = std::make_shared<realtime::Outbox>();
    events_ = std::make_shared<realtime::StreamEvents>();
    const realtime::StreamCall::Metadata metadata{
        {"authorization", "Bearer bench-token"}, {"x-client-type", "desktop"}, {"x-app-version", "2.3.7.3"}};
    call_ = realtime::StreamCall::start(std::move(*channel), metadata, outbox_, events_);
    auto answering = events_->next();
    const realtime::StreamEvent answer = co_await std::move(answering);
    if (answer.kind != realtime::StreamEvent::Kind::opened) co_return std::unexpected(std::string("the call did not open"));
    co_return std::expected<void, std::string>{};
  }

  // As the session does it: pings into the outbox, each answer taken from the
  // event queue, decoded, and the next read asked for. With `samples`, one
  // at a time and each round trip kept; the result is messages per second.
  // Every pong must acknowledge the ping it answers.
  core::Task<std::expected<double, std::string>> exchange_task(std::uint64_t count, std::size_t window,
                                                               std::vector<double>* samples) {
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
    Clock::time_point sent_at;
    const auto start = Clock::now();
    while (answered < count) {
      while (sent < count && sent - answered < window) {
        sent_at = Clock::now();
        auto sending = outbox_->send(ping_event(sent));
        const bool queued = co_await std::move(sending);
        if (!queued) co_return std::unexpected(std::string("the outbox closed"));
        ++sent;
      }
      auto waiting = events_->next();
      const realtime::StreamEvent event = co_await std::move(waiting);
      if (event.kind != realtime::StreamEvent::Kind::message) {
        co_return std::unexpected(std::string("the call ended"));
      }
      auto decoded = realtime::decode_server_event(event.bytes);
      if (!decoded) co_return std::unexpected(decoded.error());
      if (decoded->event_case() != ServerEvent::kPong || decoded->pong().acknowledged_sequence() != answered) {
        co_return std::unexpected(fmt::format("answer {} is not the pong of its ping", answered));
      }
      if (samples != nullptr) samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent_at).count());
      ++answered;
      call_->read_next();
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    co_return static_cast<double>(count) / elapsed.count();
  }

  core::Task<void> drain_task() {
    for (;;) {
      auto waiting = events_->next();
      const realtime::StreamEvent event = co_await std::move(waiting);
      if (event.kind == realtime::StreamEvent::Kind::finished) co_return;
      if (event.kind == realtime::StreamEvent::Kind::message) call_->read_next();
    }
  }

  core::Runtime& runtime_;
  std::shared_ptr<realtime::Outbox> outbox_;
  std::shared_ptr<realtime::StreamEvents> events_;
  std::shared_ptr<realtime::StreamCall> call_;
};

// ---- the run ----

std::uint64_t parse_count(std::string_view name, const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || value == 0) fail(fmt::format("{} takes a positive whole number", name));
  return value;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--help") {
      std::puts(
          "melvra_realtime_bench [--messages N] [--round-trips N] [--rounds N] [--window N] [--workers N] [--warmup N]\n"
          "                     [--side ours|bare|both]");
      std::exit(0);
    }
    if (i + 1 >= argc) fail(fmt::format("{} needs a value", name));
    if (name == "--side") {
      const std::string_view side = argv[++i];
      if (side != "ours" && side != "bare" && side != "both") fail("--side takes ours, bare or both");
      options.ours = side != "bare";
      options.bare = side != "ours";
      continue;
    }
    const std::uint64_t value = parse_count(name, argv[++i]);
    if (name == "--messages") options.messages = value;
    else if (name == "--round-trips") options.round_trips = value;
    else if (name == "--rounds") options.rounds = static_cast<int>(std::min<std::uint64_t>(value, 1000));
    else if (name == "--window") options.window = value;
    else if (name == "--workers") options.workers = value;
    else if (name == "--warmup") options.warmup = value;
    else fail(fmt::format("unknown option {}", name));
  }
  return options;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// 1234567 -> "1,234,567"
std::string grouped(double value) {
  const auto digits = fmt::format("{:.0f}", value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// The first three fields of /proc/loadavg: other work on the machine shows
// in every figure.
std::string load_average() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return "?";
  double one = 0, five = 0, fifteen = 0;
  const bool read = std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen) == 3;
  std::fclose(file);
  return read ? fmt::format("{:.2f} {:.2f} {:.2f}", one, five, fifteen) : "?";
}

// What one side does in a round; every step fails the run on a wrong answer.
struct Side {
  std::function<double(std::uint64_t count)> echo_throughput;
  std::function<void(std::uint64_t count, std::vector<double>&)> echo_round_trips;
  std::function<double(std::uint64_t count)> ping_throughput;
  std::function<void(std::uint64_t count, std::vector<double>&)> ping_round_trips;
  Figures echo;
  Figures ping;
};

void run_round(Side& side, const Options& options) {
  side.echo.per_second.push_back(side.echo_throughput(options.messages));
  side.echo_round_trips(options.round_trips, side.echo.round_trip_us);
  side.ping.per_second.push_back(side.ping_throughput(options.messages));
  side.ping_round_trips(options.round_trips, side.ping.round_trip_us);
}

std::string rate_cell(const Figures& figures) {
  return figures.per_second.empty() ? "-" : grouped(median(figures.per_second));
}
std::string time_cell(const Figures& figures, double fraction) {
  return figures.round_trip_us.empty() ? "-" : fmt::format("{:.1f} us", percentile(figures.round_trip_us, fraction));
}
std::string range_cell(const Figures& figures) {
  if (figures.per_second.empty()) return "-";
  const auto [low, high] = std::minmax_element(figures.per_second.begin(), figures.per_second.end());
  return fmt::format("{}-{}", grouped(*low), grouped(*high));
}

// Three lines of the table; the ratio of the two rates when both ran.
std::optional<double> print_exchange(std::string_view label, const Figures& ours, const Figures& bare) {
  const bool both = !ours.per_second.empty() && !bare.per_second.empty();
  const auto ratio = [&](double our, double their) { return both ? fmt::format("{:.2f}x", our / their) : "-"; };
  const double our_rate = ours.per_second.empty() ? 0 : median(ours.per_second);
  const double bare_rate = bare.per_second.empty() ? 1 : median(bare.per_second);
  fmt::print("{:<27} {:>7} {:>13} {:>13} {:>9}\n", label, "msg/s", rate_cell(ours), rate_cell(bare),
             both ? fmt::format("{:.0f}%", 100 * our_rate / bare_rate) : "-");
  for (const double fraction : {0.5, 0.99}) {
    const auto pick = [&](const Figures& figures) {
      return figures.round_trip_us.empty() ? 1.0 : percentile(figures.round_trip_us, fraction);
    };
    fmt::print("{:<27} {:>7} {:>13} {:>13} {:>9}\n", "", fraction == 0.5 ? "rtt p50" : "rtt p99",
               time_cell(ours, fraction), time_cell(bare, fraction), ratio(pick(ours), pick(bare)));
  }
  fmt::print("{:<27} {:>7} {:>13} {:>13}\n", "", "range", range_cell(ours), range_cell(bare));
  if (!both) return std::nullopt;
  return our_rate / bare_rate;
}

int run(const Options& options) {
  EchoServer server;
  auto created = core::Runtime::create({.workers = options.workers});
  if (!created) fail("no runtime: " + created.error());
  auto& runtime = **created;

  Arrivals our_arrivals;
  Arrivals bare_arrivals;
  auto session = std::make_unique<OurSession>(runtime, our_arrivals);
  auto stream = std::make_unique<OurStream>(runtime);
  auto bare = std::make_unique<BareClient>(server.address(), bare_arrivals);
  std::vector<Side*> sides;

  // The page encodes its messages; the bare client hands its stub message
  // objects. Either is made before the clock starts.
  const auto our_sends = [&](std::uint64_t count) {
    auto messages = std::make_shared<std::vector<fw::Bytes>>();
    messages->reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) messages->push_back(realtime::encode(remote_event(i, "ours")));
    return std::function<void(std::uint64_t)>([&session, messages](std::uint64_t i) {
      session->send(std::move((*messages)[i]));
    });
  };
  const auto bare_sends = [&](std::uint64_t count) {
    auto messages = std::make_shared<std::vector<fw::Bytes>>();
    messages->reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) messages->push_back(realtime::encode(remote_event(i, "bare")));
    return std::function<void(std::uint64_t)>([&bare, &runtime, messages](std::uint64_t i) {
      asio::co_spawn(runtime.executor(), bare_invoke(*bare, std::move((*messages)[i])), asio::detached);
    });
  };
  const std::function<void(std::uint64_t)> bare_pings = [&bare](std::uint64_t i) { bare->send(ping_event(i)); };

  Side ours{
      .echo_throughput =
          [&](std::uint64_t count) { return timed_throughput(our_arrivals, count, options.window, our_sends(count)); },
      .echo_round_trips = [&](std::uint64_t count,
                              std::vector<double>& out) { timed_round_trips(our_arrivals, count, our_sends(count), out); },
      .ping_throughput = [&](std::uint64_t count) { return stream->throughput(count, options.window); },
      .ping_round_trips = [&](std::uint64_t count, std::vector<double>& out) { stream->round_trips(count, out); },
  };
  Side theirs{
      .echo_throughput =
          [&](std::uint64_t count) { return timed_throughput(bare_arrivals, count, options.window, bare_sends(count)); },
      .echo_round_trips = [&](std::uint64_t count,
                              std::vector<double>& out) { timed_round_trips(bare_arrivals, count, bare_sends(count), out); },
      .ping_throughput = [&](std::uint64_t count) { return timed_throughput(bare_arrivals, count, options.window, bare_pings); },
      .ping_round_trips =
          [&](std::uint64_t count, std::vector<double>& out) { timed_round_trips(bare_arrivals, count, bare_pings, out); },
  };

  // Each side answers correctly before anything is timed.
  if (options.ours) {
    session->open(server.address());
    stream->open(server.address());
    check_echo(our_arrivals, [&](const ClientEvent& event) { session->send(realtime::encode(event)); }, "ours");
    sides.push_back(&ours);
  }
  if (options.bare) {
    if (!bare->open(kWait)) fail("bare: the call did not open");
    check_echo(bare_arrivals, [&](const ClientEvent& event) { bare->send(event); }, "bare");
    bare_arrivals.keep(true);
    const std::uint64_t expected = bare_arrivals.count() + 1;
    bare->send(ping_event(41));
    if (!bare_arrivals.wait_for(expected, kWait)) fail("bare: no pong");
    const auto pongs = bare_arrivals.kept();
    bare_arrivals.keep(false);
    if (pongs.size() != 1 || pongs[0].pong().acknowledged_sequence() != 41) fail("bare: the pong does not acknowledge");
    sides.push_back(&theirs);
  }

  // Warm-up: connections, thread pools and allocators settle.
  for (Side* side : sides) {
    side->echo_throughput(options.warmup);
    side->ping_throughput(options.warmup);
  }
  // Rounds alternate which side goes first.
  for (int round = 0; round < options.rounds; ++round) {
    if (round % 2 == 1) std::reverse(sides.begin(), sides.end());
    for (Side* side : sides) run_round(*side, options);
    if (round % 2 == 1) std::reverse(sides.begin(), sides.end());
  }

  // Nothing failed on the way, nothing arrived twice, and the session's
  // stream stayed open throughout (a closed one emits an event).
  std::this_thread::sleep_for(50ms);
  const std::uint64_t echoes = 3 + options.warmup + static_cast<std::uint64_t>(options.rounds) *
                                                        (options.messages + options.round_trips);
  if (options.ours) {
    if (session->failures() != 0) fail(fmt::format("ours: {} realtime_send calls failed", session->failures()));
    if (session->events() != 0) fail("ours: the session's stream closed during the run");
    if (our_arrivals.count() != echoes) {
      fail(fmt::format("ours: {} messages reached the page, {} were sent", our_arrivals.count(), echoes));
    }
    stream->close();
    session->close();
  }
  if (options.bare) {
    // The same again for the pings, and the one checked ping.
    if (bare_arrivals.count() != 2 * echoes - 2) {
      fail(fmt::format("bare: {} answers, {} messages were sent", bare_arrivals.count(), 2 * echoes - 2));
    }
    if (!bare->close(kWait)) fail("bare: the call did not end cleanly");
  }

  fmt::print("realtime session beside a bare grpc++ client, one echo server on 127.0.0.1 (plaintext)\n");
  fmt::print("{} rounds of {} messages (window {}) and {} round trips; runtime of {} workers; load {}\n",
             options.rounds, options.messages, options.window, options.round_trips, options.workers, load_average());
  fmt::print("{:<27} {:>7} {:>13} {:>13} {:>9}\n", "exchange", "", "ours", "bare", "ours/bare");
  const auto send_ratio = print_exchange("realtime_send -> channel", ours.echo, theirs.echo);
  const auto ping_ratio = print_exchange("ping -> pong (stream call)", ours.ping, theirs.ping);
  if (!send_ratio || !ping_ratio) return 0;
  fmt::print("ours reaches {:.0f}% (realtime_send) and {:.0f}% (ping) of the bare client's messages per second "
             "(aim: at least {:.0f}%)\n",
             100 * *send_ratio, 100 * *ping_ratio, 100 * kAim);
  if (*send_ratio < kAim || *ping_ratio < kAim) {
    fmt::print("aim missed\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace melvra::bench

int main(int argc, char** argv) {
  melvra::log::init_from_env();
  try {
    return melvra::bench::run(melvra::bench::parse_options(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "realtime bench: %s\n", error.what());
    return 2;
  }
}
