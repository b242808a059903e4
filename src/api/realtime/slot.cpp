#include "api/realtime/slot.h"

#include <atomic>
#include <exception>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "core/cells.h"
#include "core/crash.h"
#include "core/log.h"

namespace melvra::realtime {

namespace asio = boost::asio;

namespace {

// A spawned session task: abortable from any thread, and it can tell whether
// it has ended.
class SessionTask {
 public:
  static SessionTask spawn(SessionEnvironment environment, std::uint64_t generation) {
    auto strand = asio::make_strand(environment.executor);
    auto state = std::make_shared<State>(strand);
    auto on_end = [state](std::exception_ptr error) {
      state->finished.store(true);
      if (error && !is_abort(error)) crash::report_escaped(error);
    };
    // Posted rather than spawned here: co_spawn may run the task's first
    // steps inline, and the caller holds the slot's mutex.
    auto launch = [strand, state, on_end = std::move(on_end), environment = std::move(environment),
                   generation]() mutable {
      asio::co_spawn(strand, realtime_session(std::move(environment), generation),
                     asio::bind_cancellation_slot(state->signal.slot(), std::move(on_end)));
    };
    asio::post(strand, std::move(launch));
    return SessionTask(std::move(state));
  }

  // The task stops at its next wait (or at once, when it waits now).
  void abort() const {
    asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
  }
  bool finished() const { return state_->finished.load(); }

 private:
  struct State {
    explicit State(asio::strand<asio::any_io_executor> on) : strand(std::move(on)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // emitted on the strand only
    std::atomic<bool> finished{false};
  };

  explicit SessionTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static bool is_abort(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  std::shared_ptr<State> state_;
};

struct Record {
  std::string token;
  SessionTask task;
  std::uint64_t generation = 0;
  OutboxSender outbox;
};

core::MutexCell<std::optional<Record>>& slot() {
  static core::MutexCell<std::optional<Record>> cell;
  return cell;
}

core::MutexCell<std::optional<fw::Channel>>& event_channel() {
  static core::MutexCell<std::optional<fw::Channel>> cell;
  return cell;
}

// The generation whose task may forward to the page channel: set when a
// record is stored, 0 once the slot was emptied. Written under the slot's
// mutex and read under the channel's, so the two are never held together.
std::atomic<std::uint64_t> g_forwarding_generation{0};
std::atomic<std::uint64_t> g_last_generation{0};

}  // namespace

void set_realtime_event_channel(fw::Channel channel) {
  auto previous = event_channel().swap(std::move(channel));
  // `previous` is released here, outside the lock.
}

void start_realtime(const fw::AppHandle& app, std::string token) {
  start_realtime(session_environment(app), std::move(token));
}

void start_realtime(SessionEnvironment environment, std::string token) {
  slot().with([&](std::optional<Record>& record) {
    if (record && !record->task.finished()) {
      record->token = std::move(token);
      return;
    }
    const std::uint64_t generation = ++g_last_generation;
    // The task's first step takes this mutex, so it starts only once the
    // record below is in place.
    SessionTask task = SessionTask::spawn(std::move(environment), generation);
    record.emplace(Record{std::move(token), std::move(task), generation, nullptr});
    g_forwarding_generation.store(generation);
  });
}

void stop_realtime() {
  slot().with([](std::optional<Record>& record) {
    if (!record) return;
    g_forwarding_generation.store(0);
    record->task.abort();
    MELVRA_INFO(kLogTarget, log::tag::grpc, "realtime stopped");
    record.reset();
  });
}

void set_realtime_outbox(std::uint64_t generation, OutboxSender sender) {
  slot().with([&](std::optional<Record>& record) {
    if (!record || record->generation != generation) return;  // `sender` is released
    record->outbox = std::move(sender);
  });
}

std::optional<std::string> current_realtime_token(std::uint64_t generation) {
  return slot().with([&](const std::optional<Record>& record) -> std::optional<std::string> {
    if (!record || record->generation != generation) return std::nullopt;
    return record->token;
  });
}

void forward_server_event(std::uint64_t generation, fw::Bytes bytes) {
  event_channel().with([&](const std::optional<fw::Channel>& channel) {
    if (!channel || generation == 0 || g_forwarding_generation.load() != generation) return;
    // A page channel that is gone is not the session's concern.
    (void)channel->send(std::move(bytes));
  });
}

OutboxSender current_realtime_outbox() {
  return slot().with([](const std::optional<Record>& record) -> OutboxSender {
    return record ? record->outbox : nullptr;
  });
}

SlotState realtime_slot_state() {
  return slot().with([](const std::optional<Record>& record) {
    SlotState state;
    if (!record) return state;
    state.present = true;
    state.generation = record->generation;
    state.running = !record->task.finished();
    state.has_outbox = record->outbox != nullptr;
    return state;
  });
}

}  // namespace melvra::realtime
