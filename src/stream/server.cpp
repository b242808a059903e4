#include "stream/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/uio.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <span>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crash.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/storage.h"
#include "core/url/url.h"
#include "stream/media_host.h"
#include "stream/playlist.h"
#include "stream/upstream.h"

namespace melvra::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "melvra::stream";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
// Asks for the body without content coding, so that Content-Length and
// Content-Range describe the bytes the page gets.
constexpr std::string_view kAcceptEncoding = "identity;q=1, *;q=0";
constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegurl";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

constexpr auto kHeadTimeout = std::chrono::seconds(15);
constexpr auto kRetryTimeout = std::chrono::seconds(5);
constexpr auto kWarmUpTimeout = std::chrono::seconds(30);
// How long a connection may sit between requests, or take to send one.
constexpr auto kIdleTimeout = std::chrono::seconds(75);
// How long one write to a page that does not read may stall.
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxDescription = 300;
// A playlist is text; anything larger is not one worth holding in memory.
constexpr std::size_t kMaxPlaylist = std::size_t{16} << 20;
constexpr std::size_t kMaxRequestHeader = 16 * 1024;
constexpr std::size_t kMaxRequestBody = 64 * 1024;

// The page origins of the app's own pages; a request from any other page
// that names its origin is refused.
bool is_app_origin(std::string_view origin) {
  static constexpr std::array<std::string_view, 4> kOrigins = {
      "melvra-app://localhost", "http://melvra-app.localhost", "https://melvra-app.localhost", "null"};
  return std::ranges::find(kOrigins, origin) != kOrigins.end();
}

bool is_own_host(std::string_view host, std::uint16_t port) {
  const std::string suffix = fmt::format(":{}", port);
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  return host == "127.0.0.1" || net::header_name_equals(host, "localhost");
}

bool is_visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// "ftp://h/x", "data:audio/mpeg,..." have a scheme; "host:8080/a.mp3" is a
// host and port.
bool has_own_scheme(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return false;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  if (!std::ranges::all_of(text.substr(0, colon), is_scheme_char)) return false;
  const std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) return true;
  const std::string_view port = rest.substr(0, rest.find_first_of("/?#"));
  return port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
}

// At most `limit` code points of UTF-8 text.
std::string cut_characters(std::string text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count == limit) {
      text.resize(i);
      break;
    }
    ++count;
  }
  return text;
}

// ---- answers --------------------------------------------------------------

// An upstream answer whose body is streamed to the page: the usual client's
// or the plain reader's.
class UpstreamBody {
 public:
  virtual ~UpstreamBody() = default;
  virtual unsigned status() const = 0;
  virtual const net::Headers& headers() const = 0;
  virtual core::Task<net::Result<bool>> next_chunk_into(std::string& buffer, net::BodySink sink) = 0;
  virtual bool transfer_ended() const = 0;
  virtual void cancel() = 0;
};

class ClientBody final : public UpstreamBody {
 public:
  explicit ClientBody(net::Response response) : response_(std::move(response)) {}
  unsigned status() const override { return response_.status(); }
  const net::Headers& headers() const override { return response_.headers(); }
  core::Task<net::Result<bool>> next_chunk_into(std::string& buffer, net::BodySink sink) override {
    return response_.next_chunk_into(buffer, std::move(sink));
  }
  bool transfer_ended() const override { return response_.transfer_ended(); }
  void cancel() override { response_.cancel(); }

 private:
  net::Response response_;
};

class PlainBody final : public UpstreamBody {
 public:
  explicit PlainBody(std::shared_ptr<PlainResponse> response) : response_(std::move(response)) {}
  unsigned status() const override { return response_->status(); }
  const net::Headers& headers() const override { return response_->headers(); }
  core::Task<net::Result<bool>> next_chunk_into(std::string& buffer, net::BodySink sink) override {
    return response_->next_chunk_into(buffer, std::move(sink));
  }
  bool transfer_ended() const override { return response_->transfer_ended(); }
  void cancel() override { response_->cancel(); }

 private:
  std::shared_ptr<PlainResponse> response_;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// The head of a streamed answer as the transfer's head hook rendered it.
struct EarlyHead {
  std::string bytes;
  std::size_t sent = 0;  // how much of `bytes` is on the wire
  bool keep_alive = true;
};

struct Answer {
  unsigned status = 200;
  Fields fields;
  std::string body;
  // Set for a streamed body, whose fields come from the upstream head (see
  // append_streamed_fields); `fields` and `body` are then unused.
  std::shared_ptr<UpstreamBody> stream;
  std::string_view fallback_type;
  // Set when the transfer's head hook rendered the head (see PageLink).
  bool early = false;
  // The one origin that may read the answer; none: every origin may.
  std::optional<std::string> reader_origin;
};

Answer text_answer(unsigned status, std::string text) {
  return Answer{status, {{"Content-Type", std::string(kTextType)}}, std::move(text), nullptr, {}, false, {}};
}

void copy_header(Fields& fields, const net::Headers& from, std::string_view name) {
  if (const auto value = net::find_header(from, name)) fields.emplace_back(std::string(name), std::string(*value));
}

bool is_bodiless_status(unsigned status) { return status == 204 || status == 304 || status < 200; }

// ---- heads ----------------------------------------------------------------

// One field line; a value that could end the line early is left out.
void append_field(std::string& head, std::string_view name, std::string_view value) {
  if (!net::is_valid_header_value(value)) return;
  head.append(name).append(": ").append(value).append("\r\n");
}

void start_head(std::string& head, unsigned status, unsigned version) {
  head.reserve(512);
  head.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  std::array<char, 16> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), status).ptr;
  head.append(digits.data(), end).append(" ");
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  head.append(reason.data(), reason.size()).append("\r\n");
}

// The fields every answer carries, then the framing fields as the page's
// HTTP version wants them, and the end of the head. An answer for one
// `reader_origin` alone names it where the others allow every origin.
void finish_head(std::string& head, unsigned version, bool keep_alive, bool chunked,
                 const std::optional<std::string>& reader_origin = std::nullopt) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kCors = {{
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
      {"Access-Control-Max-Age", "86400"},
  }};
  static const std::string kCorsLines = [] {
    std::string lines;
    for (const auto& [name, value] : kCors) lines.append(name).append(": ").append(value).append("\r\n");
    return lines;
  }();
  if (reader_origin) {
    append_field(head, kCors[0].first, *reader_origin);
    for (const auto& [name, value] : std::span(kCors).subspan(1)) append_field(head, name, value);
    head += "Vary: Origin\r\n";
  } else {
    head += kCorsLines;
  }
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
  if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
  head += "\r\n";
}

std::string render_head(unsigned status, const Fields& fields, unsigned version, bool keep_alive, bool chunked,
                        const std::optional<std::string>& reader_origin) {
  std::string head;
  start_head(head, status, version);
  for (const auto& [name, value] : fields) append_field(head, name, value);
  finish_head(head, version, keep_alive, chunked, reader_origin);
  return head;
}

// The fields of an answer that streams an upstream body: its type (or the
// one the target's extension stands for), its range and length.
void append_streamed_fields(std::string& head, const net::Headers& upstream, std::string_view fallback_type) {
  append_field(head, "Accept-Ranges", "bytes");
  append_field(head, "Content-Type", net::find_header(upstream, "Content-Type").value_or(fallback_type));
  for (const std::string_view name : {std::string_view("Content-Range"), std::string_view("Content-Length")}) {
    if (const auto value = net::find_header(upstream, name)) append_field(head, name, *value);
  }
}

std::string render_streamed_head(unsigned status, const net::Headers& upstream, std::string_view fallback_type,
                                 unsigned version, bool keep_alive, bool chunked) {
  std::string head;
  start_head(head, status, version);
  append_streamed_fields(head, upstream, fallback_type);
  finish_head(head, version, keep_alive, chunked);
  return head;
}

// What a page's request shares with the transfer it starts: the page's
// socket and how to answer it. Once the request is over (`live` false), the
// transfer's hook and sink leave the socket alone.
struct PageLink {
  int fd = -1;
  unsigned version = 11;
  bool keep_alive = true;
  bool live = true;
  // Set by the head hook when it rendered the answer's head; its sink sends
  // the head with the body's first piece.
  std::optional<EarlyHead> early;
  // Set when the handler took the answer over: a head the hook's sink has
  // not sent whole by then is the handler's to finish.
  bool taken_over = false;
};

// Writes what it can of `bytes` to the page's socket without waiting.
std::size_t send_now(int fd, const char* bytes, std::size_t size) {
  const ssize_t sent = ::send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

// Answers the page from the transfer itself, the moment the upstream head is
// complete: the head leaves with the first piece of the body, and the rest
// of the body as libcurl reads it, with no round through the handler in
// between. Left to the handler: the statuses that are retried, answers
// without a body or without a length (their framing is the handler's), and
// whatever the socket had no room for.
net::HeadHook early_head_hook(std::shared_ptr<PageLink> link, std::string target) {
  return [link = std::move(link), target = std::move(target)](unsigned status,
                                                              const net::Headers& upstream) -> net::BodySink {
    if (!link->live || status == 502 || status == 503 || status == 504 || is_bodiless_status(status)) return nullptr;
    if (!net::find_header(upstream, "Content-Length")) return nullptr;
    link->early = EarlyHead{
        render_streamed_head(status, upstream, fallback_content_type(target), link->version, link->keep_alive, false),
        0, link->keep_alive};
    return [link](const char* bytes, std::size_t size) -> std::size_t {
      if (!link->live) return 0;
      EarlyHead& head = *link->early;
      if (head.sent == head.bytes.size()) return send_now(link->fd, bytes, size);
      if (link->taken_over) return 0;
      // The head, then the body's first piece, in one write.
      std::array<iovec, 2> pieces{iovec{head.bytes.data() + head.sent, head.bytes.size() - head.sent},
                                  iovec{const_cast<char*>(bytes), size}};
      msghdr message{};
      message.msg_iov = pieces.data();
      message.msg_iovlen = pieces.size();
      const ssize_t sent = ::sendmsg(link->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent <= 0) return 0;
      const std::size_t of_head = std::min(static_cast<std::size_t>(sent), head.bytes.size() - head.sent);
      head.sent += of_head;
      return static_cast<std::size_t>(sent) - of_head;
    };
  };
}

std::string range_for_log(const std::optional<std::string>& range) {
  return range ? fmt::format("Some(\"{}\")", *range) : std::string("None");
}

net::Request get_request(const std::string& target, const std::optional<std::string>& range,
                         std::chrono::milliseconds timeout) {
  auto request = net::Request::get(target).header("User-Agent", std::string(kUserAgent));
  request.header("Accept", "*/*");
  request.header("Accept-Encoding", std::string(kAcceptEncoding));
  const MediaHeaders media = media_host_headers(target);
  if (media.origin) request.header("Origin", std::string(*media.origin));
  if (media.referer) request.header("Referer", std::string(*media.referer));
  if (range) request.header("Range", *range);
  request.timeout = timeout;
  return request;
}

// The whole playlist body; an empty text when the body breaks off, which the
// player takes for a playlist with nothing to play. The error refuses one
// larger than we hold.
core::Task<std::expected<std::string, std::string>> read_playlist(net::Response& response, std::string_view target) {
  std::string text;
  for (;;) {
    auto reading = response.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) {
      MELVRA_ERROR(kLogTarget, log::tag::stream_server, "Request to {} failed: {}", core::url::for_log(target),
                   describe_upstream_error(chunk.error()));
      co_return std::string();
    }
    if (!*chunk) co_return text;
    if (text.size() + (*chunk)->size() > kMaxPlaylist) {
      response.cancel();
      co_return std::unexpected(std::string("body: the playlist is larger than 16 MiB"));
    }
    if (text.empty()) text = std::move(**chunk);
    else text += **chunk;
  }
}

Answer upstream_failure(std::string_view target, const net::Error& error) {
  const std::string description = describe_upstream_error(error);
  MELVRA_ERROR(kLogTarget, log::tag::stream_server, "Request to {} failed: {}", core::url::for_log(target), description);
  return text_answer(502, "Upstream error: " + description);
}

struct PageRequest {
  bool head = false;
  // The upstream client lane of the page's connection.
  std::size_t lane = 0;
  // The target as the page named it, its scheme repaired: what is fetched,
  // and the key of its failure record.
  std::string target;
  std::optional<std::string> range;
  std::shared_ptr<PageLink> link;
};

core::Task<Answer> handle_stream(std::shared_ptr<StreamState> state, PageRequest page) {
  const std::string& target = page.target;
  const auto url = core::url::parse(target);
  if (!url) co_return text_answer(400, "Malformed target URL");
  // A name may have to be looked up, which blocks: that check runs off the
  // workers. An address needs no lookup and is checked at once.
  std::optional<std::string> refusal;
  const auto host = url->host_kind();
  if (host == core::url::HostKind::ipv4 || host == core::url::HostKind::ipv6) {
    refusal = validate_stream_target(*url, state->guard);
  } else {
    auto checking = core::run_blocking(state->runtime.blocking(), [url = *url, guard = state->guard] {
      return validate_stream_target(url, guard);
    });
    auto checked = co_await std::move(checking);
    refusal = checked ? std::move(*checked) : std::optional(checked.error());
  }
  if (refusal) {
    MELVRA_WARN(kLogTarget, log::tag::stream_server, "Blocked request to {}: {}", core::url::for_log(target), *refusal);
    const bool bad_request = refusal->starts_with("Invalid URL scheme") || refusal->starts_with("Missing host");
    co_return text_answer(bad_request ? 400 : 403, std::move(*refusal));
  }

  const UpstreamHandle client = state->current_client();
  const net::Client* const upstream = client->lane(page.lane);
  if (upstream == nullptr) co_return text_answer(502, "Upstream error: request: the stream client is unavailable");

  const bool playlist = target.find(".m3u8") != std::string::npos || target.find("hls_playlist") != std::string::npos;
  // A playlist is rewritten whole: a byte range of the upstream text would
  // come back as a rewritten fragment that claims to be complete.
  if (playlist) page.range.reset();

  if (page.head) {
    auto request = net::Request::head(target).header("User-Agent", std::string(kUserAgent));
    request.timeout = kHeadTimeout;
    auto sending = upstream->send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return text_answer(502, "Upstream HEAD error: " + response.error().text_without_url());
    Answer answer{response->status(), {{"Accept-Ranges", "bytes"}}, {}, nullptr, {}, false};
    copy_header(answer.fields, response->headers(), "Content-Type");
    // The length of an upstream playlist is not the length of its rewrite.
    if (!playlist) copy_header(answer.fields, response->headers(), "Content-Length");
    co_return answer;
  }

  const auto started = std::chrono::steady_clock::now();
  auto request = get_request(target, page.range, state->stream_timeout);
  // A playlist is read whole anyway: in pieces of up to a quarter of the
  // largest one taken, a usual playlist arrives in one piece, without the
  // transfer pausing for the reader between pieces.
  if (playlist) request.body_buffer_limit = kMaxPlaylist / 4;
  else request.on_head = early_head_hook(page.link, target);
  // The body streamed to the page; the usual client's answer until then.
  std::shared_ptr<UpstreamBody> body;
  std::optional<net::Response> response;
  // A plain http:// target with no proxy to go through is read on this lane
  // by our own reader, unless it hands the request back.
  if (!playlist && client->plain && client->plain->serves(*url)) {
    auto fetching = client->plain->get(page.lane, *url, PlainRequest{request.headers, state->stream_timeout, request.on_head});
    auto fetched = co_await std::move(fetching);
    if (const auto* failed = std::get_if<net::Error>(&fetched)) co_return upstream_failure(target, *failed);
    if (auto* plain = std::get_if<std::shared_ptr<PlainResponse>>(&fetched))
      body = std::make_shared<PlainBody>(std::move(*plain));
  }
  if (!body) {
    auto sending = upstream->send(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return upstream_failure(target, sent.error());
    response.emplace(std::move(*sent));
  }
  const unsigned status = body ? body->status() : response->status();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  MELVRA_INFO(kLogTarget, log::tag::stream_perf, "Upstream TTFB: {}ms | Status: {} | Range: {}", waited.count(),
              status, range_for_log(page.range));

  if (status == 502 || status == 503 || status == 504) {
    auto retry = net::Request::get(target).header("User-Agent", std::string(kUserAgent));
    retry.header("Accept", "*/*");
    if (page.range) retry.header("Range", *page.range);
    retry.timeout = kRetryTimeout;
    auto resending = upstream->send(std::move(retry));
    auto second = co_await std::move(resending);
    if (second && second->status() >= 200 && second->status() <= 299) {
      body.reset();
      response.emplace(std::move(*second));
    }
  }

  // Only a playlist is rewritten: an error page passes through as it came.
  if (playlist && response && response->status() >= 200 && response->status() <= 299) {
    auto reading = read_playlist(*response, target);
    auto text = co_await std::move(reading);
    if (!text) co_return text_answer(502, "Upstream error: " + text.error());
    std::string rewritten = rewrite_playlist(*text, target, state->port);
    Answer answer{200, {{"Content-Type", std::string(kPlaylistType)}}, std::move(rewritten), nullptr, {}, false};
    answer.fields.emplace_back("Content-Length", std::to_string(answer.body.size()));
    co_return answer;
  }

  Answer answer;
  answer.early = page.link->early.has_value();
  answer.fallback_type = fallback_content_type(target);
  answer.stream = body ? std::move(body) : std::make_shared<ClientBody>(std::move(*response));
  answer.status = answer.stream->status();
  co_return answer;
}

// ---- connections ----------------------------------------------------------

// A completion condition that lets each write call take all that is left,
// where asio's usual one stops every call at 64 KiB: a piece of a body then
// leaves in one system call when the socket has room, instead of one round
// through the event loop per 64 KiB.
auto all_at_once(std::size_t size) {
  return [size](const boost::system::error_code& error, std::size_t written) -> std::size_t {
    return error ? 0 : size - written;
  };
}

using Request = http::request<http::string_body>;

// The failure a GET of /stream leaves for its target (none for a success),
// as the page may later read it from /failure.
std::optional<FailureLog::Failure> failure_of(const Answer& answer) {
  if (answer.status < 400) return std::nullopt;
  if (!answer.stream) return FailureLog::Failure{answer.status, answer.body};
  // An error page of the upstream server, passed on as it came.
  const auto reason = http::obsolete_reason(static_cast<http::status>(answer.status));
  return FailureLog::Failure{answer.status, fmt::format("the server answered {} {}", answer.status,
                                                        std::string_view(reason.data(), reason.size()))};
}

// GET /failure?url=<target>: the last failure of /stream for the same target
// as {"status", "error"}, or null. Only the app's own pages may read it: a
// request that names no origin, or one that is not theirs, is refused, and
// the answer is readable by that origin alone.
Answer failure_answer(const StreamState& state, const Request& request, std::string_view query) {
  const auto origin = request.find(http::field::origin);
  if (origin == request.end() || origin->value() == "null") return text_answer(403, "Origin not allowed");
  Answer answer{200, {{"Content-Type", "application/json"}}, "null", nullptr, {}, false, std::string(origin->value())};
  if (request.method() != http::verb::get) {
    answer.status = 405;
    answer.fields = {{"Allow", "GET"}};
    answer.body.clear();
    return answer;
  }
  const auto target = target_from_query(query);
  if (!target) return text_answer(400, "Missing url parameter");
  if (const auto failure = state.failures.find(repair_scheme(decode_target(*target)))) {
    answer.body = nlohmann::json{{"status", failure->status}, {"error", failure->error}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return answer;
}

core::Task<Answer> route(std::shared_ptr<StreamState> state, const Request& request, std::size_t lane,
                         std::shared_ptr<PageLink> link) {
  const std::string_view host = request[http::field::host];
  if (!is_own_host(host, state->port)) co_return text_answer(403, "Host not allowed");
  if (const auto origin = request.find(http::field::origin); origin != request.end()) {
    if (!is_app_origin(origin->value())) co_return text_answer(403, "Origin not allowed");
  }

  const std::string_view target = request.target();
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path == "/failure") co_return failure_answer(*state, request, query);
  if (path != "/stream") co_return Answer{404, {}, {}, nullptr, {}, false, {}};

  switch (request.method()) {
    case http::verb::options:
      co_return Answer{204, {}, {}, nullptr, {}, false, {}};
    case http::verb::get:
    case http::verb::head: {
      const auto named = target_from_query(query);
      if (!named) co_return text_answer(400, "Missing url parameter");
      PageRequest page;
      page.head = request.method() == http::verb::head;
      page.lane = lane;
      page.link = std::move(link);
      page.target = repair_scheme(decode_target(*named));
      // Range goes upstream on GET only, and only as visible ASCII.
      if (const auto range = request.find(http::field::range); range != request.end() && !page.head) {
        if (is_visible_ascii(range->value())) page.range = std::string(range->value());
      }
      const bool head = page.head;
      // The record's key, kept before the request takes the target along.
      std::string key = head ? std::string() : page.target;
      auto handling = handle_stream(state, std::move(page));
      Answer answer = co_await std::move(handling);
      // What a media element got is kept for its page to ask about.
      if (!head) {
        if (auto failure = failure_of(answer)) state->failures.record(key, std::move(*failure));
        else state->failures.clear(key);
      }
      co_return answer;
    }
    default:
      co_return Answer{405, {{"Allow", "GET, HEAD, OPTIONS"}}, {}, nullptr, {}, false, {}};
  }
}

// Watches the page's side of the connection while a body is streamed, and
// ends the upstream transfer as soon as the page hangs up, instead of when
// the next write fails.
void watch_for_hang_up(tcp::socket& socket, std::shared_ptr<UpstreamBody> response, std::shared_ptr<bool> streaming) {
  socket.async_wait(tcp::socket::wait_read, [&socket, response = std::move(response),
                                             streaming = std::move(streaming)](const boost::system::error_code& ec) {
    if (!*streaming || ec == asio::error::operation_aborted) return;
    char byte = 0;
    const auto peeked = ec ? -1 : ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) return;  // a pipelined request, not a hang-up
    if (peeked < 0 && !ec && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      watch_for_hang_up(socket, response, streaming);
      return;
    }
    response->cancel();
  });
}

class Connection {
 public:
  Connection(tcp::socket socket, std::shared_ptr<StreamState> state, std::size_t lane)
      : stream_(std::move(socket)), state_(std::move(state)), lane_(lane) {}

  // The connection's lane: its reads, writes, hang-up watch and upstream
  // transfers all run on the lane's one thread.
  asio::any_io_executor executor() { return stream_.get_executor(); }

  // `self` keeps the connection for as long as it is served.
  core::Task<void> serve(std::shared_ptr<Connection> self) {
    (void)self;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxRequestHeader);
      parser.body_limit(kMaxRequestBody);
      stream_.expires_after(kIdleTimeout);
      auto [read_error, read] = co_await http::async_read(stream_, buffer_, parser, kTuple);
      if (read_error) co_return;  // closed, idle too long, or not HTTP
      Request request = parser.release();

      auto link = std::make_shared<PageLink>();
      link->fd = stream_.socket().native_handle();
      link->version = request.version();
      link->keep_alive = request.keep_alive();
      // The transfer leaves the socket alone once this request is over,
      // however it ends.
      const struct Over {
        PageLink& link;
        ~Over() { link.live = false; }
      } over{*link};

      auto routing = route(state_, request, lane_, link);
      Answer answer = co_await std::move(routing);
      const bool keep = co_await send(*link, request.method() == http::verb::head, std::move(answer));
      if (!keep || !request.keep_alive()) break;
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  // Writes the answer; false when the connection must close after it.
  core::Task<bool> send(PageLink& link, bool head_method, Answer answer) {
    const bool bodiless = head_method || is_bodiless_status(answer.status);
    bool keep_alive = link.keep_alive;
    bool chunked = false;
    std::string head;
    if (answer.early) {
      // The hook's sink sent the head, some of it or none; the rest is ours.
      link.taken_over = true;
      keep_alive = link.early->keep_alive;
      head = link.early->bytes.substr(link.early->sent);
    } else if (!answer.stream) {
      if (!bodiless) {
        std::erase_if(answer.fields, [](const auto& field) { return net::header_name_equals(field.first, "Content-Length"); });
        answer.fields.emplace_back("Content-Length", std::to_string(answer.body.size()));
      }
      head = render_head(answer.status, answer.fields, link.version, keep_alive, false, answer.reader_origin);
    } else {
      const net::Headers& upstream = answer.stream->headers();
      if (!bodiless && !net::find_header(upstream, "Content-Length")) {
        // No length from upstream: chunked to HTTP/1.1 pages, else the end of
        // the connection ends the body.
        if (link.version >= 11) chunked = true;
        else keep_alive = false;
      }
      head = render_streamed_head(answer.status, upstream, answer.fallback_type, link.version, keep_alive, chunked);
    }

    stream_.expires_after(kWriteTimeout);
    if (!answer.stream) {
      // Head and body in one gathered write: the answer leaves in one system
      // call when the socket has room, with no round through the event loop
      // between its head and its body.
      if (bodiless) answer.body.clear();
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(answer.body)};
      auto [error, written] =
          co_await asio::async_write(stream_, pieces, all_at_once(head.size() + answer.body.size()), kTuple);
      co_return !error && keep_alive;
    }
    if (!head.empty()) {
      auto [head_error, head_written] = co_await asio::async_write(stream_, asio::buffer(head), kTuple);
      if (head_error) co_return false;
    }
    if (bodiless) {
      answer.stream->cancel();
      co_return keep_alive;
    }
    auto streamed = relay(answer.stream, chunked, link);
    const bool complete = co_await std::move(streamed);
    co_return complete && keep_alive;
  }

  // Passes the upstream body on chunk by chunk. The next chunk is asked for
  // only after the last one was written, so a slow page slows the upstream
  // transfer down (the client pauses it) instead of filling memory. False
  // when the body did not arrive whole: the connection is then closed without
  // a proper end, so that the page can tell a cut body from a complete one.
  core::Task<bool> relay(std::shared_ptr<UpstreamBody> upstream, bool chunked, const PageLink& link) {
    auto streaming = std::make_shared<bool>(true);
    // A transfer that is over has nothing left to end.
    if (!upstream->transfer_ended()) watch_for_hang_up(stream_.socket(), upstream, streaming);
    const auto stop_watching = [&] {
      *streaming = false;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    };

    // While the page keeps up, the client writes each piece to its socket
    // straight from libcurl's buffer, as it arrives; this loop only writes
    // what the socket had no room for. Chunked framing goes through the loop.
    net::BodySink sink;
    if (!chunked) {
      sink = [fd = link.fd](const char* bytes, std::size_t size) { return send_now(fd, bytes, size); };
    }
    // One buffer goes back and forth with the client: the piece just
    // written lends its storage to the next one, so a flowing body
    // allocates nothing per piece.
    std::string data;
    for (;;) {
      auto reading = upstream->next_chunk_into(data, sink);
      auto more = co_await std::move(reading);
      if (!more || !*more) {
        stop_watching();
        if (!more) co_return false;
        if (chunked) {
          stream_.expires_after(kWriteTimeout);
          auto [end_error, end_written] = co_await asio::async_write(stream_, http::make_chunk_last(), kTuple);
          if (end_error) co_return false;
        }
        co_return true;
      }
      if (data.empty()) continue;
      stream_.expires_after(kWriteTimeout);
      boost::system::error_code write_error;
      if (chunked) {
        auto [error, written] = co_await asio::async_write(stream_, http::make_chunk(asio::buffer(data)), kTuple);
        write_error = error;
      } else {
        auto [error, written] = co_await asio::async_write(stream_, asio::buffer(data), all_at_once(data.size()), kTuple);
        write_error = error;
      }
      if (write_error) {
        stop_watching();
        upstream->cancel();
        co_return false;
      }
    }
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<StreamState> state_;
  const std::size_t lane_;
};

// One lane's accept loop: a connection is served on the lane that took it,
// with no hand-off to another thread before its first request. Every lane
// waits on the one listening socket, so whichever lane is free first takes
// the next page connection.
core::Task<void> accept_on_lane(tcp::acceptor acceptor, std::shared_ptr<StreamState> state, std::size_t lane) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kTuple);
    if (error) {
      // A connection that failed before it was taken, or a passing lack of
      // descriptors, ends that connection only.
      if (error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
          error == asio::error::no_buffer_space || error == asio::error::no_memory) {
        co_await core::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      MELVRA_ERROR(kLogTarget, log::tag::stream_server, "Server stopped with error: {}", error.message());
      co_return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(socket), state, lane);
    auto executor = connection->executor();
    asio::co_spawn(executor, connection->serve(connection),
                   [](std::exception_ptr escaped) { crash::report_escaped(escaped); });
  }
}

// The listening socket on every lane: the first lane holds it, the others a
// descriptor of their own for the same socket.
std::expected<std::vector<tcp::acceptor>, std::string> lane_acceptors(core::Runtime& runtime, tcp::acceptor first) {
  std::vector<tcp::acceptor> acceptors;
  for (std::size_t lane = 1; lane < runtime.lane_count(); ++lane) {
    const int fd = ::fcntl(first.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(core::os_text(errno));
    tcp::acceptor acceptor(runtime.lane(lane));
    boost::system::error_code error;
    if (acceptor.assign(tcp::v4(), fd, error); error) {
      ::close(fd);
      return std::unexpected(error.message());
    }
    acceptors.push_back(std::move(acceptor));
  }
  acceptors.insert(acceptors.begin(), std::move(first));
  return acceptors;
}

void run_stream_server(std::vector<tcp::acceptor> acceptors, const std::shared_ptr<StreamState>& state) {
  MELVRA_INFO(kLogTarget, log::tag::stream_server, "Local stream proxy listening on 127.0.0.1:{}", state->port);
  for (std::size_t lane = 0; lane < acceptors.size(); ++lane) {
    asio::co_spawn(state->runtime.lane(lane), accept_on_lane(std::move(acceptors[lane]), state, lane),
                   [](std::exception_ptr escaped) { crash::report_escaped(escaped); });
  }
}

}  // namespace

// ---- warm-up and start -----------------------------------------------------

namespace {

core::Task<void> warm_up(UpstreamHandle client, std::string target) {
  auto request = net::Request::get(std::move(target));
  request.timeout = kWarmUpTimeout;
  auto sending = client->lane(0)->send(std::move(request));
  auto response = co_await std::move(sending);
  if (response) {
    auto draining = response->text();
    (void)co_await std::move(draining);
  }
}

// Four early requests whose answers nobody reads: they leave connections and
// TLS sessions to the media hosts in the client's pool.
void warm_up_media_hosts(core::Runtime& runtime, const UpstreamHandle& client) {
  if (client->lane(0) == nullptr) return;
  for (const auto& target : media_warm_up_targets()) runtime.spawn(warm_up(client, target));
}

}  // namespace

std::optional<std::string> target_from_query(std::string_view query) {
  const auto at = query.find("url=");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(query.substr(at + 4));
}

std::string decode_target(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kEncoded = {"http%3A", "https%3A", "http%3a", "https%3a"};
  if (std::ranges::none_of(kEncoded, [text](std::string_view prefix) { return text.starts_with(prefix); }))
    return std::string(text);
  std::string decoded = core::url::percent_decode(text);
  if (!core::is_valid_utf8(decoded)) return std::string(text);
  return decoded;
}

std::string repair_scheme(std::string_view text) {
  if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
  for (const std::string_view scheme : {std::string_view("https:/"), std::string_view("http:/")}) {
    if (text.starts_with(scheme)) {
      std::string_view rest = text.substr(scheme.size());
      while (rest.starts_with('/')) rest.remove_prefix(1);
      return fmt::format("{}/{}", scheme, rest);
    }
  }
  // A target with a scheme of its own keeps it, so that the guard refuses it
  // for that scheme rather than fetching something else.
  if (has_own_scheme(text)) return std::string(text);
  return fmt::format("https://{}", text);
}

std::string_view fallback_content_type(std::string_view target) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes = {{
      {".flac", "audio/flac"},
      {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".m4a", "audio/mp4"},
      {".mp4", "audio/mp4"},
  }};
  for (const auto& [part, type] : kTypes)
    if (target.find(part) != std::string_view::npos) return type;
  return "audio/mpeg";
}

std::string describe_upstream_error(const net::Error& error) {
  std::string text = error.is_timeout()    ? "timeout"
                     : error.is_connect()  ? "connect"
                     : error.is_redirect() ? "redirect"
                     : error.is_body()     ? "body"
                                           : "request";
  for (const auto& cause : error.causes()) {
    text += ": ";
    text += cause;
  }
  return cut_characters(std::move(text), kMaxDescription);
}

std::expected<std::shared_ptr<StreamState>, std::string> start_stream_server(core::Runtime& runtime,
                                                                             std::optional<net::ProxyUrl> proxy,
                                                                             ServerOptions options) {
  // Page connections and their transfers run on the lanes.
  if (auto started = runtime.start_lanes(); !started) return std::unexpected(started.error());
  tcp::acceptor acceptor(runtime.lane(0));
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  if (acceptor.open(endpoint.protocol(), error); error) return std::unexpected(error.message());
  if (acceptor.bind(endpoint, error); error) return std::unexpected(error.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) return std::unexpected(error.message());
  const std::uint16_t port = acceptor.local_endpoint(error).port();
  if (error) return std::unexpected(error.message());
  auto acceptors = lane_acceptors(runtime, std::move(acceptor));
  if (!acceptors) return std::unexpected(acceptors.error());

  // The warm-up needs the client now; without it the first request builds it.
  if (!options.warm_up) {
    auto state = std::make_shared<StreamState>(runtime, port, std::move(options.guard), nullptr, options.stream_timeout);
    state->build_client_on_first_use(std::move(proxy));
    run_stream_server(std::move(*acceptors), state);
    return state;
  }
  auto client = build_stream_client(runtime, std::move(proxy), options.guard);
  auto state = std::make_shared<StreamState>(runtime, port, std::move(options.guard), client, options.stream_timeout);
  warm_up_media_hosts(runtime, client);
  run_stream_server(std::move(*acceptors), state);
  return state;
}

}  // namespace melvra::stream
