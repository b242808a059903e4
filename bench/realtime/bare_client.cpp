/*
 * Runs one bidirectional call in which the caller's threads and gRPC's reactions meet through
 * flags and a queue under one mutex. `send` starts a write only when none is in flight, and
 * `OnWriteDone` then carries the queue on. Reads renew themselves from `OnReadDone`. `OnDone` sets
 * the flag that `open`, `close` and the destructor wait on.
 */
#include "realtime/bare_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace melvra::bench {

using realtime::ClientEvent;

BareClient::BareClient(const std::string& target, Arrivals& arrivals)
    : arrivals_(arrivals),
      channel_(grpc::CreateChannel(target, grpc::InsecureChannelCredentials())),
      stub_(realtime::Realtime::NewStub(channel_)) {
  // The same request metadata as the session's call, so that both open the
  // same way.
  context_.AddMetadata("authorization", "Bearer bench-token");
  context_.AddMetadata("x-client-type", "desktop");
  context_.AddMetadata("x-app-version", "2.3.7.3");
}

BareClient::~BareClient() {
  std::unique_lock lock(mutex_);
  // Without a started call `OnDone` never comes, and the wait below would not end.
  if (!started_) return;
  if (!done_) {
    lock.unlock();
    context_.TryCancel();
    lock.lock();
    // After a `close` that timed out the hold is already gone; it must be removed exactly once, or
    // `OnDone` is held back.
    if (!writes_ended_) {
      writes_ended_ = true;
      lock.unlock();
      RemoveHold();
      lock.lock();
    }
  }
  changed_.wait(lock, [&] { return done_; });
}

bool BareClient::open(std::chrono::milliseconds timeout) {
  stub_->async()->Session(&context_, this);
  // The writer is fed from outside gRPC's reactions: the hold keeps the call
  // until `close`.
  AddHold();
  StartRead(&response_);
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  StartCall();
  std::unique_lock lock(mutex_);
  // A call that fails early sets `done_`, so this returns false without using up the timeout.
  return changed_.wait_for(lock, timeout, [&] { return opened_ || done_; }) && opened_ && !done_;
}

void BareClient::send(ClientEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (writes_ended_ || done_) return;
    if (writing_) {
      queue_.push_back(std::move(event));
      return;
    }
    // While `writing_` is set, `current_` belongs to gRPC and must not change.
    writing_ = true;
    current_ = std::move(event);
  }
  StartWrite(&current_);
}

void BareClient::OnWriteDone(bool ok) {
  {
    std::lock_guard lock(mutex_);
    if (!ok) queue_.clear();
    if (queue_.empty()) {
      writing_ = false;
      changed_.notify_all();
      return;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
  }
  StartWrite(&current_);
}

bool BareClient::close(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!started_ || writes_ended_) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both waits share one deadline: with 5 s, a drain of 2 s leaves 3 s for the server's end.
  changed_.wait_until(lock, deadline, [&] { return !writing_ || done_; });
  writes_ended_ = true;
  const bool done_already = done_;
  lock.unlock();
  if (!done_already) StartWritesDone();
  RemoveHold();
  lock.lock();
  return changed_.wait_until(lock, deadline, [&] { return done_; }) && status_.ok();
}

void BareClient::OnReadInitialMetadataDone(bool ok) {
  std::lock_guard lock(mutex_);
  opened_ = ok;
  changed_.notify_all();
}

void BareClient::OnReadDone(bool ok) {
  if (!ok) return;  // the server ended the call; OnDone follows
  // What the page would receive: every message but a pong, as bytes.
  if (response_.event_case() != realtime::ServerEvent::kPong) response_.SerializeToString(&page_bytes_);
  // Reported before the next read, which reuses `response_`.
  arrivals_.arrive([this] { return response_; });
  StartRead(&response_);
}

void BareClient::OnDone(const grpc::Status& status) {
  std::lock_guard lock(mutex_);
  status_ = status;
  done_ = true;
  changed_.notify_all();
}

}  // namespace melvra::bench
