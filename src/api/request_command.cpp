#include "api/request_command.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/error_filter.h"
#include "api/fallback.h"
#include "api/pipeline.h"
#include "api/routing.h"
#include "api/sse.h"
#include "core/args.h"
#include "core/storage.h"
#include "net/request.h"

namespace melvra::api {

namespace {

using OrderedJson = nlohmann::ordered_json;
using Reply = std::expected<OrderedJson, std::string>;

constexpr std::string_view kInvalidMethod = "invalid HTTP method";
constexpr std::string_view kRequestFailed = "Request failed";
constexpr std::string_view kEventStream = "text/event-stream";

// Why a candidate URL does not parse, in the URL parser's usual words: a text
// without a scheme before any "/" is relative.
std::string unparsable_url_text(std::string_view url) {
  const auto scheme_end = url.find(':');
  const bool relative = scheme_end == std::string_view::npos || url.substr(0, scheme_end).find('/') != std::string_view::npos;
  return relative ? "relative URL without a base" : "invalid URL";
}

}  // namespace

std::expected<RequestArgs, std::string> read_request_args(const fw::Invoke& invoke) {
  static const nlohmann::json kNoArguments = nlohmann::json::object();
  const nlohmann::json& args = invoke.args() != nullptr ? *invoke.args() : kNoArguments;
  auto options = core::args::required<ApiRequestOptions>(args, "options", kRequestCommand);
  if (!options) return std::unexpected(std::move(options.error()));
  RequestArgs out{std::move(*options), std::nullopt};
  const nlohmann::json* on_event = core::args::find(args, "onEvent");
  if (on_event != nullptr && !on_event->is_null()) {
    if (!invoke.channel_of) {
      return std::unexpected(core::args::invalid("onEvent", kRequestCommand, "channels are not available"));
    }
    auto channel = invoke.channel_of(*on_event);
    if (!channel) return std::unexpected(core::args::invalid("onEvent", kRequestCommand, channel.error()));
    out.on_event = std::move(*channel);
  }
  return out;
}

OrderedJson response_reply(const ApiResponse& response) {
  OrderedJson out = OrderedJson::object();
  if (response.content_type && is_protobuf_content_type(*response.content_type)) {
    out["kind"] = "protobuf";
    out["status"] = response.status;
    out["bytes"] = response.body;
    out["content_type"] = *response.content_type;
    return out;
  }
  out["kind"] = "json";
  out["status"] = response.status;
  std::string text = core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(response.body.data()),
                                                       response.body.size()));
  OrderedJson parsed = OrderedJson::parse(text, nullptr, false);
  out["body"] = parsed.is_discarded() ? OrderedJson(std::move(text)) : std::move(parsed);
  if (response.content_type) out["content_type"] = *response.content_type;
  return out;
}

OrderedJson stream_end_reply() {
  OrderedJson out = OrderedJson::object();
  out["kind"] = "json";
  out["status"] = 200;
  out["body"] = nullptr;
  return out;
}

core::Task<Reply> stream_api_request(const ApiClient& client, ApiRequestOptions options, fw::Channel channel) {
  const std::optional<app::Routing> routing = read_routing_config();
  const auto method = normalise_method(options.method);
  if (!method) co_return std::unexpected(sanitize_error_text(kInvalidMethod));

  // An event stream is never a track stream: no delivery parameter.
  const std::string url = api_base_url(options);
  const EncodedBody body = encode_request_body(options);
  const std::string request_id = request_id_for(options);
  std::optional<PlatformHeaders> platform;
  if (options.platform) platform = platform_credentials(*options.platform, routing);

  // The page's Accept never goes out: the stream asks for events only.
  std::optional<std::map<std::string, std::string>> headers = options.headers;
  if (headers) std::erase_if(*headers, [](const auto& entry) { return net::header_name_equals(entry.first, "accept"); });

  const AttemptInput input{.method = *method,
                           .content_type = body.content_type,
                           .body = &body.bytes,
                           .attach_body = body.attach,
                           .target = options.target(),
                           .platform = &platform,
                           .headers = &headers,
                           .request_id = request_id};

  const std::vector<std::string> candidates = api_url_candidates(url);
  std::optional<std::string> last_error;
  std::optional<net::Response> kept;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const std::string& candidate = candidates[index];
    const bool has_more = index + 1 < candidates.size();
    auto request = build_api_headers(candidate, input);
    if (!request) co_return std::unexpected(sanitize_error_text(unparsable_url_text(candidate)));
    // Accept goes right after Content-Type, before the platform headers.
    auto content_type = std::ranges::find_if(request->headers, [](const auto& header) {
      return net::header_name_equals(header.first, "content-type");
    });
    if (content_type != request->headers.end()) ++content_type;
    request->headers.emplace(content_type, "Accept", std::string(kEventStream));

    auto sending = client.send(std::move(*request));
    net::Result<net::Response> outcome = co_await std::move(sending);
    if (!outcome) {
      std::string text = sanitize_error_text(outcome.error().text());
      if (has_more && is_retryable_error(outcome.error())) {
        mark_api_fallback(candidate);
        last_error = std::move(text);
        continue;
      }
      co_return std::unexpected(std::move(text));
    }
    const unsigned status = outcome->status();
    if (has_more && (status == 502 || status == 503 || status == 504)) {
      mark_api_fallback(candidate);
      last_error = fmt::format("Upstream unavailable: {}", status);
      continue;
    }
    record_api_success(candidate);
    kept.emplace(std::move(*outcome));
    break;
  }
  if (!kept) co_return std::unexpected(last_error.value_or(std::string(kRequestFailed)));
  if (kept->status() >= 400) co_return std::unexpected(fmt::format("HTTP {}", kept->status()));

  SseParser parser;
  while (true) {
    auto reading = kept->next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(sanitize_error_text(chunk.error().text()));
    if (!*chunk) break;
    auto messages = parser.feed(**chunk);
    if (!messages) co_return std::unexpected(std::move(messages.error()));
    // A page that has gone away does not end the stream.
    for (auto& message : *messages) (void)channel.send(std::move(message));
  }
  co_return stream_end_reply();
}

core::Task<Reply> request(const ApiClient& client, ApiRequestOptions options, std::optional<fw::Channel> on_event) {
  if (on_event) co_return co_await stream_api_request(client, std::move(options), std::move(*on_event));
  auto answer = co_await send_api_request(client, std::move(options));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return response_reply(*answer);
}

}  // namespace melvra::api
