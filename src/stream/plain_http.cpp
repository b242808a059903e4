/*
 * Fetches plain http URLs over raw sockets and gives back HandOver for what it leaves to the usual
 * client. PlainClient::get follows redirects; each round fetch_once takes an idle connection from
 * a PlainLane or opens one, sends the GET and parses the head. The resulting PlainResponse owns
 * the socket: take_in strips the body's framing, next_chunk_into hands out the pieces, and finish
 * pools or closes the connection. Timeout and cancel work by closing the socket, after setting the
 * flag that tells the woken reader why.
 */
#include "stream/plain_http.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "stream/upstream.h"

namespace melvra::stream {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// As long as the usual client keeps an idle connection.
constexpr auto kIdleLife = std::chrono::seconds(90);
// Counted per host key in the SharedIdleCount that the lanes have in common, so the limit covers
// them together, not each lane.
constexpr std::size_t kIdlePerHost = 16;

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = net::trim_header_whitespace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (net::header_name_equals(item, token)) return true;
  }
  return false;
}

}  // namespace

// ---- reading ----------------------------------------------------------------

HeadParse parse_plain_head(std::string_view bytes) {
  // Called again on the whole buffer after each read: incomplete asks for more bytes, unusual
  // sends the request to the usual client, and complete carries the head and its size.
  HeadParse out;
  const auto end = bytes.find("\r\n\r\n");
  // Lines that end in a bare line feed are for the usual client, which
  // takes them; waiting here for a proper end would wait for nothing.
  const std::string_view scanned = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 4);
  // Scans only up to the blank line, since body bytes behind it may hold bare line feeds. It runs
  // on a partial head too, so an odd line ending is noticed without waiting for the end.
  for (auto at = scanned.find('\n'); at != std::string_view::npos; at = scanned.find('\n', at + 1)) {
    if (at == 0 || scanned[at - 1] != '\r') {
      out.state = HeadParse::State::unusual;
      return out;
    }
  }
  // A head over the limit is refused even when its end is in sight; without an end, more bytes are
  // asked for until the limit is reached.
  if (end == std::string_view::npos || end + 4 > kMaxPlainHead) {
    out.state = bytes.size() >= kMaxPlainHead ? HeadParse::State::unusual : HeadParse::State::incomplete;
    return out;
  }
  // The early returns from here on leave this state standing; it turns to complete only after the
  // last check.
  out.state = HeadParse::State::unusual;
  // Keeps the line break of the last header line and leaves out the empty line, so the loop below
  // finds an end for every line.
  const std::string_view text = bytes.substr(0, end + 2);
  const auto first_end = text.find("\r\n");
  const std::string_view status_line = text.substr(0, first_end);
  // "HTTP/1.1 200 OK", the reason phrase optional.
  if (status_line.size() < 12 || status_line[8] != ' ' || (status_line.size() > 12 && status_line[12] != ' '))
    return out;
  const bool http11 = status_line.starts_with("HTTP/1.1");
  if (!http11 && !status_line.starts_with("HTTP/1.0")) return out;
  PlainHead& head = out.head;
  for (int i = 9; i < 12; ++i) {
    if (status_line[i] < '0' || status_line[i] > '9') return out;
    head.status = head.status * 10 + static_cast<unsigned>(status_line[i] - '0');
  }
  // Interim 1xx answers are refused as well, as a further head may follow them.
  if (head.status < 200 || head.status > 599) return out;
  for (const char c : status_line.substr(12))
    if ((c < 0x20 && c != '\t') || c == 0x7F) return out;

  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool transfer_coding = false;
  std::optional<std::string_view> connection;
  for (std::size_t at = first_end + 2; at < text.size();) {
    const auto line_end = text.find("\r\n", at);
    const std::string_view line = text.substr(at, line_end - at);
    at = line_end + 2;
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return out;
    const std::string_view name = line.substr(0, colon);
    if (!net::is_token(name)) return out;
    const std::string_view value = net::trim_header_whitespace(line.substr(colon + 1));
    if (std::ranges::any_of(value, [](char c) { return (c < 0x20 && c != '\t') || c == 0x7F || c == '\0'; }))
      return out;
    if (net::header_name_equals(name, "Content-Length")) {
      // The value must be one number and nothing else: "12, 12" stops the parse at the comma and
      // is refused, as is a second Content-Length, even an equal one.
      std::uint64_t number = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (length || value.empty() || ec != std::errc() || ptr != value.data() + value.size() || value[0] == '+' ||
          number > (std::uint64_t{1} << 62))
        return out;
      length = number;
    } else if (net::header_name_equals(name, "Transfer-Encoding")) {
      if (transfer_coding || !net::header_name_equals(value, "chunked")) return out;
      transfer_coding = chunked = true;
    } else if (net::header_name_equals(name, "Connection")) {
      if (connection) return out;
      connection = value;
    }
    head.headers.emplace_back(std::string(name), std::string(value));
  }
  // With both, the end of the body would be ambiguous.
  if (chunked && length) return out;

  // These two have no body whatever the headers say; a 304 may state the length of the body it
  // leaves out.
  if (head.status == 204 || head.status == 304) head.framing = PlainHead::Framing::none;
  else if (chunked) head.framing = PlainHead::Framing::chunked;
  else if (length) head.framing = PlainHead::Framing::length;
  else head.framing = PlainHead::Framing::close;
  head.length = length.value_or(0);
  // HTTP/1.1 keeps the connection unless told "close", HTTP/1.0 drops it unless told "keep-alive".
  // A body that ends with the connection leaves nothing to reuse.
  head.keep_alive = head.framing != PlainHead::Framing::close &&
                    (http11 ? !(connection && has_token(*connection, "close"))
                            : (connection && has_token(*connection, "keep-alive")));
  out.state = HeadParse::State::complete;
  out.size = end + 4;
  return out;
}

// Strips the chunk framing in place and returns how many payload bytes now stand at the front of
// `data`. The state lives in the object, so a size line or chunk may be split between calls at any
// byte. "4\r\nWiki\r\n0\r\n\r\n" leaves "Wiki", returns 4 and ends in done.
std::size_t ChunkDecoder::decode(char* data, std::size_t size) {
  std::size_t out = 0;
  const auto fail = [&](std::string_view why) {
    error_ = std::string(why);
    state_ = State::failed;
    return out;
  };
  for (std::size_t i = 0; i < size;) {
    const char c = data[i];
    switch (state_) {
      case State::size: {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit >= 0) {
          // Fifteen hex digits are 60 bits, so the sum below cannot overflow; a sixteenth fails,
          // leading zeros included. "1a" gives 1 * 16 + 10 = 26. After a chunk left_ is 0 again
          // without a reset, because the data state runs it down.
          if (++digits_ > 15) return fail("chunk size too large");
          left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
        } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::extension;
        } else if (digits_ > 0 && c == '\r') {
          state_ = State::size_lf;
        } else {
          return fail("Illegal or missing hexadecimal sequence in chunked-encoding");
        }
        ++i;
        break;
      }
      case State::extension:
        if (c == '\r') state_ = State::size_lf;
        else if (c == '\n' || c == '\0') return fail("malformed chunk extension");
        ++i;
        break;
      case State::size_lf:
        if (c != '\n') return fail("malformed chunk size line");
        digits_ = 0;
        state_ = left_ == 0 ? State::line_start : State::data;
        ++i;
        break;
      case State::data: {
        // When the chunk is longer than this buffer, left_ keeps the rest for the next call. The
        // output lies at or before the input, and memmove allows the overlap.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, size - i));
        std::memmove(data + out, data + i, take);
        out += take;
        i += take;
        left_ -= take;
        if (left_ == 0) state_ = State::data_cr;
        break;
      }
      case State::data_cr:
        if (c != '\r') return fail("malformed chunk end");
        state_ = State::data_lf;
        ++i;
        break;
      case State::data_lf:
        if (c != '\n') return fail("malformed chunk end");
        state_ = State::size;
        ++i;
        break;
      // After the last chunk: trailer lines up to an empty line.
      case State::line_start:
        // Trailer fields are read past and dropped; a line that begins with a carriage return is
        // the empty one that ends the body.
        if (c == '\r') state_ = State::end_lf;
        else state_ = State::trailer;
        ++i;
        break;
      case State::trailer:
        if (c == '\r') state_ = State::trailer_lf;
        ++i;
        break;
      case State::trailer_lf:
        if (c != '\n') return fail("malformed trailer");
        state_ = State::line_start;
        ++i;
        break;
      case State::end_lf:
        if (c != '\n') return fail("malformed chunked body end");
        state_ = State::done;
        ++i;
        break;
      case State::done:
        surplus_ = true;
        return out;
      case State::failed:
        return out;
    }
  }
  return out;
}

// ---- the pool of one lane ----------------------------------------------------

struct PlainLane {
  struct Idle {
    tcp::socket socket;
    std::chrono::steady_clock::time_point since;
  };
  // Shared with the other lanes: each entry in `idle` holds one unit of it, taken in put and given
  // back when the entry leaves.
  std::shared_ptr<net::SharedIdleCount> count;
  core::Mutex mutex;
  std::unordered_map<std::string, std::vector<Idle>> idle MELVRA_GUARDED_BY(mutex);

  // The newest idle connection for `key` that is still open and quiet.
  std::optional<tcp::socket> take(const std::string& key) {
    core::MutexLock lock(mutex);
    const auto found = idle.find(key);
    if (found == idle.end()) return std::nullopt;
    auto& list = found->second;
    const auto now = std::chrono::steady_clock::now();
    while (!list.empty()) {
      // An entry leaves the list and the count whether it is usable or not; an unusable one closes
      // its socket when it goes out of scope.
      Idle entry = std::move(list.back());
      list.pop_back();
      count->give_back(key);
      char byte = 0;
      // Closed by the origin (0), or sending what nobody asked for (> 0).
      const auto peeked = ::recv(entry.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      // An open, quiet connection has nothing to read, which the non-blocking peek reports as
      // EAGAIN. A connection idle for 90 seconds or longer is dropped even then.
      if (now - entry.since < kIdleLife && peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return std::move(entry.socket);
    }
    return std::nullopt;
  }

  void put(const std::string& key, tcp::socket socket) {
    if (!count->take(key, kIdlePerHost)) return;
    core::MutexLock lock(mutex);
    idle[key].push_back(Idle{std::move(socket), std::chrono::steady_clock::now()});
  }

  // The count can outlive a single lane, so what is still idle here must be given back, or other
  // lanes would find the limit used up.
  ~PlainLane() {
    core::MutexLock lock(mutex);
    for (const auto& [key, list] : idle)
      for (std::size_t i = 0; i < list.size(); ++i) count->give_back(key);
  }
};

// ---- the response --------------------------------------------------------------

PlainResponse::PlainResponse(std::shared_ptr<PlainLane> lane, tcp::socket socket, std::string key, std::string url,
                             std::chrono::steady_clock::time_point deadline)
    : lane_(std::move(lane)),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      key_(std::move(key)),
      url_(std::move(url)),
      started_(std::chrono::steady_clock::now()),
      deadline_(deadline) {}

PlainResponse::~PlainResponse() = default;

void PlainResponse::start_timer() {
  // The whole exchange, body included, ends at the deadline.
  timer_.expires_at(deadline_);
  // A weak pointer, so the waiting timer does not keep an abandoned response alive. It needs an
  // owning shared_ptr to exist, which is why fetch_once calls start_timer after make_shared and
  // the constructor does not.
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    const auto self = weak.lock();
    if (error || !self || self->ended_) return;
    self->timed_out_ = true;
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

void PlainResponse::cancel() {
  asio::dispatch(socket_.get_executor(), [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || self->ended_) return;
    self->cancelled_ = true;
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

void PlainResponse::finish(bool reusable) {
  // Set first: a timer or cancel handler that runs later sees it and leaves the moved or closed
  // socket alone.
  ended_ = true;
  timer_.cancel();
  if (reusable && socket_.is_open()) {
    lane_->put(key_, std::move(socket_));
  } else {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
}

net::Error PlainResponse::failure(std::string cause) const {
  // A timeout outranks the given cause, which is then just the error of the closed socket. The
  // byte count covers what came off the wire for the body, chunk framing included.
  if (timed_out_) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    return net::Error(net::ErrorKind::timeout, net::ErrorPhase::body, url_,
                      {"operation timed out", fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                                          took.count(), received_)});
  }
  return net::Error(net::ErrorKind::body, net::ErrorPhase::body, url_, {std::move(cause)});
}

// Turns raw bytes into payload in place and ends the exchange when the framing says the body is
// over. With close framing the end of the connection is the proper end, so `last` starts as
// `at_eof`.
void PlainResponse::take_in(std::string& buffer, bool at_eof) {
  received_ += buffer.size();
  bool last = at_eof;
  bool surplus = false;
  std::optional<std::string> broken;
  switch (head_.framing) {
    case PlainHead::Framing::length:
      // With 10 bytes left and 12 received, the buffer is cut to 10, left_ reaches 0 and the
      // surplus keeps the connection out of the pool.
      if (buffer.size() > left_) {
        buffer.resize(static_cast<std::size_t>(left_));
        surplus = true;
      }
      left_ -= buffer.size();
      if (at_eof && left_ > 0) broken = fmt::format("transfer closed with {} bytes remaining to read", left_);
      last = left_ == 0;
      break;
    case PlainHead::Framing::chunked:
      buffer.resize(chunks_.decode(buffer.data(), buffer.size()));
      if (chunks_.error()) broken = *chunks_.error();
      else if (at_eof && !chunks_.done()) broken = "transfer closed with outstanding read data remaining";
      last = chunks_.done();
      surplus = chunks_.surplus();
      break;
    case PlainHead::Framing::none:
      surplus = !buffer.empty();
      buffer.clear();
      last = true;
      break;
    case PlainHead::Framing::close:
      break;
  }
  // What arrived before the break still goes to the reader; the failure
  // comes after it.
  if (broken) {
    failed_ = failure(std::move(*broken));
    finish(false);
  } else if (last) {
    // Unasked bytes behind the body would be taken for the next answer's head, so such a
    // connection is closed, as is one that reached its end.
    finish(head_.keep_alive && !at_eof && !surplus);
  }
}

// Returns true with payload in `buffer`, false at the end, or the error once the good bytes are
// out. It loops because a read may bring chunk framing alone, or the sink may take everything.
core::Task<net::Result<bool>> PlainResponse::next_chunk_into(std::string& buffer, net::BodySink sink) {
  for (;;) {
    // Already unframed by get, so it does not pass through take_in again.
    if (!pending_.empty()) {
      buffer.swap(pending_);
      pending_.clear();
    } else {
      if (failed_) co_return std::unexpected(*failed_);
      if (ended_) co_return false;
      if (cancelled_) co_return std::unexpected(failure("the transfer was cancelled"));
      std::size_t want = kStreamReadSize;
      // Never asks beyond the body. left_ is above 0 here, since take_in ends the exchange when it
      // reaches 0, so the read is not empty.
      if (head_.framing == PlainHead::Framing::length)
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left_));
      // Room for the read without clearing it first.
      buffer.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
      auto [error, read] = co_await socket_.async_read_some(asio::buffer(buffer.data(), want), kTuple);
      buffer.resize(read);
      // An end of stream goes on to take_in, which judges by the framing whether the body is
      // whole; after a timeout or cancel it is a failure regardless.
      if (error && (error != asio::error::eof || timed_out_ || cancelled_)) {
        finish(false);
        co_return std::unexpected(
            failure(cancelled_ ? "the transfer was cancelled" : "Failure when receiving data from the peer"));
      }
      take_in(buffer, static_cast<bool>(error));
    }
    if (sink && !buffer.empty()) buffer.erase(0, std::min(sink(buffer.data(), buffer.size()), buffer.size()));
    if (!buffer.empty()) co_return true;
    if (failed_) co_return std::unexpected(*failed_);
    if (ended_ && pending_.empty()) co_return false;
  }
}

// ---- the client ---------------------------------------------------------------

PlainClient::PlainClient(core::Runtime& runtime, TargetGuard guard, net::RedirectPolicy policy,
                         net::ProxyEnvironment environment, std::shared_ptr<net::SharedIdleCount> idle, std::size_t lanes)
    : runtime_(runtime), guard_(std::move(guard)), policy_(std::move(policy)), environment_(std::move(environment)) {
  // At least one lane, since fetch_once picks by the remainder of the index by lanes_.size(),
  // which must not be 0.
  for (std::size_t i = 0; i < std::max<std::size_t>(lanes, 1); ++i) {
    auto lane = std::make_shared<PlainLane>();
    lane->count = idle;
    lanes_.push_back(std::move(lane));
  }
}

// get asks this for redirect targets only; for the first URL the caller must ask.
bool PlainClient::serves(const core::url::Url& url) const {
  if (url.scheme() != "http" || !url.username().empty() || !url.password().empty()) return false;
  return environment_.proxy_for("http", url.hostname()) == nullptr;
}

namespace {

// The addresses to connect to for the URL's host, checked by the guard; none
// when the guard refuses them or the name does not resolve.
core::Task<std::optional<AddressList>> addresses_of(const core::url::Url& url, const TargetGuard& guard) {
  std::string host = url.hostname();
  // An IPv6 literal loses its brackets: "[::1]" becomes "::1".
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto checking = check_stream_host(std::move(host), guard);
  auto checked = co_await std::move(checking);
  if (!checked || checked->empty()) co_return std::nullopt;
  co_return std::move(*checked);
}

// A new connection to the first address that takes it; none when none
// does. The deadline ends the attempts (`timed_out`).
core::Task<std::optional<tcp::socket>> connect_to(asio::any_io_executor executor, const AddressList& addresses,
                                                  std::uint16_t port, std::chrono::steady_clock::time_point deadline,
                                                  bool& timed_out) {
  // Connects to the very addresses the guard checked, without a second lookup. The deadline is one
  // for the whole list, not one per address.
  for (const auto& address : addresses) {
    // The timer's handler may still run after this frame moved on: it holds
    // what it touches.
    auto socket = std::make_shared<tcp::socket>(executor);
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([socket, expired](const boost::system::error_code& error) {
      if (error) return;
      *expired = true;
      boost::system::error_code ignored;
      socket->close(ignored);
    });
    auto [error] = co_await socket->async_connect(tcp::endpoint(address, port), kTuple);
    timer.cancel();
    // Tested before `error`: the timer's close makes the connect fail, which would otherwise read
    // as a refusal and move on to the next address.
    if (*expired) {
      timed_out = true;
      co_return std::nullopt;
    }
    if (error) continue;
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    socket->set_option(asio::socket_base::keep_alive(true), ignored);
    co_return std::move(*socket);
  }
  co_return std::nullopt;
}

}  // namespace

// Gives the response with its head read, HandOver when the usual client should try, or an error;
// the errors made here are timeouts only.
core::Task<PlainFetch> PlainClient::fetch_once(std::size_t lane_index, const core::url::Url& url, const net::Headers& headers,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::chrono::milliseconds timeout) const {
  const auto executor = co_await asio::this_coro::executor;
  const auto& lane = lanes_[lane_index % lanes_.size()];
  const std::uint16_t port = url.port_or_default().value_or(80);
  const std::string key = fmt::format("http://{}:{} ", url.hostname(), port);
  const std::string href = url.href();

  std::string head;
  head.reserve(512);
  head.append("GET ").append(url.pathname());
  if (url.query()) head.append("?").append(*url.query());
  head.append(" HTTP/1.1\r\nHost: ").append(url.host()).append("\r\n");
  for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
  head.append("\r\n");

  std::optional<AddressList> addresses;
  // A pooled connection first; when the origin closed it meanwhile, one
  // fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only the first attempt asks the pool, so a second stale connection cannot use up the retry.
    // A fresh connection is not retried: its failures return.
    std::optional<tcp::socket> socket = attempt == 0 ? lane->take(key) : std::nullopt;
    const bool reused = socket.has_value();
    if (!socket) {
      if (!addresses) {
        auto resolving = addresses_of(url, guard_);
        addresses = co_await std::move(resolving);
        if (!addresses) co_return HandOver{};
      }
      bool timed_out = std::chrono::steady_clock::now() >= deadline;
      if (!timed_out) {
        auto connecting = connect_to(executor, *addresses, port, deadline, timed_out);
        socket = co_await std::move(connecting);
      }
      if (timed_out) {
        const auto took = timeout;
        co_return net::Error(net::ErrorKind::timeout, net::ErrorPhase::connecting, href,
                             {"operation timed out", fmt::format("Connection timed out after {} milliseconds", took.count())});
      }
      if (!socket) co_return HandOver{};
    }
    auto response = std::make_shared<PlainResponse>(lane, std::move(*socket), key, href, deadline);
    response->start_timer();
    auto [write_error, written] = co_await asio::async_write(response->socket_, asio::buffer(head), kTuple);
    if (response->timed_out_) {
      response->finish(false);
      co_return net::Error(net::ErrorKind::timeout, net::ErrorPhase::sending, href, {"operation timed out"});
    }
    if (write_error) {
      response->finish(false);
      if (reused) continue;
      co_return HandOver{};
    }

    std::string in;
    in.resize_and_overwrite(kStreamReadSize, [](char*, std::size_t size) { return size; });
    std::size_t have = 0;
    HeadParse parsed;
    for (;;) {
      auto [error, read] = co_await response->socket_.async_read_some(asio::buffer(in.data() + have, in.size() - have), kTuple);
      have += read;
      if (response->timed_out_) {
        response->finish(false);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - response->started_);
        co_return net::Error(net::ErrorKind::timeout, net::ErrorPhase::sending, href,
                             {"operation timed out",
                              fmt::format("Operation timed out after {} milliseconds with 0 bytes received", took.count())});
      }
      if (error) break;
      parsed = parse_plain_head(std::string_view(in.data(), have));
      // The buffer does not grow: a head that fills it without ending counts as not complete and
      // is handed over.
      if (parsed.state != HeadParse::State::incomplete || have == in.size()) break;
    }
    if (parsed.state != HeadParse::State::complete) {
      response->finish(false);
      // A pooled connection that ended before it answered at all.
      if (reused && have == 0) continue;
      co_return HandOver{};
    }
    response->head_ = std::move(parsed.head);
    response->left_ = response->head_.length;
    in.resize(have);
    in.erase(0, parsed.size);
    // Still raw bytes: get runs them through take_in and stores the payload back here.
    response->pending_ = std::move(in);
    co_return response;
  }
  co_return HandOver{};
}

core::Task<PlainFetch> PlainClient::get(std::size_t lane_index, const core::url::Url& url, PlainRequest request) const {
  // One deadline for the whole chain; each redirect gets what is left of it.
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  core::url::Url current = url;
  // The URLs requested so far, as the redirect policy sees them.
  std::vector<std::string> chain;
  for (;;) {
    chain.push_back(current.href());
    auto fetching = fetch_once(lane_index, current, request.headers, deadline, request.timeout);
    auto fetched = co_await std::move(fetching);
    auto* answer = std::get_if<std::shared_ptr<PlainResponse>>(&fetched);
    if (answer == nullptr) co_return fetched;
    const std::shared_ptr<PlainResponse> response = std::move(*answer);

    const auto location = net::find_header(response->head_.headers, "Location");
    if (net::is_redirect_status(response->head_.status) && location) {
      // Followed as the usual client follows it: under the redirect policy,
      // which may look the next host up, so off the lane.
      response->finish(false);
      const auto next = core::url::parse(*location, &current);
      if (!next)
        co_return net::Error(net::ErrorKind::redirect, net::ErrorPhase::redirect, chain.back(),
                             {"invalid redirect location"});
      auto deciding = core::run_blocking(runtime_.blocking(),
                                         [policy = &policy_, seen = chain, to = next->href()] { return (*policy)(seen, to); });
      auto decision = co_await std::move(deciding);
      // Two layers: the outer error is the blocking call's own, the inner one the policy's
      // refusal. The value inside says whether to follow.
      if (!decision || !*decision)
        co_return net::Error(net::ErrorKind::redirect, net::ErrorPhase::redirect, chain.back(),
                             {decision ? std::move(decision->error()) : std::move(decision.error())});
      // A redirect the policy stops is the answer; one that leaves the plain
      // case goes to the usual client, from the start.
      if (**decision) {
        if (!serves(*next)) co_return HandOver{};
        current = *next;
        continue;
      }
    }

    // What came with the head, framed as the rest will be.
    std::string first = std::move(response->pending_);
    // A short body may end right here: take_in then calls finish, and the connection can be back
    // in the pool before the caller reads the first piece.
    response->take_in(first, false);
    // The head hook's sink takes it at once: the page then gets the head
    // and the body's first piece in one write.
    net::BodySink sink = request.on_head ? request.on_head(response->head_.status, response->head_.headers) : nullptr;
    if (sink && !first.empty()) first.erase(0, std::min(sink(first.data(), first.size()), first.size()));
    // What the sink left is now payload, the first thing next_chunk_into hands out.
    response->pending_ = std::move(first);
    co_return response;
  }
}

}  // namespace melvra::stream
