// The benchmark's realtime server: a grpc++ callback service on 127.0.0.1
// (plaintext) that answers every client message of a `Session` call with one
// server message, as fast as the call lets it write:
//   ClientEvent.ping    -> ServerEvent.pong acknowledging its last_sequence,
//   ClientEvent.remote  -> ServerEvent.remote carrying the same command,
//   anything else       -> a ServerEvent holding only its sequence.
// Each call numbers its answers from 1. Answers go out in the order the
// messages came, an answer that has others queued behind it coalesced with
// them into one write (so that the server is not what limits a client with
// many messages in flight); the call ends with OK once the client stops
// sending.
//
//   bench::EchoServer server;
//   ... "http://" + server.address() ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace grpc {
class Server;
}  // namespace grpc

namespace melvra::bench {

class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // Calls that arrived so far.
  std::uint64_t calls() const;

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace melvra::bench
