// System media buttons and the taskbar's thumbnail buttons reach the pages
// as the event "media-button".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/api/app.h"

namespace melvra::modules {

inline constexpr std::string_view kMediaButtonEvent = "media-button";

// Emits "media-button" with the action; an emit failure is ignored.
void emit_media_button(const fw::AppHandle& app, const std::string& action);

// Handler of the system's media-control events. Events within 100 ms of the
// last one that passed are dropped; actions 0 to 5 are play, pause, toggle,
// stop, next and previous, others are dropped after the time was stored.
void emit_media_action(const fw::AppHandle& app, std::atomic<std::uint64_t>& last_ms, int action,
                       std::uint64_t now_ms);

}  // namespace melvra::modules
