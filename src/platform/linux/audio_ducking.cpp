#include "platform/audio_ducking.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <cstring>
#include <set>

namespace melvra::platform {

namespace {

constexpr const char* kCallRole = "phone";

// Lives on the watching thread's stack; the client's callbacks reach it under
// the main loop's lock.
struct Watch {
  pa_threaded_mainloop* loop = nullptr;
  const std::function<void(bool)>* on_change = nullptr;
  std::set<std::uint32_t> calls;
  bool ducked = false;

  void update() {
    const bool now = !calls.empty();
    if (now == ducked) return;
    ducked = now;
    (*on_change)(now);
  }
};

void on_state(pa_context*, void* data) { pa_threaded_mainloop_signal(static_cast<Watch*>(data)->loop, 0); }

void on_stream_info(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
  if (eol != 0 || info == nullptr) return;
  auto* watch = static_cast<Watch*>(data);
  const char* role = pa_proplist_gets(info->proplist, PA_PROP_MEDIA_ROLE);
  if (role != nullptr && std::strcmp(role, kCallRole) == 0) watch->calls.insert(info->index);
  else watch->calls.erase(info->index);
  watch->update();
}

void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  auto* watch = static_cast<Watch*>(data);
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
    watch->calls.erase(index);
    watch->update();
    return;
  }
  // A new stream, or one whose properties changed (a role set late).
  if (auto* operation = pa_context_get_sink_input_info(context, index, &on_stream_info, watch)) {
    pa_operation_unref(operation);
  }
}

}  // namespace

std::expected<void, std::string> watch_audio_ducking(const std::function<void(bool)>& on_change) {
  Watch watch{.loop = pa_threaded_mainloop_new(), .on_change = &on_change};
  if (watch.loop == nullptr) return std::unexpected(std::string("cannot create the sound client's main loop"));
  pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(watch.loop), "audio ducking");
  if (context == nullptr) {
    pa_threaded_mainloop_free(watch.loop);
    return std::unexpected(std::string("cannot create the sound client's context"));
  }
  pa_context_set_state_callback(context, &on_state, &watch);
  pa_context_set_subscribe_callback(context, &on_event, &watch);

  pa_threaded_mainloop_lock(watch.loop);
  bool running = false;
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
      pa_threaded_mainloop_start(watch.loop) >= 0) {
    running = true;
    while (pa_context_get_state(context) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      pa_threaded_mainloop_wait(watch.loop);
    }
  }
  if (running && pa_context_get_state(context) == PA_CONTEXT_READY) {
    // Subscribe first, then list: a stream that starts in between is seen
    // twice, which the set of calls absorbs, and never missed.
    if (auto* operation = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) {
      pa_operation_unref(operation);
    }
    if (auto* operation = pa_context_get_sink_input_info_list(context, &on_stream_info, &watch)) {
      pa_operation_unref(operation);
    }
    // Parked while the connection holds; a spurious wake-up parks again.
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) pa_threaded_mainloop_wait(watch.loop);
  }
  const std::string error = pa_strerror(pa_context_errno(context));
  // A call cannot end once the server is gone: lift the duck rather than
  // leave the player lowered for the rest of the run.
  watch.calls.clear();
  watch.update();
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_threaded_mainloop_unlock(watch.loop);
  if (running) pa_threaded_mainloop_stop(watch.loop);
  pa_context_unref(context);
  pa_threaded_mainloop_free(watch.loop);
  return std::unexpected(error);
}

}  // namespace melvra::platform
