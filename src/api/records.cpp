/*
 * Converts and classifies the small values around an API request: a strict 8-bit JSON number
 * reader, target names and base URLs, request options to and from JSON, and checks on header
 * values and content types. The functions keep no state in this code and need no order of calls.
 * Both content type functions go through the same trimming and case-blind comparison, so they
 * agree on what counts as protobuf.
 */
#include "api/records.h"

#include "config/domains.h"

namespace melvra::core::json {

Result<std::uint8_t> Reader<std::uint8_t>::read(const nlohmann::json& value) {
  // Asked first because nlohmann also answers true to `is_number_integer` for unsigned values. A
  // number of the wrong size, such as 256 or -1, is an invalid value; a float such as 3.0 or a
  // string is an invalid type.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > 0xFF) return std::unexpected(invalid_value(unexpected_text(value), "u8"));
    return static_cast<std::uint8_t>(n);
  }
  if (value.is_number_integer()) {
    // Values built in code may hold non-negative numbers in the signed kind.
    const auto n = value.get<std::int64_t>();
    if (n < 0 || n > 0xFF) return std::unexpected(invalid_value(unexpected_text(value), "u8"));
    return static_cast<std::uint8_t>(n);
  }
  return std::unexpected(invalid_type(value, "u8"));
}

}  // namespace melvra::core::json

namespace melvra::api {

namespace {

// Folds only A to Z; other bytes must match exactly, whatever the locale.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The media type: the text before the first ";", without surrounding blanks.
std::string_view media_type(std::string_view content_type) {
  // Without a ";" `find` gives npos, and `substr` then takes the whole text.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && is_blank(type.front())) type.remove_prefix(1);
  while (!type.empty() && is_blank(type.back())) type.remove_suffix(1);
  return type;
}

}  // namespace

std::string_view target_name(ApiTarget target) {
  return target == ApiTarget::media ? "media" : "backend";
}

std::string base_url(ApiTarget target) {
  const auto domain = config::domains::primary_domain();
  return "https://" + (target == ApiTarget::media ? config::domains::media_host(domain) : config::domains::api_host(domain));
}

core::json::Result<ApiRequestOptions> read_request_options(const nlohmann::json& value) {
  return core::json::read<ApiRequestOptions>(value);
}

nlohmann::ordered_json to_json(const ApiRequestOptions& options) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["url"] = options.url;
  out["method"] = options.method;
  // Goes through text because the two JSON kinds store objects differently. The `replace` handler
  // turns invalid UTF-8 into U+FFFD, where the default one would throw. Optional members that are
  // not set are left out, not written as null.
  if (options.body) out["body"] = nlohmann::ordered_json::parse(options.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (options.bytes) out["bytes"] = *options.bytes;
  if (options.headers) {
    // This reference points into `out`, whose members sit in a vector, so it must not be used
    // after another key is added.
    auto& headers = out["headers"] = nlohmann::ordered_json::object();
    for (const auto& [name, value] : *options.headers) headers[name] = value;
  }
  if (options.needs_auth) out["needs_auth"] = *options.needs_auth;
  if (options.platform) out["platform"] = *options.platform;
  out["kind"] = target_name(options.target());
  return out;
}

// One control byte other than tab, or one byte from 0x7F up, refuses the whole value. Empty input
// gives an empty string, not nullopt.
std::optional<std::string> visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte >= 0x7F) return std::nullopt;
  }
  return std::string(value);
}

// A missing header is "unknown", but an empty one is "other". Parameters are cut off first, so
// "application/json; charset=utf-8" is "json", as is "application/problem+json" through its
// suffix.
std::string_view content_class(std::optional<std::string_view> content_type) {
  if (!content_type) return "unknown";
  const std::string_view type = media_type(*content_type);
  if (iequals_ascii(type, "application/x-protobuf")) return "proto";
  if (iequals_ascii(type, "application/json") || type.ends_with("+json")) return "json";
  return "other";
}

bool is_protobuf_content_type(std::string_view content_type) {
  return iequals_ascii(media_type(content_type), "application/x-protobuf");
}

}  // namespace melvra::api
