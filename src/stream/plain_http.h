// The stream proxy's own HTTP/1.1 reader for the plain case: a GET of an
// http:// target with no proxy in between, run on the page connection's lane
// with no libcurl transfer around it. It keeps to the well-formed everyday
// answer; anything else it does not take on, and says so before anything
// reached the page, so that the caller sends the request through the usual
// client from the start:
//   - a connection that cannot be made, or a name the guard refuses,
//   - a head that is not HTTP/1.0 or 1.1, too large, or malformed,
//   - a 1xx status,
//   - a redirect to a target that is not a plain case (one to a plain case
//     is followed here, under the same policy as the usual client's),
//   - a transfer coding other than chunked alone, or a length with it.
// A pooled connection the origin has closed is replaced by a fresh one once,
// before anything was sent to the page.
//
//   auto fetched = co_await plain->get(url, std::move(request));
//   if (auto* response = std::get_if<std::shared_ptr<PlainResponse>>(&fetched)) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/mutex.h"
#include "core/runtime.h"
#include "core/url/url.h"
#include "net/client.h"
#include "net/proxy.h"
#include "stream/target.h"

namespace melvra::stream {

// ---- reading ----------------------------------------------------------------

// The most bytes the proxy takes from an upstream connection in one read.
inline constexpr std::size_t kStreamReadSize = 64 * 1024;

// The most bytes a response head may take; a larger one is left to the
// usual client.
inline constexpr std::size_t kMaxPlainHead = 32 * 1024;

struct PlainHead {
  enum class Framing : std::uint8_t { none, length, chunked, close };
  unsigned status = 0;
  net::Headers headers;
  Framing framing = Framing::close;
  std::uint64_t length = 0;  // for Framing::length
  bool keep_alive = false;
};

struct HeadParse {
  enum class State : std::uint8_t { incomplete, unusual, complete };
  State state = State::incomplete;
  PlainHead head;
  std::size_t size = 0;  // the head's bytes, the empty line included
};

// Reads the response head at the start of `bytes`.
HeadParse parse_plain_head(std::string_view bytes);

// Takes the chunked framing off a body as it arrives.
class ChunkDecoder {
 public:
  // Decodes `size` bytes at `data` in place: the payload among them moves
  // to the front and its size is returned. A malformed frame stops it (see
  // `error`); bytes after the end of the body are left out (see `surplus`).
  std::size_t decode(char* data, std::size_t size);
  // Why the body is malformed, once it is.
  const std::optional<std::string>& error() const { return error_; }
  bool done() const { return state_ == State::done; }
  // Bytes seen after the body's end.
  bool surplus() const { return surplus_; }

 private:
  enum class State : std::uint8_t {
    size, extension, size_lf, data, data_cr, data_lf, trailer, trailer_lf, line_start, end_lf, done, failed
  };
  State state_ = State::size;
  std::uint64_t left_ = 0;
  int digits_ = 0;
  bool surplus_ = false;
  std::optional<std::string> error_;
};

// ---- fetching ---------------------------------------------------------------

class PlainClient;
struct PlainLane;

// One answer, its body read on request. Lives on the lane that fetched it.
class PlainResponse : public std::enable_shared_from_this<PlainResponse> {
 public:
  PlainResponse(std::shared_ptr<PlainLane> lane, boost::asio::ip::tcp::socket socket, std::string key, std::string url,
                std::chrono::steady_clock::time_point deadline);
  ~PlainResponse();

  unsigned status() const { return head_.status; }
  const net::Headers& headers() const { return head_.headers; }
  // As net::Response::next_chunk_into: the next piece into `buffer`, the
  // bytes `sink` takes first; false at the end of the body.
  core::Task<net::Result<bool>> next_chunk_into(std::string& buffer, net::BodySink sink);
  bool transfer_ended() const { return ended_; }
  // Ends the transfer; the connection is not reused.
  void cancel();

 private:
  friend class PlainClient;
  void start_timer();
  void finish(bool reusable);
  net::Error failure(std::string cause) const;
  // Applies the framing to the bytes just read (all that came, `at_eof`
  // when the connection ended): `buffer` keeps the body's bytes among them.
  // Ends the transfer at the body's end, or when it broke (`failed_`).
  void take_in(std::string& buffer, bool at_eof);

  std::shared_ptr<PlainLane> lane_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::string key_;
  std::string url_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point deadline_;
  PlainHead head_;
  ChunkDecoder chunks_;
  std::uint64_t left_ = 0;
  std::uint64_t received_ = 0;
  // Body bytes that came with the head and were not taken yet.
  std::string pending_;
  std::optional<net::Error> failed_;
  bool ended_ = false;
  bool cancelled_ = false;
  bool timed_out_ = false;
};

struct PlainRequest {
  net::Headers headers;  // besides Host
  std::chrono::milliseconds timeout{60000};
  net::HeadHook on_head;
};

struct HandOver {};  // to the usual client, from the start
using PlainFetch = std::variant<HandOver, net::Error, std::shared_ptr<PlainResponse>>;

class PlainClient {
 public:
  // The guard and redirect policy of the usual client, and the proxy
  // variables as it read them; `idle` counts the idle connections with the
  // usual client's.
  PlainClient(core::Runtime& runtime, TargetGuard guard, net::RedirectPolicy policy, net::ProxyEnvironment environment,
              std::shared_ptr<net::SharedIdleCount> idle, std::size_t lanes);

  // Whether `url` is one this client fetches: http, no user name, and no
  // proxy variable that names a proxy for it.
  bool serves(const core::url::Url& url) const;

  // Runs on the lane `lane`, whose connections it pools.
  core::Task<PlainFetch> get(std::size_t lane, const core::url::Url& url, PlainRequest request) const;

 private:
  // One request, up to its head; the head hook is not called yet.
  core::Task<PlainFetch> fetch_once(std::size_t lane, const core::url::Url& url, const net::Headers& headers,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::chrono::milliseconds timeout) const;

  core::Runtime& runtime_;
  TargetGuard guard_;
  net::RedirectPolicy policy_;
  net::ProxyEnvironment environment_;
  std::vector<std::shared_ptr<PlainLane>> lanes_;
};

}  // namespace melvra::stream
