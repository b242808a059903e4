/*
 * Keeps a process-wide flag, created on first use, and stores a false value before it asks for the
 * disconnect.
 */
#include "integrations/discord_flag.h"

#include "integrations/discord.h"

namespace melvra::integrations {

std::atomic<bool>& discord_enabled() {
  static std::atomic<bool> flag{false};
  return flag;
}

void set_discord_enabled(bool enabled) {
  discord_enabled().store(enabled);
  if (!enabled) clear_discord_presence();
}

void clear_discord_presence() { disconnect_discord(); }

}  // namespace melvra::integrations
