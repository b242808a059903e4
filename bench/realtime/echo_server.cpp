#include "realtime/echo_server.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include "realtime.grpc.pb.h"

namespace melvra::bench {

namespace {

using realtime::ClientEvent;
using realtime::ServerEvent;

// One call. Reads run back to back (one outstanding at a time, as grpc++
// allows); answers queue behind the write in flight, so a client with many
// messages in flight is never held up by a read waiting for a write.
class EchoReactor final : public grpc::ServerBidiReactor<ClientEvent, ServerEvent> {
 public:
  EchoReactor() {
    // The client sees the call open before any message needs an answer.
    StartSendInitialMetadata();
    StartRead(&request_);
  }

  void OnSendInitialMetadataDone(bool ok) override {
    std::unique_lock lock(mutex_);
    headers_sent_ = true;
    if (!ok) failed_ = true;
    start_or_finish(lock);
  }

  void OnReadDone(bool ok) override {
    std::unique_lock lock(mutex_);
    if (!ok) {
      reads_ended_ = true;
      start_or_finish(lock);
      return;
    }
    // Reads are serialised by gRPC: the sequence needs no other guard, and
    // `request_` is ours until the next StartRead.
    pending_.push_back(answer(request_));
    request_.Clear();
    start_or_finish(lock);
    // gRPC may run a reaction inline from a start call: never under the lock.
    if (lock.owns_lock()) lock.unlock();
    StartRead(&request_);
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mutex_);
    writing_ = false;
    if (!ok) failed_ = true;
    start_or_finish(lock);
  }

  void OnDone() override { delete this; }

 private:
  ServerEvent answer(ClientEvent& request) {
    ServerEvent reply;
    reply.set_sequence(++sequence_);
    switch (request.event_case()) {
      case ClientEvent::kPing:
        reply.mutable_pong()->set_acknowledged_sequence(request.ping().last_sequence());
        break;
      case ClientEvent::kRemote:
        reply.mutable_remote()->Swap(request.mutable_remote());
        break;
      default:
        break;
    }
    return reply;
  }

  // Starts the next write when none is in flight, or ends the call once the
  // client has stopped sending and every answer is out (or cannot go out).
  // Called with the lock held; gRPC is called after it is released.
  void start_or_finish(std::unique_lock<std::mutex>& lock) {
    if (writing_ || !headers_sent_) return;
    if (failed_) pending_.clear();
    if (!pending_.empty()) {
      writing_ = true;
      current_ = std::move(pending_.front());
      pending_.pop_front();
      // While more answers wait, this one may sit in gRPC's buffer and go
      // out with the next; the last of a burst is flushed at once.
      grpc::WriteOptions options;
      if (!pending_.empty()) options.set_buffer_hint();
      lock.unlock();
      StartWrite(&current_, options);
      return;
    }
    if (reads_ended_ && !finished_) {
      finished_ = true;
      lock.unlock();
      Finish(grpc::Status::OK);
    }
  }

  ClientEvent request_;
  std::uint64_t sequence_ = 0;

  std::mutex mutex_;
  std::deque<ServerEvent> pending_;
  ServerEvent current_;
  bool headers_sent_ = false;
  bool writing_ = false;
  bool reads_ended_ = false;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace

class EchoServer::Service final : public realtime::Realtime::CallbackService {
 public:
  grpc::ServerBidiReactor<ClientEvent, ServerEvent>* Session(grpc::CallbackServerContext*) override {
    calls_.fetch_add(1);
    return new EchoReactor();
  }
  std::uint64_t calls() const { return calls_.load(); }

 private:
  std::atomic<std::uint64_t> calls_{0};
};

EchoServer::EchoServer() : service_(std::make_unique<Service>()) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service_.get());
  // The session's channel pings every 30 s, also while its call is idle
  // (while the other side has its turn): allowed, as the backend allows it.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  server_ = builder.BuildAndStart();
  if (!server_ || port <= 0) throw std::runtime_error("the echo server did not start");
  port_ = static_cast<std::uint16_t>(port);
}

EchoServer::~EchoServer() {
  // Calls still open are cancelled at the deadline.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
}

std::string EchoServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::uint64_t EchoServer::calls() const { return service_->calls(); }

}  // namespace melvra::bench
