// One `Session` call on grpc++'s generic callback API, turned into a queue of
// events that the session task awaits.
//
// The call carries raw frames: requests are encoded by the realtime codec
// and responses are handed over as bytes, so that the session decodes them
// with the codec's strict rules and its error texts.
//
//   auto events = std::make_shared<StreamEvents>();
//   auto call = StreamCall::start(channel, metadata, outbox, events);
//   for (;;) {
//     StreamEvent event = co_await events->next();
//     // opened, then messages (call->read_next() after each), ticks, finished
//   }
//   call->cancel();   // when the session leaves early
//
// Writes: the call takes messages from the outbox one at a time and writes
// each before it takes the next. Reads: one response message at a time;
// the next is asked for only after the last was handled, so a slow session
// slows the server down instead of piling messages up. When the response side
// ends the outbox is closed, so waiting senders learn of it at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include "api/realtime/completion.h"
#include "api/realtime/outbox.h"
#include "core/runtime.h"

namespace melvra::realtime {

// The one method of the realtime service.
inline constexpr const char* kSessionMethod = "/melvra.realtime.Realtime/Session";

struct StreamEvent {
  enum class Kind : std::uint8_t {
    opened,    // the server answered the call with its headers
    message,   // one response frame, in `bytes`
    tick,      // the ping timer is due
    finished,  // the call is over, with `status`
  };
  Kind kind = Kind::opened;
  std::vector<std::uint8_t> bytes;
  grpc::Status status;
};

// Events of one stream in the order they happened, for one awaiting task.
// Ticks do not pile up: a tick that is still waiting absorbs the next one.
//
// A task that waits only to pass messages on can hand that work to the thread
// that reads them (`handle_messages_while_waiting`): a message that arrives
// while the task is parked in `next` with nothing queued is then handled at
// once, and the task is not woken for it. A message that arrives while the
// task is busy, or that the handler refuses, is queued as usual, so messages
// are still taken in the order they were read.
class StreamEvents : public std::enable_shared_from_this<StreamEvents> {
 public:
  // True when it took the message; false leaves it to the awaiting task.
  using MessageHandler = std::function<bool(std::span<const std::uint8_t>)>;

  void push(StreamEvent event);
  void push_tick();
  // The next event, waiting for it when there is none. A cancelled wait
  // throws operation_aborted and takes no event.
  core::Task<StreamEvent> next();

  // Set once, before the first message can arrive.
  void handle_messages_while_waiting(MessageHandler handler);
  // Gives the bytes of one message, read on the calling thread, to the
  // handler when the task waits with nothing queued; false when the
  // message is still to be pushed.
  bool try_handle(std::span<const std::uint8_t> bytes);

 private:
  void start_next(detail::Waiter<StreamEvent> waiter);
  std::optional<StreamEvent> try_take();
  // The first queued event, if any. Call with the lock held.
  std::optional<StreamEvent> pop_locked();
  void cancel_waiter(std::uint64_t id);

  std::mutex mutex_;
  std::deque<StreamEvent> queue_;
  bool tick_waiting_ = false;
  std::uint64_t waiter_id_ = 0;
  detail::Waiter<StreamEvent> waiter_;
  MessageHandler handler_;  // never changes once set
};

class StreamCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  using Metadata = std::vector<std::pair<std::string, std::string>>;

  // Starts the call with `metadata`, added in the order given (grpc++ sends
  // client metadata sorted by key, whatever the order of adding). The call
  // keeps itself alive until gRPC is done with it.
  static std::shared_ptr<StreamCall> start(std::shared_ptr<grpc::Channel> channel, const Metadata& metadata,
                                           std::shared_ptr<Outbox> outbox, std::shared_ptr<StreamEvents> events);

  // Tells that one message was handled; reading goes on while fewer than
  // kReadAhead are in hand.
  void read_next();
  // Ends the call from this side: the server sees a cancellation, the outbox
  // closes, and the call goes away once gRPC has finished with it.
  void cancel();

  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;
  ~StreamCall() override = default;

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  enum class Reads : std::uint8_t { before_headers, reading, idle, ended };

  StreamCall(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<Outbox> outbox,
             std::shared_ptr<StreamEvents> events);
  void take_next_write();
  void write(std::optional<ClientEvent> next);
  void end_reads();
  void end_writes();

  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<StreamEvents> events_;
  grpc::ClientContext context_;
  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;

  std::mutex mutex_;
  Reads reads_ = Reads::before_headers;
  // Messages read but not yet handed back by `read_next`; reading pauses at
  // kReadAhead, so a session that is behind holds a bounded number.
  static constexpr std::size_t kReadAhead = 64;
  std::size_t unhandled_ = 0;
  bool writes_ended_ = false;
  // Set while gRPC may still call in; released in OnDone.
  std::shared_ptr<StreamCall> self_;
};

// The bytes of a gRPC buffer, in one piece.
std::vector<std::uint8_t> buffer_bytes(const grpc::ByteBuffer& buffer);
grpc::ByteBuffer byte_buffer(const std::vector<std::uint8_t>& bytes);

}  // namespace melvra::realtime
