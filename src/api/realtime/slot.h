// The two process-wide cells of the realtime session, each behind its own
// mutex, held for one read, write or swap and never across a wait; the two
// are never held together.
//
// - The session slot: empty, or the record of the current session: its
//   token (the last "start" gave it), its task (abortable, can tell whether
//   it has ended), and its outbox while a stream is open.
// - The event channel: the page channel of the last "start"; never cleared.
//
// Every record carries a generation number. A session task passes its own to
// every call here, so a task that was stopped and ends late can neither read
// a newer session's token, nor put its outbox into the slot or clear the
// newer one, nor send into the page channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/realtime/outbox.h"
#include "api/realtime/session.h"
#include "framework/api/invoke.h"

namespace melvra::realtime {

using OutboxSender = std::shared_ptr<Outbox>;

// Replaces the stored page channel (the one before is released).
void set_realtime_event_channel(fw::Channel channel);

// Keeps the running task and gives it `token` for its next attempt, or (no
// task, or it has ended) starts a new one.
void start_realtime(const fw::AppHandle& app, std::string token);
void start_realtime(SessionEnvironment environment, std::string token);

// Empties the slot and aborts the task; logs "realtime stopped" when there
// was one.
void stop_realtime();

// Called by the session task of `generation`.
void set_realtime_outbox(std::uint64_t generation, OutboxSender sender);
std::optional<std::string> current_realtime_token(std::uint64_t generation);
// Sends the bytes of one server message to the page channel, if there is one
// and the session is still the slot's; a closed channel is not an error.
void forward_server_event(std::uint64_t generation, fw::Bytes bytes);

// The outbox of the open stream, if any; for `realtime_send`.
OutboxSender current_realtime_outbox();

// What the slot holds, for diagnostics and tests.
struct SlotState {
  bool present = false;
  std::uint64_t generation = 0;
  bool running = false;  // the task has not ended
  bool has_outbox = false;
};
SlotState realtime_slot_state();

}  // namespace melvra::realtime
