/*
 * Turns the page's two realtime calls into operations on the shared session state. Starting or
 * stopping runs in two steps: the arguments are read and checked in full, then applied, so a call
 * with bad arguments changes nothing. Sending decodes the raw body into a typed event and waits
 * for the current outbox to take it. Failures travel back as error text, and success is answered
 * with JSON null.
 */
#include "api/realtime/commands.h"

#include "api/realtime/codec.h"
#include "api/realtime/slot.h"
#include "core/args.h"
#include "core/json_read.h"

namespace melvra::realtime {

// {"action":"start","token":"..."} or {"action":"stop"}; other keys are ignored.
constexpr auto json_shape(core::json::tag<RealtimeStart>) {
  return core::json::record("RealtimeStart", core::json::field("token", &RealtimeStart::token));
}
constexpr auto json_shape(core::json::tag<RealtimeStop>) { return core::json::record<RealtimeStop>("RealtimeStop"); }
constexpr auto json_shape(core::json::tag<RealtimeAction>) {
  return core::json::tagged<RealtimeAction>("RealtimeAction", "action", core::json::alternative<RealtimeStart>("start"),
                                            core::json::alternative<RealtimeStop>("stop"));
}

std::expected<RealtimeArgs, std::string> read_realtime_args(const fw::Invoke& invoke) {
  const nlohmann::json& args = invoke.args_or_empty();
  auto action = core::args::required<RealtimeAction>(args, "action", kRealtimeCommand);
  if (!action) return std::unexpected(std::move(action.error()));
  // Required for "stop" as well: {"action":{"action":"stop"}} without onEvent fails here, and the
  // session keeps running.
  const nlohmann::json* on_event = core::args::find(args, "onEvent");
  if (on_event == nullptr) return std::unexpected(core::args::missing("onEvent", kRealtimeCommand));
  if (!invoke.channel_of) {
    return std::unexpected(core::args::invalid("onEvent", kRealtimeCommand, "channels are not available"));
  }
  auto channel = invoke.channel_of(*on_event);
  if (!channel) return std::unexpected(core::args::invalid("onEvent", kRealtimeCommand, channel.error()));
  return RealtimeArgs{std::move(*action), std::move(*channel)};
}

void run_realtime(RealtimeArgs args, const std::function<SessionEnvironment()>& environment) {
  // `start` points into `args.action`, so moving `args.on_event` out below leaves the token
  // intact.
  if (auto* start = std::get_if<RealtimeStart>(&args.action)) {
    // The channel's mutex is released before the slot's is taken.
    set_realtime_event_channel(std::move(args.on_event));
    start_realtime(environment(), std::move(start->token));
    return;
  }
  stop_realtime();
  // This call's own channel goes with `args`; the stored one stays.
}

core::Task<fw::Result<>> realtime_send(fw::InvokeBody body) {
  const auto* bytes = std::get_if<fw::Bytes>(&body);
  if (bytes == nullptr) co_return std::unexpected(std::string(kExpectsRawBytesText));
  // Decoding comes before the outbox lookup, so malformed bytes give the decode error even when no
  // session is open.
  auto event = decode_client_event(*bytes);
  if (!event) co_return std::unexpected(std::move(event.error()));
  const OutboxSender outbox = current_realtime_outbox();
  if (!outbox) co_return std::unexpected(std::string(kOfflineText));
  auto sending = outbox->send(std::move(*event));
  const bool queued = co_await std::move(sending);
  // The outbox can stop accepting while this call waits for room, so the page gets the same text
  // as when there was none to begin with.
  if (!queued) co_return std::unexpected(std::string(kOfflineText));
  co_return fw::Result<>{};
}

core::Task<fw::Result<fw::Reply>> realtime_command(fw::AppHandle app, fw::Invoke invoke) {
  auto args = read_realtime_args(invoke);
  if (!args) co_return std::unexpected(std::move(args.error()));
  // Capturing `app` by reference holds because `run_realtime` calls the lambda before it returns,
  // while this coroutine's frame still owns `app`.
  run_realtime(std::move(*args), [&app] { return session_environment(app); });
  co_return fw::Reply(fw::Json(nullptr));
}

core::Task<fw::Result<fw::Reply>> realtime_send_command(fw::AppHandle, fw::Invoke invoke) {
  auto sending = realtime_send(std::move(invoke.body));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return fw::Reply(fw::Json(nullptr));
}

}  // namespace melvra::realtime
