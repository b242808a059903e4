/*
 * Runs a PulseAudio client by hand on the calling thread. Opening builds a main loop and a context
 * on top of it, then turns the loop until the context is ready or has failed. Each request is
 * waited for by turning that same loop, so replies and callbacks arrive inside those turns.
 */
#include "platform/linux/pulse_client.h"

#include <pulse/error.h>

#include <utility>

namespace melvra::platform::linux_pulse {

std::expected<Connection, std::string> Connection::open(const char* client_name) {
  Connection out;
  out.loop_ = pa_mainloop_new();
  if (out.loop_ == nullptr) return std::unexpected(std::string("cannot create the sound client's main loop"));
  out.context_ = pa_context_new(pa_mainloop_get_api(out.loop_), client_name);
  // An early return is enough here: the destructor of the half-built object releases whatever was
  // already created.
  if (out.context_ == nullptr) return std::unexpected(std::string("cannot create the sound client's context"));
  if (pa_context_connect(out.context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(out.error_text());
  }
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(out.context_);
    if (state == PA_CONTEXT_READY) return out;
    if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(out.error_text());
    if (pa_mainloop_iterate(out.loop_, 1, nullptr) < 0) return std::unexpected(out.error_text());
  }
}

// The source is left with null pointers, so its destructor releases nothing.
Connection::Connection(Connection&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}

Connection::~Connection() {
  // The context goes first because it still uses the loop's API.
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_mainloop_free(loop_);
}

std::expected<void, std::string> Connection::finish(pa_operation* operation) {
  if (operation == nullptr) return std::unexpected(error_text());
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    if (pa_mainloop_iterate(loop_, 1, nullptr) < 0 || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      // Cancelling keeps the callback from running later on data the caller may have dropped.
      pa_operation_cancel(operation);
      pa_operation_unref(operation);
      return std::unexpected(error_text());
    }
  }
  pa_operation_unref(operation);
  return {};
}

std::string Connection::error_text() const {
  return pa_strerror(context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL);
}

}  // namespace melvra::platform::linux_pulse
