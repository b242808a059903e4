// Shared pieces of the realtime session's tests: a clock moved by hand, a
// page channel and an event sink that keep what they get, the log lines of
// the realtime target, and message builders.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/realtime/session.h"
#include "framework/api/invoke.h"
#include "realtime.pb.h"
#include "support/eventually.h"
#include "support/grpc_server.h"
#include "support/log_capture.h"

namespace melvra::realtime::testing {

using namespace std::chrono_literals;

using test::eventually;

// The session's time, moved by `advance`. A sleep completes once the clock
// has reached its deadline; an aborted task leaves its sleep as with a timer.
class ManualClock final : public SessionClock {
 public:
  TimePoint now() const override;
  core::Task<void> sleep_until(TimePoint deadline, WaitKind kind) override;

  void advance(std::chrono::milliseconds by);
  // How far ahead the earliest pending sleep of `kind` is, once one is pending
  // (real-time wait up to `timeout`).
  std::optional<std::chrono::milliseconds> pending(WaitKind kind, std::chrono::milliseconds timeout = 10s);
  // Every back-off wait asked for so far, in order.
  std::vector<std::chrono::milliseconds> backoffs() const;

 private:
  struct Sleeper;
  void wake_due();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_ = TimePoint(std::chrono::hours(1000));
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
  std::vector<std::chrono::milliseconds> backoffs_;
};

// Keeps what reaches a page channel and which events were emitted.
class PageRecorder {
 public:
  fw::Channel channel(std::uint64_t id);
  std::function<void(std::string_view)> emitter();

  std::vector<fw::Bytes> messages(std::uint64_t channel) const;
  std::vector<std::string> events() const;
  bool wait_events(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  bool wait_messages(std::uint64_t channel, std::size_t count, std::chrono::milliseconds timeout = 10s) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::uint64_t, fw::Bytes>> messages_;
  std::vector<std::string> events_;
};

// "LEVEL message" of every line of the realtime target, from now on; the
// log is process-wide, so only one capture at a time.
class LogCapture {
 public:
  std::vector<std::string> lines() const;
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = 10s) const;
  std::size_t count(const std::string& line) const;

 private:
  test::LogCapture capture_{"debug"};
};

test::Frame bytes_of(const google::protobuf::Message& message);
ServerEvent ready_event(std::uint64_t sequence, const std::string& session_id);
ServerEvent pong_event(std::uint64_t sequence);
ClientEvent decode_client(const test::Frame& frame);

}  // namespace melvra::realtime::testing
