// The "melvra-request" scheme: the page's fetch calls to the backend. Each
// request becomes one signed backend request through the request pipeline,
// so that the page never holds signing material. Towards the page the scheme
// behaves like a CORS-enabled HTTP server: it checks the page's origin,
// answers preflights and puts the CORS headers on every answer, its own
// errors included. The URL's path and query are not used; the method, the
// headers and the body carry the request:
//
//   x-melvra-route     the backend route or absolute URL (required)
//   x-melvra-kind      "media" (any case) for the media host, else the API host
//   x-melvra-platform  the music platform whose credentials go with it
//
// Only the app's own web views are served: a request from a web view whose
// page is not one of the app's (the sign-in window, a remote page) is refused
// before anything else is looked at, preflights included.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "core/runtime.h"
#include "framework/api/app.h"
#include "framework/api/scheme.h"

namespace melvra::protocol {

inline constexpr std::string_view kRouteHeader = "x-melvra-route";
inline constexpr std::string_view kKindHeader = "x-melvra-kind";
inline constexpr std::string_view kPlatformHeader = "x-melvra-platform";

inline constexpr std::string_view kAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
inline constexpr std::string_view kAllowHeaders =
    "*, authorization, content-type, accept-language, x-device-id, x-device-name, x-client-type, x-app-version, "
    "x-melvra-route, x-melvra-kind, x-melvra-platform, x-request-id, x-platform, x-client-version";
inline constexpr std::string_view kExposeHeaders = "content-type, content-length, x-request-id";
inline constexpr std::string_view kMaxAge = "86400";

inline constexpr std::string_view kInvalidOrigin = "Invalid origin";
inline constexpr std::string_view kMissingRoute = "Missing API route";
inline constexpr std::string_view kBodyMustBeJson = "Request body must be JSON";
// The refusal of a web view that is not one of the app's own.
inline constexpr int kForeignWebviewStatus = 403;
inline constexpr std::string_view kForeignWebview = "Forbidden";

// Whether the `Origin` header value may use the bridge: the app's own pages
// (as this framework serves them, and as the Windows engine presents them),
// the scheme's own origin, "null", and local development servers on
// "http://localhost:<port>" or "http://127.0.0.1:<port>". Exact and
// case-sensitive.
bool is_allowed_origin(std::string_view origin);

// The first value of the header (name without regard to case), when it is
// visible ASCII; otherwise none.
std::optional<std::string> request_header_text(const fw::SchemeRequest& request, std::string_view name);

// "media", compared without regard to ASCII case.
bool is_media_kind(std::optional<std::string_view> kind);

// Failures of the connection itself, which the page handles as "offline".
bool is_network_error_text(std::string_view error);

// The page's headers that go on to the backend, by lower-case name:
// "authorization", "accept", "accept-language" and every "x-" header except
// the bridge's own, "host", "origin", "connection" and "content-length".
// Values that are not visible ASCII are skipped; the last value of a repeated
// name wins.
std::map<std::string, std::string> forward_request_headers(const fw::Headers& headers);

// An answer with the CORS headers for `origin` ("*" when none), and the
// content type when given. A status, origin or content type that cannot go
// into a response gives an empty 200 answer without headers.
fw::SchemeResponse build_cors_response(int status, std::optional<std::string_view> origin, fw::Bytes body,
                                       std::optional<std::string_view> content_type);
// {"error": message} as JSON, with the CORS headers.
fw::SchemeResponse json_error_response(int status, std::optional<std::string_view> origin, std::string_view message);

// The whole handling of one request. `from_app_webview` says whether the
// engine reports the request as coming from one of the app's own pages in one
// of the app's web views; `client` is the backend client (none when the app
// has not been given one).
core::Task<fw::SchemeResponse> bridge_response(std::shared_ptr<const api::ApiClient> client,
                                               fw::SchemeRequest request, bool from_app_webview);

// Whether the request comes from one of the app's own pages: the engine
// reports the app's origin and the web view it names shows an app page.
// Asks the web view, so it belongs on the main thread.
bool is_from_app_webview(const fw::AppHandle& app, const fw::SchemeRequest& request);

// Answers through `responder` exactly once.
core::Task<void> handle_bridge_request(fw::AppHandle app, fw::SchemeRequest request, fw::SchemeResponder responder,
                                       bool from_app_webview);

// The scheme callback, called on the main thread: it looks at the calling web
// view, moves the request into a task of its own and returns at once.
void bridge_scheme_handler(const fw::AppHandle& app, fw::SchemeRequest request, fw::SchemeResponder responder);

}  // namespace melvra::protocol
