// The page's two realtime commands.
//
// `realtime` {action: {action: "start", token} | {action: "stop"}, onEvent: channel}
//   "start" stores the channel (server messages arrive on it as raw bytes) and
//   starts the session, or gives a running one the new token; "stop" ends
//   the session and keeps the stored channel. Answer: null.
// `realtime_send` <raw bytes of one ClientEvent>
//   Queues the message on the open stream's outbox, waiting while 64 wait.
//   Answer: null, or "offline", "realtime_send expects raw bytes", or the
//   codec's decode error text.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "api/realtime/session.h"
#include "core/runtime.h"
#include "framework/api/app.h"
#include "framework/api/invoke.h"

namespace melvra::realtime {

inline constexpr std::string_view kRealtimeCommand = "realtime";
inline constexpr std::string_view kOfflineText = "offline";
inline constexpr std::string_view kExpectsRawBytesText = "realtime_send expects raw bytes";

struct RealtimeStart {
  std::string token;
};
struct RealtimeStop {};
using RealtimeAction = std::variant<RealtimeStart, RealtimeStop>;

struct RealtimeArgs {
  RealtimeAction action;
  fw::Channel on_event;
};

// Both arguments, with the framework's argument error texts; `action` is
// read first.
std::expected<RealtimeArgs, std::string> read_realtime_args(const fw::Invoke& invoke);

// Carries out `realtime` once its arguments are read. `environment` is asked
// for the session's surroundings on "start" only.
void run_realtime(RealtimeArgs args, const std::function<SessionEnvironment()>& environment);

// The body of `realtime_send`: the invoke's body as it came.
core::Task<fw::Result<>> realtime_send(fw::InvokeBody body);

// The two command bodies, as the dispatcher runs them.
core::Task<fw::Result<fw::Reply>> realtime_command(fw::AppHandle app, fw::Invoke invoke);
core::Task<fw::Result<fw::Reply>> realtime_send_command(fw::AppHandle app, fw::Invoke invoke);

}  // namespace melvra::realtime
