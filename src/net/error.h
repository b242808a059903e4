// The errors of the HTTP client: one kind per way an exchange can fail, and
// the texts built from them. Every failure of `net::Client` is one of these,
// so callers decide by kind ("was it a time-out, a connection failure?") and
// show the text.
//
// Text shape: "<what failed>[ for url (<url>)]: <cause>: <cause>...", e.g.
//   error sending request for url (https://host/path): operation timed out: Operation timed out after ...
//   error sending request for url (http://127.0.0.1:1/): Failed to connect to 127.0.0.1 port 1 ...
//   error reading response body for url (https://host/a.mp3): Failure when receiving data from the peer
//   error following redirect for url (https://host/r): too many redirects
//   builder error: invalid HTTP header value
// Failures of the connection and of sending all read "error sending request";
// a failure after the response head reads "error reading response body". URLs
// in texts never carry user names or passwords.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace melvra::net {

enum class ErrorKind : std::uint8_t {
  builder,   // the request itself is malformed; nothing was sent
  connect,   // name resolution (or the resolve hook), TCP, proxy or TLS set-up failed
  timeout,   // the exchange's time-out or the connect time-out ran out
  request,   // sending the request or reading the response head failed
  redirect,  // a redirect was refused by the policy or went past the limit
  body,      // reading the response body failed
};

// The phase a failure happened in; decides the leading words of the text.
enum class ErrorPhase : std::uint8_t { building, connecting, sending, body, redirect };

class Error {
 public:
  Error(ErrorKind kind, ErrorPhase phase, std::string url, std::vector<std::string> causes);

  static Error builder(std::string cause, std::string url = {});

  ErrorKind kind() const { return kind_; }
  ErrorPhase phase() const { return phase_; }

  bool is_timeout() const { return kind_ == ErrorKind::timeout; }
  // A connection-level failure, including a time-out before the connection
  // (and its TLS handshake) was ready.
  bool is_connect() const {
    return kind_ == ErrorKind::connect || (kind_ == ErrorKind::timeout && phase_ == ErrorPhase::connecting);
  }
  bool is_request() const { return kind_ == ErrorKind::request; }
  bool is_redirect() const { return kind_ == ErrorKind::redirect; }
  // A failure while the body was read, a body time-out included.
  bool is_body() const { return kind_ == ErrorKind::body || (kind_ == ErrorKind::timeout && phase_ == ErrorPhase::body); }
  bool is_builder() const { return kind_ == ErrorKind::builder; }

  // The URL of the failed exchange without user info; may be empty.
  const std::string& url() const { return url_; }
  // The underlying causes, outermost first; the last is usually libcurl's text.
  const std::vector<std::string>& causes() const { return causes_; }

  // The full text, URL included.
  std::string text() const;
  // The full text with the URL as logs show it (core::url::for_log).
  std::string text_for_log() const;
  // The same on one line without the URL.
  std::string text_without_url() const;
  // The causes joined by ": ".
  std::string cause_text() const;

 private:
  std::string text_with_url(std::string_view shown) const;

  ErrorKind kind_;
  ErrorPhase phase_;
  std::string url_;
  std::vector<std::string> causes_;
};

// "timeout", "connect", "request", "redirect", "body" or "builder".
std::string_view kind_name(ErrorKind kind);

// The URL text with any "user:password@" removed from its authority; other
// text is returned unchanged.
std::string strip_credentials(std::string_view url);

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace melvra::net
