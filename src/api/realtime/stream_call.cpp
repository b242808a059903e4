#include "api/realtime/stream_call.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/slice.h>

#include "api/realtime/codec.h"
#include "api/realtime/grpc_channel.h"

namespace melvra::realtime {

namespace asio = boost::asio;

// ---- StreamEvents ----

void StreamEvents::push(StreamEvent event) {
  std::unique_lock lock(mutex_);
  if (waiter_) {
    auto waiter = std::exchange(waiter_, {});
    lock.unlock();
    waiter.complete({}, std::move(event));
    return;
  }
  queue_.push_back(std::move(event));
}

void StreamEvents::push_tick() {
  {
    std::lock_guard lock(mutex_);
    if (tick_waiting_) return;
    if (!waiter_) tick_waiting_ = true;
  }
  push(StreamEvent{.kind = StreamEvent::Kind::tick});
}

core::Task<StreamEvent> StreamEvents::next() {
  // An event that is already there is taken without suspending, as the
  // outbox admits a sender that finds room.
  if (auto queued = try_take()) co_return std::move(*queued);
  auto initiation = [self = shared_from_this()](auto handler) {
    self->start_next(detail::Waiter<StreamEvent>(std::move(handler)));
  };
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::ErrorCode, StreamEvent)>(
      std::move(initiation), asio::use_awaitable);
  StreamEvent event = co_await std::move(operation);
  co_return event;
}

std::optional<StreamEvent> StreamEvents::try_take() {
  std::lock_guard lock(mutex_);
  return pop_locked();
}

std::optional<StreamEvent> StreamEvents::pop_locked() {
  if (queue_.empty()) return std::nullopt;
  StreamEvent event = std::move(queue_.front());
  queue_.pop_front();
  if (event.kind == StreamEvent::Kind::tick) tick_waiting_ = false;
  return event;
}

void StreamEvents::start_next(detail::Waiter<StreamEvent> waiter) {
  std::unique_lock lock(mutex_);
  if (auto event = pop_locked()) {
    lock.unlock();
    waiter.complete({}, std::move(*event));
    return;
  }
  const std::uint64_t id = ++waiter_id_;
  auto slot = waiter.slot();
  waiter_ = std::move(waiter);
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel_waiter(id);
    });
  }
}

void StreamEvents::handle_messages_while_waiting(MessageHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

bool StreamEvents::try_handle(std::span<const std::uint8_t> bytes) {
  const MessageHandler* handler = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!handler_ || !waiter_ || !queue_.empty()) return false;
    handler = &handler_;
  }
  // Reads come one at a time, so no later message can overtake this one; an
  // event pushed meanwhile (a tick, the end) wakes the task as usual.
  return (*handler)(bytes);
}

void StreamEvents::cancel_waiter(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  if (!waiter_ || waiter_id_ != id) return;
  auto waiter = std::exchange(waiter_, {});
  lock.unlock();
  waiter.complete(asio::error::operation_aborted, StreamEvent{});
}

// ---- buffers ----

std::vector<std::uint8_t> buffer_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::vector<std::uint8_t> out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& slice : slices) out.insert(out.end(), slice.begin(), slice.end());
  return out;
}

grpc::ByteBuffer byte_buffer(const std::vector<std::uint8_t>& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

// ---- StreamCall ----

StreamCall::StreamCall(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<Outbox> outbox,
                       std::shared_ptr<StreamEvents> events)
    : channel_(std::move(channel)), outbox_(std::move(outbox)), events_(std::move(events)) {}

std::shared_ptr<StreamCall> StreamCall::start(std::shared_ptr<grpc::Channel> channel, const Metadata& metadata,
                                              std::shared_ptr<Outbox> outbox, std::shared_ptr<StreamEvents> events) {
  std::shared_ptr<StreamCall> call(new StreamCall(channel, std::move(outbox), std::move(events)));
  for (const auto& [key, value] : metadata) call->context_.AddMetadata(key, value);
  call->self_ = call;
  grpc::GenericStub stub(std::move(channel));
  stub.PrepareBidiStreamingCall(&call->context_, kSessionMethod, grpc::StubOptions(), call.get());
  // Reads and writes are started from outside gRPC's reactions (the session
  // asks for each read, senders feed the writer), so each side holds the
  // call open until it has ended.
  call->AddMultipleHolds(2);
  call->StartCall();
  call->take_next_write();
  return call;
}

void StreamCall::OnReadInitialMetadataDone(bool ok) {
  if (!ok) {  // refused before it opened; OnDone brings the status
    end_reads();
    return;
  }
  events_->push(StreamEvent{.kind = StreamEvent::Kind::opened});
  {
    std::lock_guard lock(mutex_);
    if (reads_ != Reads::before_headers) return;
    reads_ = Reads::reading;
  }
  StartRead(&read_buffer_);
}

void StreamCall::read_next() {
  {
    std::lock_guard lock(mutex_);
    if (unhandled_ > 0) --unhandled_;
    if (reads_ != Reads::idle || unhandled_ >= kReadAhead) return;
    reads_ = Reads::reading;
  }
  StartRead(&read_buffer_);
}

void StreamCall::OnReadDone(bool ok) {
  if (!ok) {
    end_reads();
    return;
  }
  std::vector<std::uint8_t> bytes = buffer_bytes(read_buffer_);
  read_buffer_.Clear();
  // A message handled right here costs the session no wake-up at all.
  const bool handled = events_->try_handle(bytes);
  // The next read starts here, on gRPC's thread, while the session has fewer
  // than kReadAhead messages in hand: waiting for the session to ask would
  // cost two thread hand-offs per message.
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    if (!handled) ++unhandled_;
    if (reads_ == Reads::reading) {
      again = unhandled_ < kReadAhead;
      if (!again) reads_ = Reads::idle;
    }
  }
  if (!handled) events_->push(StreamEvent{.kind = StreamEvent::Kind::message, .bytes = std::move(bytes)});
  if (again) StartRead(&read_buffer_);
}

void StreamCall::end_reads() {
  {
    std::lock_guard lock(mutex_);
    if (reads_ == Reads::ended) return;
    reads_ = Reads::ended;
  }
  // Nothing more will be written on a call whose response side is over.
  outbox_->close();
  RemoveHold();
}

void StreamCall::take_next_write() {
  outbox_->receive([self = self_](std::optional<ClientEvent> next) {
    if (self) self->write(std::move(next));
  });
}

void StreamCall::write(std::optional<ClientEvent> next) {
  if (!next) {
    end_writes();
    return;
  }
  write_buffer_ = byte_buffer(encode(*next));
  StartWrite(&write_buffer_);
}

void StreamCall::OnWriteDone(bool ok) {
  if (ok) {
    take_next_write();
    return;
  }
  outbox_->close();
  end_writes();
}

void StreamCall::end_writes() {
  {
    std::lock_guard lock(mutex_);
    if (writes_ended_) return;
    writes_ended_ = true;
  }
  RemoveHold();
}

void StreamCall::cancel() {
  context_.TryCancel();
  outbox_->close();  // ends the writer, which releases its hold
  bool release_reads = false;
  {
    std::lock_guard lock(mutex_);
    if (reads_ == Reads::idle) {
      reads_ = Reads::ended;
      release_reads = true;
    }
  }
  if (release_reads) RemoveHold();
}

void StreamCall::OnDone(const grpc::Status& status) {
  events_->push(StreamEvent{.kind = StreamEvent::Kind::finished, .status = status});
  outbox_->close();
  // gRPC no longer calls in. This runs on one of its callback threads, where
  // the call must not end: its context holds the channel.
  release_off_grpc_threads(std::move(self_));
}

}  // namespace melvra::realtime
