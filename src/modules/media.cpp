#include "modules/media.h"

#include <array>

namespace melvra::modules {

void emit_media_button(const fw::AppHandle& app, const std::string& action) {
  (void)app.emit(std::string(kMediaButtonEvent), action);
}

void emit_media_action(const fw::AppHandle& app, std::atomic<std::uint64_t>& last_ms, int action,
                       std::uint64_t now_ms) {
  // Unsigned difference: a clock that went back counts as a long gap.
  if (now_ms - last_ms.load() < 100) return;
  last_ms.store(now_ms);
  static constexpr std::array<const char*, 6> kActions = {"play", "pause", "toggle", "stop", "next", "previous"};
  if (action < 0 || action >= static_cast<int>(kActions.size())) return;
  emit_media_button(app, kActions[static_cast<std::size_t>(action)]);
}

}  // namespace melvra::modules
