// The backend request pipeline: URL building, platform headers, signing,
// one re-signed retry after a clock-skew answer and the switch to the
// fallback domain on connection-level failures.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "api/records.h"
#include "api/routing.h"
#include "core/runtime.h"
#include "net/request.h"

namespace melvra::core::url {
class Url;
}  // namespace melvra::core::url

namespace melvra::api {

// Sends one backend request. The error text is already filtered through
// `sanitize_error_text` where it comes from a library.
core::Task<std::expected<ApiResponse, std::string>> send_api_request(const ApiClient& client,
                                                                     ApiRequestOptions options);

// What the caller will make of the answer.
enum class ApiAnswerUse {
  // The whole body: the delivery parameter on track stream routes, and one
  // re-signed re-send after a refusal whose Date corrects the clock.
  whole_body,
  // An event stream: no delivery parameter, no clock-skew re-send, no log
  // line about the candidates, and "Accept: text/event-stream" right after
  // Content-Type in place of any Accept of the caller.
  event_stream,
};

// An answer the attempt loop kept: status and headers are in, the body is
// still to be read.
struct ApiAnswer {
  net::Response response;
  std::string request_id;  // the one the request carried
};

// The attempt loop both paths share: candidates over the primary and the
// fallback domain, each attempt freshly signed, the fallback memory kept up
// to date. A transport error that allows it or a gateway status (502, 503,
// 504) moves on to the next candidate; any other answer, whatever its status,
// is kept. Errors: "invalid HTTP method", the URL parser's text for a
// candidate that does not parse, the client's text (filtered) for an error
// that ends the loop, and, when every candidate failed over, the last
// gateway text ("Upstream unavailable: {status}") or client text, else
// "Request failed".
core::Task<std::expected<ApiAnswer, std::string>> open_api_request(const ApiClient& client,
                                                                   const ApiRequestOptions& options,
                                                                   ApiAnswerUse use);

// The pieces of a request, for tests.

// The request URL before the domain fallback: `options.url` as it stands when
// it begins with "http", else the target's base URL joined to the route with
// exactly one "/".
std::string api_base_url(const ApiRequestOptions& options);

// A route whose path (up to "?" or "#") begins with "/track/" and ends with
// "/stream".
bool is_track_stream_route(std::string_view route);

// Adds the "delivery" query parameter of a track stream route for a platform:
// "storage" or "proxy" when the platform goes through the proxy, "auto" in
// internal mode otherwise, nothing in every other case.
void apply_delivery(std::string& url, const std::optional<Routing>& routing,
                    const std::optional<std::string>& platform);
// Appends delivery=<value> unless the URL does not parse or its query already
// has a "delivery" pair; the URL text becomes the parser's serialisation.
void set_delivery_param(std::string& url, std::string_view value);

struct EncodedBody {
  std::string bytes;
  std::string content_type;
  bool attach = false;  // whether the request carries a body at all
};
// Raw bytes as protobuf, else compact JSON (empty without a body).
EncodedBody encode_request_body(const ApiRequestOptions& options);

struct PlatformHeaders {
  std::string platform;
  std::optional<std::string> token;  // absent when missing or empty
  std::optional<std::string> oauth;
};
PlatformHeaders platform_credentials(std::string_view platform, const std::optional<Routing>& routing);

// The caller's "x-request-id" (any letter case), else a new version-4 UUID.
std::string request_id_for(const ApiRequestOptions& options);

// The upper-cased method when it is a valid HTTP method token.
std::optional<std::string> normalise_method(std::string_view method);

// One attempt's request: signature headers (fresh timestamp and nonce), then
// Content-Type, Accept when `accept` is set, the platform headers,
// "x-request-id" unless the caller gives one, the caller's headers except
// Content-Type (and except Accept when `accept` is set), and the body.
struct AttemptInput {
  std::string_view method;  // normalised
  std::string_view content_type;
  const std::string* body = nullptr;
  bool attach_body = false;
  ApiTarget target = ApiTarget::backend;
  const std::optional<PlatformHeaders>* platform = nullptr;
  const std::optional<std::map<std::string, std::string>>* headers = nullptr;
  std::string_view request_id;
  std::string_view accept;  // empty: no Accept of the attempt's own
};
// `candidate` must be a URL that parses; none otherwise.
std::optional<net::Request> build_api_headers(std::string_view candidate, const AttemptInput& input);
// The same for a candidate already parsed.
net::Request build_api_headers(const core::url::Url& candidate, const AttemptInput& input);

}  // namespace melvra::api
