// A scripted gRPC server on 127.0.0.1 for tests of the realtime session: a
// real grpc++ server (generic callback API, plaintext or TLS with the run-time
// test PKI) whose calls are played by a script, one thread per call.
//
//   test::GrpcTestServer server;                         // or ({.tls = ca.issue({"grpc.melvra.test"})})
//   server.set_script([](test::GrpcCall& call) {
//     call.open();                                       // response headers
//     call.send(bytes);                                  // one raw response frame
//     auto request = call.receive(std::chrono::seconds(5));
//     call.finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no"));
//   });
//   ... server.wait_for_calls(1, timeout); server.call(0)->header("authorization") ...
//
// A script that returns without finishing ends its call with OK. Every wait
// of a script ends at its deadline, when the client goes away, or when the
// server is being destroyed, so a destroyed server never hangs a test.
//
// Also here: a listener that accepts TCP connections and never answers (a
// server that stalls before TLS and HTTP/2), and a port nothing listens on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/support/status.h>

#include "support/test_pki.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace melvra::test {

using Frame = std::vector<std::uint8_t>;

class GrpcCall {
 public:
  GrpcCall() = default;
  GrpcCall(const GrpcCall&) = delete;
  GrpcCall& operator=(const GrpcCall&) = delete;

  const std::string& method() const { return method_; }
  // The :authority the client sent.
  const std::string& authority() const { return authority_; }
  // Client metadata (grpc++ hands it over sorted by key).
  const std::multimap<std::string, std::string>& metadata() const { return metadata_; }
  // The first value of `key`, or "" without one.
  std::string header(const std::string& key) const;

  // Sends the response headers and waits until they are out.
  bool open();
  // One response message exactly as given; waits until written. False once
  // the call is over.
  bool send(const Frame& frame);
  // The next client message, or none at the deadline or once the client
  // has stopped sending.
  std::optional<Frame> receive(std::chrono::milliseconds timeout);
  // Ends the call with `status` (once; later calls do nothing).
  void finish(const grpc::Status& status);
  // Waits until the client cancelled the call or went away.
  bool wait_cancelled(std::chrono::milliseconds timeout);
  bool cancelled() const;
  // Client messages received so far (including those `receive` returned).
  std::vector<Frame> received() const;

 private:
  friend class GrpcTestServer;
  class Reactor;
  struct Shared;

  std::string method_;
  std::string authority_;
  std::multimap<std::string, std::string> metadata_;
  std::shared_ptr<Shared> shared_;
};

struct GrpcServerOptions {
  // TLS with this identity; plaintext without.
  std::optional<TlsIdentity> tls{};
  // The port on 127.0.0.1; 0 for any free one. A server started again on the
  // port of one that was just destroyed stands for a restarted service.
  std::uint16_t port = 0;
};

class GrpcTestServer {
 public:
  using Script = std::function<void(GrpcCall&)>;

  explicit GrpcTestServer(GrpcServerOptions options = {});
  ~GrpcTestServer();
  GrpcTestServer(const GrpcTestServer&) = delete;
  GrpcTestServer& operator=(const GrpcTestServer&) = delete;

  // The script of calls that arrive from now on. The default opens the
  // call and holds it until the client goes away.
  void set_script(Script script);

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;

  std::size_t call_count() const;
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const;
  // The n-th call (from 0), once it has arrived.
  std::shared_ptr<GrpcCall> call(std::size_t index) const;

 private:
  class Service;
  struct State;

  std::shared_ptr<State> state_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::uint16_t port_ = 0;
};

// Accepts TCP connections on 127.0.0.1 (the kernel does, from its backlog)
// and never sends or reads a byte.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
std::uint16_t closed_port();

}  // namespace melvra::test
