// A scripted HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS, on an
// ephemeral port with its own thread. A handler looks at each request and
// returns a `Reply`: an answer (whole or streamed in chunks with delays), a
// redirect, a closed connection or a hang. Every request is recorded with
// its headers in wire order, repeated names kept.
//
//   test::TestCa ca;
//   test::TestServer server([](const test::SeenRequest& request) {
//     if (request.target == "/old") return test::Reply::redirect("/new");
//     return test::Reply::text("hello").header("X-Seen", request.method);
//   }, {.tls = ca.issue_default()});
//   server.url("/old");                            // https://127.0.0.1:<port>/old
//   server.url("/old", test::kTestApiHost);        // https://api.melvra.test:<port>/old
//   server.requests();  server.connections();
//
// Connections are kept alive unless the request or the reply asks to close.
// A server without a handler answers 404. It also serves as a forward proxy
// for plain http: the request target is then the absolute URL.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_pki.h"

namespace melvra::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SeenRequest {
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on
  std::string method;
  std::string target;  // as on the request line
  HeaderList headers;  // in wire order
  std::string body;
  std::string server_name;  // the TLS SNI name; empty for plain HTTP

  // The first value of a header, by name without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

struct Reply {
  enum class Action { answer, close, hang };
  Action action = Action::answer;
  unsigned status = 200;
  HeaderList headers;  // sent in this order, repeated names kept
  std::string body;
  // When not empty, sent one after another instead of `body`, each after `delay`.
  std::vector<std::string> chunks;
  // Chunks shared by every answer instead of copied into each: a body of many
  // megabytes is then ready at once, where its copy alone would hold back the
  // head on a slow build. Sent like `chunks` when set.
  std::shared_ptr<const std::vector<std::string>> shared_chunks;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds head_delay{0};  // before the status line
  bool chunked = false;                      // Transfer-Encoding: chunked instead of Content-Length
  std::optional<std::size_t> content_length; // a declared length that differs from what is sent
  bool hang_after = false;                   // keep the connection open, silent, after the last byte
  bool close_after = false;                  // close the connection after answering

  static Reply text(std::string body, unsigned status = 200);
  static Reply redirect(std::string location, unsigned status = 302);
  static Reply stream(std::vector<std::string> chunks, std::chrono::milliseconds delay);
  static Reply stream_shared(std::shared_ptr<const std::vector<std::string>> chunks, std::chrono::milliseconds delay);
  // Reads the request and closes the connection without answering.
  static Reply close();
  // Reads the request and never answers.
  static Reply hang();

  Reply&& header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
};

class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  struct Options {
    std::optional<TlsIdentity> tls;  // none: plain HTTP
  };

  explicit TestServer(Handler handler = {}, Options options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "http(s)://host:port"
  std::string origin(std::string_view host = "127.0.0.1") const;
  // origin(host) + path
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  void set_handler(Handler handler);
  std::vector<SeenRequest> requests() const;
  std::size_t connections() const;  // accepted so far
  std::size_t tls_failures() const; // handshakes that failed
  // Answers whose client went away before their last byte was written.
  std::size_t cut_answers() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
std::uint16_t unused_port();

}  // namespace melvra::test
