#include "support/https_server.h"

#include <openssl/ssl.h>

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace melvra::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// Makes an awaited operation return its error code as the first element of a tuple and not throw,
// so that a client hanging up is an ordinary branch in the coroutines below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Folds ASCII letters only, independent of the locale: 'H' (72) becomes 72 - 65 + 97 = 104, which
// is 'h', so "Host" equals "hOST". Other bytes must match exactly.
bool name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto la = (a[i] >= 'A' && a[i] <= 'Z') ? a[i] - 'A' + 'a' : a[i];
    const auto lb = (b[i] >= 'A' && b[i] <= 'Z') ? b[i] - 'A' + 'a' : b[i];
    if (la != lb) return false;
  }
  return true;
}

// Records a request exactly as it came: Beast's own field container would
// group repeated names together.
class RecordingParser : public http::basic_parser<true> {
 public:
  SeenRequest request;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(http::verb, string_view method, string_view target, int, error_code&) override {
    request.method = std::string(method);
    request.target = std::string(target);
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  // Called once per header line, so repeated names stay separate entries in the order they
  // arrived.
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  // The length is known only when the request announced one; it merely saves reallocations, and
  // the body grows by appending either way.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) request.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    // Reports the whole piece as consumed; with a smaller number the parser would offer the rest
    // again.
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  // Gets the data without the chunk framing, so a chunked request is recorded with the same body
  // as one sent with a length.
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

// The first match wins. No value means the header was absent, whereas an empty string means it was
// sent empty.
std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (name_equals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t SeenRequest::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& header : headers) n += name_equals(header.first, name) ? 1 : 0;
  return n;
}

Reply Reply::text(std::string body, unsigned status) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", "text/plain");
  return reply;
}

// The body stays empty, so answer announces a length of 0 unless the test sets something else.
Reply Reply::redirect(std::string location, unsigned status) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

Reply Reply::stream(std::vector<std::string> chunks, std::chrono::milliseconds delay) {
  Reply reply;
  reply.chunks = std::move(chunks);
  reply.delay = delay;
  return reply;
}

// Takes shared ownership of the chunks, so many replies can stream the same large data without a
// copy each. answer prefers these over `chunks`.
Reply Reply::stream_shared(std::shared_ptr<const std::vector<std::string>> chunks, std::chrono::milliseconds delay) {
  Reply reply;
  reply.shared_chunks = std::move(chunks);
  reply.delay = delay;
  return reply;
}

Reply Reply::close() {
  Reply reply;
  reply.action = Action::close;
  return reply;
}

Reply Reply::hang() {
  Reply reply;
  reply.action = Action::hang;
  return reply;
}

struct TestServer::State {
  // Declared first and so destroyed last: the acceptor refers to it, and coroutines still
  // suspended at the end are destroyed along with it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  Handler handler;
  std::vector<SeenRequest> seen;
  std::size_t connections = 0;
  std::size_t tls_failures = 0;
  // Counts answers whose body could not be written to the end. A failure on the head or on the
  // closing chunk is not counted.
  std::size_t cut_answers = 0;

  std::thread thread;

  awaitable<void> accept_loop();
  awaitable<void> serve(tcp::socket socket, std::size_t number);
  template <typename Stream>
  awaitable<void> serve_requests(Stream& stream, std::size_t number, std::string server_name);
  template <typename Stream>
  awaitable<bool> answer(Stream& stream, const SeenRequest& request, Reply& reply, bool keep_alive);
  template <typename Stream>
  awaitable<void> wait_for_close(Stream& stream);
};

TestServer::TestServer(Handler handler, Options options) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  if (options.tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(options.tls->cert_pem));
    state_->tls->use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // The endpoint asks for port 0, so the real number is known only after bind.
  state_->port = state_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the io_context has no
  // work.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

TestServer::~TestServer() {
  asio::post(state_->io, [state = state_.get()] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  // Ends run() without waiting for open connections or delays. The posted close may not have run
  // by then; the acceptor is closed by its destructor in that case.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t TestServer::port() const { return state_->port; }
bool TestServer::tls() const { return state_->tls.has_value(); }

std::string TestServer::origin(std::string_view host) const {
  const bool ipv6 = host.find(':') != std::string_view::npos;
  const char* scheme = tls() ? "https" : "http";
  return ipv6 ? fmt::format("{}://[{}]:{}", scheme, host, port()) : fmt::format("{}://{}:{}", scheme, host, port());
}

std::string TestServer::url(std::string_view path, std::string_view host) const { return origin(host) + std::string(path); }

void TestServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  // Takes effect from the next request, also on connections that are already open, since
  // serve_requests fetches the handler anew each time.
  state_->handler = std::move(handler);
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::size_t TestServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t TestServer::cut_answers() const {
  std::lock_guard lock(state_->mutex);
  return state_->cut_answers;
}

std::size_t TestServer::tls_failures() const {
  std::lock_guard lock(state_->mutex);
  return state_->tls_failures;
}

awaitable<void> TestServer::State::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    // An accept error, such as the one from closing the acceptor, ends the loop for good.
    if (ec) co_return;
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex);
      // Numbers start at 1 and are stored with each request, so a test can tell whether two
      // requests shared a connection. Connections that later fail the handshake have a number too.
      number = ++connections;
    }
    asio::co_spawn(io, serve(std::move(socket), number), asio::detached);
  }
}

awaitable<void> TestServer::State::serve(tcp::socket socket, std::size_t number) {
  // Sends small writes at once, so the chunks of a delayed answer are not held back to be merged.
  socket.set_option(tcp::no_delay(true));
  if (!tls) {
    std::string no_name;
    co_await serve_requests(socket, number, std::move(no_name));
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) {
    std::lock_guard lock(mutex);
    ++tls_failures;
    co_return;
  }
  // Null when the client sent no server name, which is recorded as an empty string. The text
  // belongs to the TLS session and is therefore copied.
  const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  std::string name = sni != nullptr ? std::string(sni) : std::string();
  co_await serve_requests(stream, number, std::move(name));
}

template <typename Stream>
awaitable<void> TestServer::State::serve_requests(Stream& stream, std::size_t number, std::string server_name) {
  // Lives across requests: a read may take in the start of the next request, and those bytes must
  // still be there on the next turn.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles a single message, so each request gets a new one.
    RecordingParser parser;
    // 256 MiB, because Beast's default of 1 MiB for requests would fail larger uploads. A body
    // beyond the limit ends the connection without an answer or a record.
    parser.body_limit(256 * 1024 * 1024);
    auto [ec, ignored] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    SeenRequest request = std::move(parser.request);
    request.connection = number;
    request.server_name = server_name;
    Handler respond;
    {
      std::lock_guard lock(mutex);
      seen.push_back(request);
      // Copied under the mutex but called after its release, so a handler may use requests() or
      // set_handler(), which lock the same mutex.
      respond = handler;
    }
    Reply reply = respond ? respond(request) : Reply::text("not found", 404);
    // Returning destroys the stream, so the client sees the connection end without a byte of
    // response and, under TLS, without a closing alert.
    if (reply.action == Reply::Action::close) co_return;
    if (reply.action == Reply::Action::hang) {
      co_await wait_for_close(stream);
      co_return;
    }
    const bool keep_alive = parser.keep_alive() && !reply.close_after;
    const bool go_on = co_await answer(stream, request, reply, keep_alive);
    if (!go_on) co_return;
  }
}

// Sends one reply and tells whether the connection may carry another request. False also covers a
// failed write and a reply that hangs at its end.
template <typename Stream>
awaitable<bool> TestServer::State::answer(Stream& stream, const SeenRequest& request, Reply& reply, bool keep_alive) {
  asio::steady_timer timer(io);
  if (reply.head_delay.count() > 0) {
    timer.expires_after(reply.head_delay);
    co_await timer.async_wait(kTuple);
  }
  const bool streamed = !reply.chunks.empty() || reply.shared_chunks;
  // A plain body becomes a single chunk, so the length sum and the sending loop below serve both
  // kinds of reply.
  if (!streamed) reply.chunks.push_back(std::move(reply.body));
  const std::vector<std::string>& chunks = reply.shared_chunks ? *reply.shared_chunks : reply.chunks;
  std::size_t length = 0;
  for (const auto& chunk : chunks) length += chunk.size();
  // Statuses 1xx, 204 and 304 carry no body by the rules of HTTP, so neither a length nor a
  // chunked header is sent for them, and chunks given with them are dropped.
  const bool has_body = !(reply.status < 200 || reply.status == 204 || reply.status == 304);

  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                 std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status))));
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (has_body) {
    // With chunked framing no length is announced. Otherwise a content_length set by the test
    // replaces the real sum, so the head can promise more or fewer bytes than follow.
    if (reply.chunked) head += "Transfer-Encoding: chunked\r\n";
    else head += fmt::format("Content-Length: {}\r\n", reply.content_length.value_or(length));
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  // Sent on its own before the body, so the client can have the head while the first chunk is
  // still being delayed.
  auto [head_error, head_written] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
  if (head_error) co_return false;

  // HEAD gets the same headers as another method would, but no body.
  if (has_body && request.method != "HEAD") {
    for (const auto& chunk : chunks) {
      // The wait comes before every chunk, the first included: three chunks with a delay of 50 ms
      // take at least 150 ms.
      if (streamed && reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        co_await timer.async_wait(kTuple);
      }
      // Skipped after its delay. Framed as a chunk it would have size 0, which is the mark for the
      // end of the body.
      if (chunk.empty()) continue;
      std::string framed;
      // The size is in hexadecimal: a chunk of 26 bytes is preceded by "1a". `framed` must stay
      // alive through the write, because `out` only points into it.
      if (reply.chunked) framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
      const std::string_view out = reply.chunked ? std::string_view(framed) : std::string_view(chunk);
      auto [error, written] = co_await asio::async_write(stream, asio::buffer(out.data(), out.size()), kTuple);
      if (error) {
        std::lock_guard lock(mutex);
        ++cut_answers;
        co_return false;
      }
    }
    // With hang_after the closing chunk is held back, so the client is left waiting in the middle
    // of a body.
    if (reply.chunked && !reply.hang_after) {
      auto [error, written] = co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), kTuple);
      if (error) co_return false;
    }
  }
  if (reply.hang_after) {
    co_await wait_for_close(stream);
    co_return false;
  }
  co_return keep_alive;
}

// Reads and discards until the read fails, which is how the client's leaving is noticed. There is
// no time limit.
template <typename Stream>
awaitable<void> TestServer::State::wait_for_close(Stream& stream) {
  char sink[1024];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) co_return;
  }
}

// The acceptor binds to port 0 and is closed on return, so the port is free again but not reserved
// for the caller.
std::uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace melvra::test
