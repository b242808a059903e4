/*
 * Reads the page's arguments, runs the backend call, and shapes what comes back into ordered JSON
 * or an error text. `read_request_args` prepares what `request` needs; the presence of a channel
 * then decides the path. The plain path waits for the whole answer and hands it to
 * `response_reply`. The streamed path feeds body chunks to an `SseParser`, sends each finished
 * message over the channel at once, and replies only when the body ends.
 */
#include "api/request_command.h"

#include <utility>

#include <fmt/format.h>

#include "api/error_filter.h"
#include "api/pipeline.h"
#include "api/sse.h"
#include "core/args.h"
#include "core/storage.h"

namespace melvra::api {

namespace {

using OrderedJson = nlohmann::ordered_json;
using Reply = std::expected<OrderedJson, std::string>;

}  // namespace

std::expected<RequestArgs, std::string> read_request_args(const fw::Invoke& invoke) {
  const nlohmann::json& args = invoke.args_or_empty();
  auto options = core::args::required<ApiRequestOptions>(args, "options", kRequestCommand);
  if (!options) return std::unexpected(std::move(options.error()));
  RequestArgs out{std::move(*options), std::nullopt};
  const nlohmann::json* on_event = core::args::find(args, "onEvent");
  // A null `onEvent` counts as absent, so only a real value needs channel support from the
  // invoker.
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
  // Protobuf bytes must skip the text conversion below, which would replace invalid UTF-8
  // sequences and so damage the message.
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
  // The `false` turns exceptions off: unparsable text gives a discarded value. So `{"a":1}`
  // becomes an object, while `oops` and an empty body stay strings.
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

// Options and channel are taken by value so that they live in the coroutine frame across
// suspensions; `client` is only a reference and must outlive the task.
core::Task<Reply> stream_api_request(const ApiClient& client, ApiRequestOptions options, fw::Channel channel) {
  auto opening = open_api_request(client, options, ApiAnswerUse::event_stream);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  net::Response& kept = opened->response;
  if (kept.status() >= 400) co_return std::unexpected(fmt::format("HTTP {}", kept.status()));

  SseParser parser;
  while (true) {
    auto reading = kept.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(sanitize_error_text(chunk.error().text()));
    // An empty optional marks the end of the body. Text of an event that no blank line has closed
    // stays in the parser and is not sent.
    if (!*chunk) break;
    std::vector<std::string> messages;
    auto fed = parser.feed(**chunk, messages);
    // A page that has gone away does not end the stream.
    for (auto& message : messages) (void)channel.send(std::move(message));
    // Checked after the sends, because `feed` may have completed earlier events of this chunk
    // before it met the oversized one.
    if (!fed) co_return std::unexpected(std::move(fed.error()));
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
