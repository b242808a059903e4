// The records every backend path shares: the options of one request, the
// target that picks its base URL and nonce form, the result of a request, and
// the classification of a response's content type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.h"

namespace melvra::core::json {
// Bytes travel in JSON as arrays of integers 0-255.
template <>
struct Reader<std::uint8_t> {
  static Result<std::uint8_t> read(const nlohmann::json& value);
};
}  // namespace melvra::core::json

namespace melvra::api {

enum class ApiTarget : std::uint8_t { backend, media };

constexpr auto json_shape(core::json::tag<ApiTarget>) {
  return core::json::enumeration("ApiTarget", core::json::unit("backend", ApiTarget::backend),
                                 core::json::unit("media", ApiTarget::media));
}

std::string_view target_name(ApiTarget target);

// "https://" and the API or media host of the primary domain, no trailing slash.
std::string base_url(ApiTarget target);

struct ApiRequestOptions {
  std::string url;     // a route such as /track/<id>/stream, or an absolute URL starting with "http"
  std::string method;  // any letter case
  std::optional<nlohmann::json> body;                       // sent as JSON
  std::optional<std::vector<std::uint8_t>> bytes;           // sent as raw bytes; wins over `body`
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<bool> needs_auth;                           // accepted, not acted upon
  std::optional<std::string> platform;                      // key into the routing's platforms
  std::optional<ApiTarget> kind;

  ApiTarget target() const { return kind.value_or(ApiTarget::backend); }
  bool operator==(const ApiRequestOptions&) const = default;
};

constexpr auto json_shape(core::json::tag<ApiRequestOptions>) {
  using O = ApiRequestOptions;
  return core::json::record("ApiRequestOptions", core::json::field("url", &O::url),
                            core::json::field("method", &O::method), core::json::field("body", &O::body),
                            core::json::field("bytes", &O::bytes), core::json::field("headers", &O::headers),
                            core::json::field("needs_auth", &O::needs_auth),
                            core::json::field("platform", &O::platform), core::json::field("kind", &O::kind));
}

core::json::Result<ApiRequestOptions> read_request_options(const nlohmann::json& value);

// The record in field order; absent optional fields are left out, `kind` is
// always written.
nlohmann::ordered_json to_json(const ApiRequestOptions& options);

struct ApiResponse {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;  // present only when visible ASCII
  std::vector<std::uint8_t> body;
  bool operator==(const ApiResponse&) const = default;
};

// A header value as text when it holds only visible ASCII (and tabs), which is
// what header values must be to be read as text.
std::optional<std::string> visible_ascii(std::string_view value);

// "proto", "json", "other", or "unknown" without a content type.
std::string_view content_class(std::optional<std::string_view> content_type);
bool is_protobuf_content_type(std::string_view content_type);

}  // namespace melvra::api
