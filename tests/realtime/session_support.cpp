/*
 * Lets session tests control time by hand and watch what a session sends to the page and to the
 * log. A sleeping task registers itself with the clock, and moving the clock posts a wake-up to
 * that task's own executor. Recorders store what arrives under a mutex and signal a condition
 * variable, so a test thread can block until enough has come in. The waits for such signals use
 * real time and a timeout, while the session's sleeps follow only the manual clock. The message
 * helpers build the events a test server sends and decode the frames it receives.
 */
#include "realtime/session_support.h"

#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "api/realtime/codec.h"
#include "core/log.h"

namespace melvra::realtime::testing {

namespace asio = boost::asio;

// ---- ManualClock ----

struct ManualClock::Sleeper {
  // The timer is set to the end of time and so never runs out by itself; cancelling it is what
  // ends the wait, both for a wake-up and for an abort. `fired` tells the two apart.
  Sleeper(asio::any_io_executor on, TimePoint at, WaitKind of) : executor(on), timer(on), deadline(at), kind(of) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::any_io_executor executor;
  asio::steady_timer timer;
  TimePoint deadline;
  WaitKind kind;
  bool fired = false;  // read and written on the sleeper's executor only
};

ManualClock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

// Puts the caller on the list of sleepers and suspends it until `advance` reaches the deadline.
// The deadline check and the registration happen under one lock, so the clock cannot move between
// them and leave a sleeper behind that is already due.
core::Task<void> ManualClock::sleep_until(TimePoint deadline, WaitKind kind) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto sleeper = std::make_shared<Sleeper>(executor, deadline, kind);
  {
    std::lock_guard lock(mutex_);
    // Noted before the check for a past deadline, so `backoffs` also lists waits that end at once.
    if (kind == WaitKind::backoff) {
      backoffs_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
    }
    if (deadline <= now_) co_return;
    sleepers_.push_back(sleeper);
    changed_.notify_all();
  }
  try {
    co_await sleeper->timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // A cancelled timer throws in either case. With `fired` set the deadline was reached and the
    // sleep returns normally; otherwise the task is being aborted, so its entry is removed, or
    // `pending` would go on reporting it, and the exception travels on.
    if (!sleeper->fired) {
      std::lock_guard lock(mutex_);
      std::erase(sleepers_, sleeper);
      throw;
    }
  }
}

void ManualClock::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  for (auto it = sleepers_.begin(); it != sleepers_.end();) {
    // A deadline equal to the new time is due: after 24999 ms a sleep of 25000 ms stays, and 1 ms
    // more wakes it.
    if ((*it)->deadline > now_) {
      ++it;
      continue;
    }
    // Posted because the timer and `fired` belong to the sleeper's executor, not to the thread
    // that moves the clock. The lambda's own pointer keeps the sleeper alive after it is erased
    // from the list.
    asio::post((*it)->executor, [sleeper = *it] {
      sleeper->fired = true;
      sleeper->timer.cancel();
    });
    it = sleepers_.erase(it);
  }
}

std::optional<std::chrono::milliseconds> ManualClock::pending(WaitKind kind, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::chrono::milliseconds> earliest;
  // The predicate runs before any waiting, so a timeout of zero is a single look at the list. If
  // no sleep of this kind turns up in time, `earliest` is still empty and the caller gets nullopt.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& sleeper : sleepers_) {
      if (sleeper->kind != kind) continue;
      const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(sleeper->deadline - now_);
      if (!earliest || ahead < *earliest) earliest = ahead;
    }
    return earliest.has_value();
  });
  return earliest;
}

std::vector<std::chrono::milliseconds> ManualClock::backoffs() const {
  std::lock_guard lock(mutex_);
  return backoffs_;
}

// ---- PageRecorder ----

fw::Channel PageRecorder::channel(std::uint64_t id) {
  // The function holds a pointer to the recorder, which therefore has to outlive any session using
  // the channel. A message that is not raw bytes is acknowledged but not stored.
  return fw::Channel(id, "main", [this](std::uint64_t channel, fw::ChannelMessage message) -> fw::Result<> {
    std::lock_guard lock(mutex_);
    if (auto* bytes = std::get_if<fw::Bytes>(&message)) messages_.emplace_back(channel, std::move(*bytes));
    changed_.notify_all();
    return {};
  });
}

std::function<void(std::string_view)> PageRecorder::emitter() {
  return [this](std::string_view event) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event);
    changed_.notify_all();
  };
}

std::vector<fw::Bytes> PageRecorder::messages(std::uint64_t channel) const {
  std::lock_guard lock(mutex_);
  std::vector<fw::Bytes> out;
  for (const auto& [id, bytes] : messages_) {
    if (id == channel) out.push_back(bytes);
  }
  return out;
}

std::vector<std::string> PageRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool PageRecorder::wait_events(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

bool PageRecorder::wait_messages(std::uint64_t channel, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& message : messages_) seen += message.first == channel ? 1 : 0;
    return seen >= count;
  });
}

// ---- LogCapture ----

namespace {

std::string leveled(const test::LogLine& line) { return std::string(log::level_name(line.level)) + " " + line.text; }

std::size_t count_in(const std::vector<test::LogLine>& lines, const std::string& wanted) {
  // The target is compared here too, because `count` passes the captured lines without filtering
  // them by target.
  return static_cast<std::size_t>(std::ranges::count_if(
      lines, [&](const test::LogLine& line) { return line.target == kLogTarget && leveled(line) == wanted; }));
}

}  // namespace

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const auto& line : capture_.lines(kLogTarget)) out.push_back(leveled(line));
  return out;
}

bool LogCapture::wait_for(const std::string& line, std::chrono::milliseconds timeout) const {
  return capture_.wait_until([&](const std::vector<test::LogLine>& lines) { return count_in(lines, line) > 0; },
                             timeout);
}

std::size_t LogCapture::count(const std::string& line) const { return count_in(capture_.lines(), line); }

// ---- messages ----

test::Frame bytes_of(const google::protobuf::Message& message) { return encode(message); }

ServerEvent ready_event(std::uint64_t sequence, const std::string& session_id) {
  ServerEvent event;
  event.set_sequence(sequence);
  event.mutable_ready()->set_session_id(session_id);
  return event;
}

ServerEvent pong_event(std::uint64_t sequence) {
  ServerEvent event;
  event.set_sequence(sequence);
  event.mutable_pong()->set_acknowledged_sequence(sequence);
  return event;
}

ClientEvent decode_client(const test::Frame& frame) {
  auto event = decode_client_event(frame);
  // A frame that cannot be decoded becomes an empty event, so a test that then asks for a ping or
  // a room id fails on its own check.
  return event ? *event : ClientEvent();
}

}  // namespace melvra::realtime::testing
