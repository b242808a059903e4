// The reference of the benchmark: a bare grpc++ client of `Session` on the
// generated stub's callback API, with nothing of the realtime session in
// between. Messages go out in the order `send` got them, one write in flight
// at a time (grpc++ allows no more), the rest queued; every server message is
// read as soon as it is there, serialised for the page unless it is a pong,
// and reported to `Arrivals`.
//
//   bench::BareClient client("127.0.0.1:5000", arrivals);
//   if (!client.open(5s)) ...
//   client.send(event);            // from any thread; sends are queued in the order they come
//   arrivals.wait_for(1, 5s);
//   client.close(5s);
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include "realtime.grpc.pb.h"
#include "realtime/arrivals.h"

namespace melvra::bench {

class BareClient final : public grpc::ClientBidiReactor<realtime::ClientEvent, realtime::ServerEvent> {
 public:
  BareClient(const std::string& target, Arrivals& arrivals);
  // Ends the call if it is still open, and waits until gRPC is done with it.
  ~BareClient() override;
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  // Starts the call and waits for the server's response headers.
  bool open(std::chrono::milliseconds timeout);
  void send(realtime::ClientEvent event);
  // Stops sending once every queued message is written and waits until the
  // server ends the call; false when it did not end with OK in time.
  bool close(std::chrono::milliseconds timeout);

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  Arrivals& arrivals_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<realtime::Realtime::Stub> stub_;
  grpc::ClientContext context_;
  realtime::ServerEvent response_;
  std::string page_bytes_;  // the last answer as the page would get it
  realtime::ClientEvent current_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<realtime::ClientEvent> queue_;
  bool started_ = false;
  bool opened_ = false;
  bool writing_ = false;
  bool writes_ended_ = false;
  bool done_ = false;
  grpc::Status status_;
};

}  // namespace melvra::bench
