// One HTTP request as the client sends it.
//
//   auto request = net::Request::post(url, body)
//                      .header("Content-Type", "application/json")
//                      .header("X-Request-Id", id)
//                      .with_timeout(std::chrono::seconds(15));
//
// Headers go out in the order given, each as its own line; a name given
// twice is sent twice. Nothing is checked here: `Client::send` refuses a bad
// method, header or URL with a builder error before anything is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/error.h"

namespace melvra::net {

// Ordered name/value pairs; repeated names are kept.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Takes body bytes straight out of libcurl's buffer and says how many it
// took (a proxy writes them to its own client's socket without waiting).
// Called on whichever thread drives the transfer, with the client locked:
// it must neither block nor call back into the client.
using BodySink = std::function<std::size_t(const char* data, std::size_t size)>;

// Sees a response head the moment it is complete, before `send` completes,
// under the same rules as a BodySink. The sink it returns, if any, takes the
// body from its first byte on, until it takes less than it is offered; the
// rest then waits for the reader as usual (see Response::next_chunk_into).
using HeadHook = std::function<BodySink(unsigned status, const Headers& headers)>;

// The first value of `name` (compared without regard to ASCII case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
bool header_name_equals(std::string_view a, std::string_view b);
// `text` without the spaces and tabs around it, as a header value is read.
std::string_view trim_header_whitespace(std::string_view text);
// 301, 302, 303, 307 and 308: the answers a client follows to their Location.
bool is_redirect_status(unsigned status);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // bytes; sent when not empty, and always for POST, PUT and PATCH
  // The whole exchange, body included; replaces the client's time-out.
  std::optional<std::chrono::milliseconds> timeout;
  // The most body bytes held for a slow reader; replaces the client's value.
  std::optional<std::size_t> body_buffer_limit;
  // Called at most once, for the response that `send` completes with; not
  // for a redirect response that the client would follow.
  HeadHook on_head;

  static Request get(std::string url) { return Request{.method = "GET", .url = std::move(url)}; }
  static Request head(std::string url) { return Request{.method = "HEAD", .url = std::move(url)}; }
  static Request post(std::string url, std::string body) {
    return Request{.method = "POST", .url = std::move(url), .body = std::move(body)};
  }

  Request& header(std::string name, std::string value) & {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Request&& header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  Request&& with_timeout(std::chrono::milliseconds value) && {
    timeout = value;
    return std::move(*this);
  }
};

// RFC 7230 token: one or more of ALPHA DIGIT and !#$%&'*+-.^_`|~
bool is_token(std::string_view text);
// A header value that can go on the wire: no CR, LF, NUL or other control
// character except horizontal tab.
bool is_valid_header_value(std::string_view text);

// The builder checks of a request: the error names what is wrong, without
// echoing the offending text.
std::optional<Error> validate_request(const Request& request);

}  // namespace melvra::net
