// Whether the user wants their listening activity shown on Discord.
#pragma once

#include <atomic>

namespace melvra::integrations {

// Read by the presence updates before each one; off until configured.
std::atomic<bool>& discord_enabled();

// Stores the flag. Turning it off also clears the shown activity and closes
// the connection to the Discord client, so nothing lingers on the profile.
void set_discord_enabled(bool enabled);

// Clears the activity and drops the connection (when one is stored).
void clear_discord_presence();

}  // namespace melvra::integrations
