/*
 * Holds the URL, phase and causes of a failed exchange and builds its messages from them; the kind
 * plays no part in the texts. The constructor strips user info before storing the URL, so the text
 * functions can print it without handling credentials again. Both variants with a URL go through
 * text_with_url() and differ just in the URL they pass, while text_without_url() assembles its own
 * text and flattens line breaks.
 */
#include "net/error.h"

#include <utility>

#include "core/url/url.h"

namespace melvra::net {

Error::Error(ErrorKind kind, ErrorPhase phase, std::string url, std::vector<std::string> causes)
    : kind_(kind), phase_(phase), url_(strip_credentials(url)), causes_(std::move(causes)) {}

Error Error::builder(std::string cause, std::string url) {
  return Error(ErrorKind::builder, ErrorPhase::building, std::move(url), {std::move(cause)});
}

namespace {

std::string_view lead(ErrorPhase phase) {
  switch (phase) {
    case ErrorPhase::building: return "builder error";
    case ErrorPhase::connecting:
    case ErrorPhase::sending: return "error sending request";
    case ErrorPhase::body: return "error reading response body";
    case ErrorPhase::redirect: return "error following redirect";
  }
  return "error";
}

}  // namespace

std::string Error::cause_text() const {
  std::string text;
  for (const auto& cause : causes_) {
    // An empty cause is skipped before the separator is added, so {"a", "", "b"} gives "a: b".
    if (cause.empty()) continue;
    if (!text.empty()) text += ": ";
    text += cause;
  }
  return text;
}

std::string Error::text() const { return text_with_url(url_); }

// An empty URL is passed on as it is, and text_with_url() then leaves out the whole " for url
// (...)" part.
std::string Error::text_for_log() const { return text_with_url(url_.empty() ? url_ : core::url::for_log(url_)); }

std::string Error::text_with_url(std::string_view shown) const {
  std::string text(lead(phase_));
  if (!shown.empty()) {
    text += " for url (";
    text += shown;
    text += ')';
  }
  const std::string causes = cause_text();
  if (!causes.empty()) {
    text += ": ";
    text += causes;
  }
  return text;
}

std::string Error::text_without_url() const {
  std::string text(lead(phase_));
  const std::string causes = cause_text();
  if (!causes.empty()) {
    text += ": ";
    text += causes;
  }
  // Each CR or LF becomes one space, so "a\r\nb" ends up with two spaces and the length stays the
  // same.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::builder: return "builder";
    case ErrorKind::connect: return "connect";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::request: return "request";
    case ErrorKind::redirect: return "redirect";
    case ErrorKind::body: return "body";
  }
  return "request";
}

std::string strip_credentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_begin = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority_begin);
  const std::string_view authority =
      url.substr(authority_begin, authority_end == std::string_view::npos ? std::string_view::npos
                                                                           : authority_end - authority_begin);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_begin));
  out += url.substr(authority_begin + at + 1);
  return out;
}

}  // namespace melvra::net
