// The `request` command: a backend call whose answer the page wants as a
// JSON value rather than as an HTTP response, and the only way to follow a
// backend event stream.
//
// Without an `onEvent` channel it wraps `send_api_request` and turns the
// answer into a reply record; every HTTP status is a reply, not an error.
// With a channel it runs a streamed variant of the pipeline (no delivery
// parameter, no clock-skew re-send, Accept: text/event-stream) and relays
// every `data:` line of the event stream as one text message; the reply comes
// when the stream ends.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_client.h"
#include "api/records.h"
#include "core/runtime.h"
#include "framework/api/invoke.h"

namespace melvra::api {

inline constexpr std::string_view kRequestCommand = "request";

struct RequestArgs {
  ApiRequestOptions options;
  std::optional<fw::Channel> on_event;  // absent or null: the plain path
};

// `options` (required) and `onEvent` (optional channel) with the argument
// error texts every command gives.
std::expected<RequestArgs, std::string> read_request_args(const fw::Invoke& invoke);

// The reply of the plain path, keys in field order:
//   protobuf answers: kind "protobuf", status, bytes (numbers 0-255), content_type
//   anything else:    kind "json", status, body, content_type (left out without one)
// `body` is the parsed JSON when the UTF-8 text of the body (invalid sequences
// replaced) parses, else that text as a string.
nlohmann::ordered_json response_reply(const ApiResponse& response);

// The reply when an event stream ends normally: kind "json", status 200,
// body null.
nlohmann::ordered_json stream_end_reply();

// The streamed path. Error texts: "invalid HTTP method", "HTTP {status}" for
// a kept answer of 400 or above, "Upstream unavailable: {status}" or
// "Request failed" when every candidate failed over, the client's text
// (filtered) for a transport or body error, and the event-stream error of an
// event over the size limit.
core::Task<std::expected<nlohmann::ordered_json, std::string>> stream_api_request(const ApiClient& client,
                                                                                  ApiRequestOptions options,
                                                                                  fw::Channel channel);

// The command itself: the plain path without a channel, the streamed one
// with it.
core::Task<std::expected<nlohmann::ordered_json, std::string>> request(const ApiClient& client,
                                                                       ApiRequestOptions options,
                                                                       std::optional<fw::Channel> on_event);

}  // namespace melvra::api
