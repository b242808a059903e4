/*
 * Implements a bounded queue without a thread of its own: whichever side makes progress completes
 * the other. One mutex guards the state, and waiters and receivers are taken out under it but
 * called after its release, so they may call back into the outbox. Between calls, a stored
 * receiver means the queue is empty, and waiting senders mean it is full.
 */
#include "api/realtime/outbox.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace melvra::realtime {

namespace asio = boost::asio;

core::Task<bool> Outbox::send(ClientEvent event) {
  // A message that finds room is settled here and the sender goes on without
  // suspending: completing it through the executor would cost a trip through
  // the scheduler, often the wake-up of another worker, for every message.
  // (Awaiting this task already threw if the sender was cancelled.)
  {
    std::unique_lock lock(mutex_);
    if (auto admitted = admit_locked(lock, event)) co_return *admitted;
  }
  auto initiation = [self = shared_from_this()](auto handler, ClientEvent message) {
    self->start_send(detail::Waiter<bool>(std::move(handler)), std::move(message));
  };
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::ErrorCode, bool)>(
      std::move(initiation), asio::use_awaitable, std::move(event));
  const bool queued = co_await std::move(operation);
  co_return queued;
}

std::optional<bool> Outbox::admit_locked(std::unique_lock<std::mutex>& lock, ClientEvent& event) {
  if (closed_) {
    lock.unlock();
    return false;
  }
  // Later senders queue behind earlier ones even when room appears between.
  if (queue_.size() >= capacity_ || !senders_.empty()) return std::nullopt;
  // The queue is empty when a receiver is stored, so handing the message over directly keeps the
  // order. The receiver is removed before it is called, which lets it register again from inside
  // the call.
  if (receiver_) {
    Receiver receiver = std::exchange(receiver_, nullptr);
    lock.unlock();
    receiver(std::move(event));
  } else {
    queue_.push_back(std::move(event));
    lock.unlock();
  }
  return true;
}

// Checks for room again, because send gave up the lock after its own try and a place may have come
// free, or the outbox closed, in between.
void Outbox::start_send(detail::Waiter<bool> waiter, ClientEvent event) {
  std::unique_lock lock(mutex_);
  if (auto admitted = admit_locked(lock, event)) {
    waiter.complete({}, *admitted);
    return;
  }
  const std::uint64_t id = next_sender_id_++;
  auto slot = waiter.slot();
  senders_.push_back({id, std::move(event), std::move(waiter)});
  if (slot.is_connected()) {
    // The handler holds a weak reference and an id: it neither keeps the outbox alive nor points
    // at an entry that may be gone.
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel_sender(id);
    });
  }
}

// A sender already admitted or failed by close is no longer in the list, so a late cancellation
// does nothing and an admitted message stays queued.
void Outbox::cancel_sender(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  for (auto it = senders_.begin(); it != senders_.end(); ++it) {
    if (it->id != id) continue;
    auto waiter = std::move(it->waiter);
    senders_.erase(it);
    lock.unlock();
    waiter.complete(asio::error::operation_aborted, false);
    return;
  }
}

std::optional<ClientEvent> Outbox::pop_locked(std::optional<WaitingSender>& admitted) {
  if (queue_.empty()) return std::nullopt;
  ClientEvent next = std::move(queue_.front());
  queue_.pop_front();
  // With 64 queued and one sender waiting, the size goes from 64 to 63 and back to 64, so room
  // never opens for a newcomer to overtake. The caller completes the admitted waiter after
  // unlocking.
  if (!senders_.empty()) {
    admitted.emplace(std::move(senders_.front()));
    senders_.pop_front();
    queue_.push_back(std::move(admitted->event));
  }
  return next;
}

void Outbox::receive(Receiver receiver) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    receiver(std::nullopt);
    return;
  }
  std::optional<WaitingSender> admitted;
  auto next = pop_locked(admitted);
  if (!next) {
    receiver_ = std::move(receiver);
    return;
  }
  lock.unlock();
  if (admitted) admitted->waiter.complete({}, true);
  receiver(std::move(next));
}

std::optional<ClientEvent> Outbox::try_receive() {
  std::unique_lock lock(mutex_);
  std::optional<WaitingSender> admitted;
  auto next = pop_locked(admitted);
  lock.unlock();
  if (admitted) admitted->waiter.complete({}, true);
  return next;
}

// Messages still queued are dropped although their senders were told true: that answer means
// queued, not delivered. A second call does nothing.
void Outbox::close() {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  queue_.clear();
  auto senders = std::exchange(senders_, {});
  Receiver receiver = std::exchange(receiver_, nullptr);
  lock.unlock();
  for (auto& sender : senders) sender.waiter.complete({}, false);
  if (receiver) receiver(std::nullopt);
}

bool Outbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Outbox::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t Outbox::waiting_senders() const {
  std::lock_guard lock(mutex_);
  return senders_.size();
}

}  // namespace melvra::realtime
