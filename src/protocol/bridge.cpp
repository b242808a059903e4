/*
 * Turns a page's request on the custom scheme into one backend call and the result into a scheme
 * response. bridge_scheme_handler settles whether an app page is asking, then spawns a task that
 * carries the verdict through handle_bridge_request to bridge_response. There the checks run in a
 * fixed order (web view, origin, preflight, client, route, body) and the first to fail answers at
 * once. What passes is packed into ApiRequestOptions for api::send_api_request, whose answer or
 * error text decides the status. Apart from the refusal of a foreign web view, answers are built
 * by build_cors_response.
 */
#include "protocol/bridge.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/pipeline.h"
#include "api/records.h"

namespace melvra::protocol {

namespace {

using Json = nlohmann::json;

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return lower_ascii(c); });
  return out;
}

fw::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// One line, no padding. Bytes that are not valid UTF-8 become the replacement character, where
// nlohmann's default would throw; error texts put into an answer may hold such bytes.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

bool is_allowed_origin(std::string_view origin) {
  // The app's pages are served as "melvra-app://localhost" here; the Windows
  // engine presents the same pages under plain and secure ".localhost" hosts,
  // and the scheme itself under its own such host.
  static constexpr std::array<std::string_view, 5> kExact = {
      fw::kAppOrigin, "http://melvra-app.localhost", "https://melvra-app.localhost",
      "http://melvra-request.localhost", "null"};
  if (std::ranges::find(kExact, origin) != kExact.end()) return true;
  return origin.starts_with("http://localhost:") || origin.starts_with("http://127.0.0.1:");
}

// A missing header and one with other characters look alike to the caller: an unreadable route
// ends in the missing-route answer.
std::optional<std::string> request_header_text(const fw::SchemeRequest& request, std::string_view name) {
  const std::string* value = request.header(name);
  if (value == nullptr) return std::nullopt;
  return api::visible_ascii(*value);
}

bool is_media_kind(std::optional<std::string_view> kind) { return kind && lower_ascii(*kind) == "media"; }

bool is_network_error_text(std::string_view error) {
  const std::string text = lower_ascii(error);
  for (const std::string_view needle : {"error sending request", "connection refused", "network error", "failed to connect"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::map<std::string, std::string> forward_request_headers(const fw::Headers& headers) {
  // Looked up before the "x-" rule, which would otherwise let the bridge's own three headers
  // through. Names are lower-cased first, so entries here must be lower case.
  static constexpr std::array<std::string_view, 7> kSkipped = {kRouteHeader, kKindHeader, kPlatformHeader, "host",
                                                               "origin",     "connection", "content-length"};
  static constexpr std::array<std::string_view, 3> kKept = {"authorization", "accept", "accept-language"};
  std::map<std::string, std::string> out;
  for (const auto& [raw_name, raw_value] : headers) {
    std::string name = lower_ascii(raw_name);
    if (std::ranges::find(kSkipped, name) != kSkipped.end()) continue;
    if (std::ranges::find(kKept, name) == kKept.end() && !name.starts_with("x-")) continue;
    auto value = api::visible_ascii(raw_value);
    if (!value) continue;
    out[std::move(name)] = std::move(*value);
  }
  return out;
}

fw::SchemeResponse build_cors_response(int status, std::optional<std::string_view> origin, fw::Bytes body,
                                       std::optional<std::string_view> content_type) {
  const std::string_view allow_origin = origin.value_or("*");
  if (status < 100 || status > 999 || !api::visible_ascii(allow_origin) ||
      (content_type && !api::visible_ascii(*content_type))) {
    return {200, {}, {}};
  }
  fw::SchemeResponse response{status, {}, std::move(body)};
  response.headers = {
      {"Access-Control-Allow-Origin", std::string(allow_origin)},
      {"Access-Control-Allow-Methods", std::string(kAllowMethods)},
      {"Access-Control-Allow-Headers", std::string(kAllowHeaders)},
      {"Access-Control-Expose-Headers", std::string(kExposeHeaders)},
      {"Access-Control-Max-Age", std::string(kMaxAge)},
  };
  if (content_type) response.headers.emplace_back("Content-Type", std::string(*content_type));
  return response;
}

fw::SchemeResponse json_error_response(int status, std::optional<std::string_view> origin, std::string_view message) {
  return build_cors_response(status, origin, bytes_of(compact(Json{{"error", message}})), "application/json");
}

core::Task<fw::SchemeResponse> bridge_response(std::shared_ptr<const api::ApiClient> client,
                                               fw::SchemeRequest request, bool from_app_webview) {
  // Nothing of the bridge, not even its CORS headers, is shown to a page
  // that is not the app's own.
  if (!from_app_webview) {
    co_return fw::SchemeResponse{kForeignWebviewStatus,
                                 {{"Content-Type", "application/json"}},
                                 bytes_of(compact(Json{{"error", kForeignWebview}}))};
  }

  const std::optional<std::string> origin = request_header_text(request, "origin");
  // The refused origin is not echoed: without one the answer carries "*".
  if (origin && !is_allowed_origin(*origin)) co_return json_error_response(403, std::nullopt, kInvalidOrigin);
  // Answered before the route is asked for: a browser's preflight only names the headers it wants
  // to send, so the route's value is not there yet.
  if (request.method == "OPTIONS") co_return build_cors_response(204, origin, {}, std::nullopt);

  if (!client) co_return json_error_response(500, origin, "API client is not available");

  auto route = request_header_text(request, kRouteHeader);
  if (!route) co_return json_error_response(400, origin, kMissingRoute);

  api::ApiRequestOptions options;
  const auto content_type = request_header_text(request, "content-type");
  // Protobuf goes on as raw bytes, even when empty. Another body must parse as JSON, while an
  // empty one leaves both fields unset.
  if (content_type && api::is_protobuf_content_type(*content_type)) {
    options.bytes = std::move(request.body);
  } else if (!request.body.empty()) {
    Json body = Json::parse(request.body.begin(), request.body.end(), nullptr, false);
    if (body.is_discarded()) co_return json_error_response(400, origin, kBodyMustBeJson);
    options.body = std::move(body);
  }
  options.method = request.method;
  options.url = std::move(*route);
  options.headers = forward_request_headers(request.headers);
  options.platform = request_header_text(request, kPlatformHeader);
  options.kind = is_media_kind(request_header_text(request, kKindHeader)) ? api::ApiTarget::media
                                                                          : api::ApiTarget::backend;

  auto answer = co_await api::send_api_request(*client, std::move(options));
  if (!answer) {
    if (is_network_error_text(answer.error())) {
      // A lost connection is answered with 200 and an object holding a code and a message; other
      // errors here give 502 and a plain string.
      const Json failure = {{"error", {{"code", "CONNECTION_FAILED"}, {"message", answer.error()}}}};
      co_return build_cors_response(200, origin, bytes_of(compact(failure)), "application/json");
    }
    co_return json_error_response(502, origin, answer.error());
  }
  // build_cors_response would turn an impossible status into an empty 200, so a backend status
  // such as 0 becomes 502 here and stays a failure.
  const int status = answer->status >= 100 && answer->status <= 999 ? answer->status : 502;
  co_return build_cors_response(status, origin, std::move(answer->body), answer->content_type);
}

// Both must hold: the origin the engine reports, not the Origin header, and the page the named web
// view shows now. A label that matches no web view counts as foreign.
bool is_from_app_webview(const fw::AppHandle& app, const fw::SchemeRequest& request) {
  if (!request.origin.is_app()) return false;
  for (const auto& webview : app.webviews()) {
    if (webview->label() == request.webview) return webview->is_app_page();
  }
  return false;
}

core::Task<void> handle_bridge_request(fw::AppHandle app, fw::SchemeRequest request, fw::SchemeResponder responder,
                                       bool from_app_webview) {
  // Null when the app was given no client, which bridge_response answers with 500. The shared
  // pointer keeps the client alive while the task waits for the backend.
  std::shared_ptr<const api::ApiClient> client = app.state<api::ApiClient>();
  responder.respond(co_await bridge_response(std::move(client), std::move(request), from_app_webview));
}

void bridge_scheme_handler(const fw::AppHandle& app, fw::SchemeRequest request, fw::SchemeResponder responder) {
  const bool from_app_webview = is_from_app_webview(app, request);
  // The lambda is no coroutine itself: it moves its captures into the by-value parameters of
  // handle_bridge_request, whose frame then owns them, so the task does not depend on the lambda's
  // lifetime. Once moved out, the captures cannot serve a second call.
  app.spawn([app, request = std::move(request), responder = std::move(responder),
             from_app_webview]() mutable -> core::Task<void> {
    return handle_bridge_request(app, std::move(request), std::move(responder), from_app_webview);
  });
}

}  // namespace melvra::protocol
