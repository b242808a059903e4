// The outbox of one open realtime stream: a bounded first-in-first-out queue
// of client messages with several senders (the page's `realtime_send`, the
// session's pings) and one receiver (the stream's request side).
//
//   auto outbox = std::make_shared<Outbox>();        // room for 64 messages
//   bool queued = co_await outbox->send(event);      // waits while 64 wait; false once closed
//   outbox->receive([](std::optional<ClientEvent> next) { ... });  // none once closed
//   outbox->close();                                 // drops what waits, fails waiting senders
//
// A full outbox holds its senders back instead of growing: a page that sends
// faster than the stream drains waits in `send`. Waiting senders are served
// in the order they came. Closing is final.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "api/realtime/completion.h"
#include "core/runtime.h"
#include "realtime.pb.h"

namespace melvra::realtime {

inline constexpr std::size_t kOutboxCapacity = 64;

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  using Receiver = std::function<void(std::optional<ClientEvent>)>;

  explicit Outbox(std::size_t capacity = kOutboxCapacity) : capacity_(capacity) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues `event` once there is room. False when the outbox is closed, or
  // closes while the message waits. A cancelled wait (the awaiting task was
  // aborted) throws operation_aborted and leaves nothing queued.
  core::Task<bool> send(ClientEvent event);

  // Hands the next message to `receiver`, now when one waits (on this
  // thread), else later from the thread of the sender that brings it; an
  // empty message once the outbox is closed. One receiver at a time.
  void receive(Receiver receiver);
  // The next waiting message, if any, without waiting.
  std::optional<ClientEvent> try_receive();

  void close();
  bool closed() const;
  // Messages queued (not counting senders still waiting for room).
  std::size_t size() const;
  std::size_t waiting_senders() const;

 private:
  struct WaitingSender {
    std::uint64_t id;
    ClientEvent event;
    detail::Waiter<bool> waiter;
  };

  void start_send(detail::Waiter<bool> waiter, ClientEvent event);
  // With the lock held: refuses (false) when closed, or queues the message or
  // hands it to the waiting receiver (true) when there is room; either way the
  // lock is released. Nullopt, with the lock still held and `event` untouched,
  // when the sender has to wait.
  std::optional<bool> admit_locked(std::unique_lock<std::mutex>& lock, ClientEvent& event);
  void cancel_sender(std::uint64_t id);
  // Pops the first message and moves the first waiting sender's message into
  // the freed place. Call with the lock held; the sender to complete is returned.
  std::optional<ClientEvent> pop_locked(std::optional<WaitingSender>& admitted);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<ClientEvent> queue_;
  std::deque<WaitingSender> senders_;
  Receiver receiver_;
  bool closed_ = false;
  std::uint64_t next_sender_id_ = 1;
};

}  // namespace melvra::realtime
