#include "integrations/discord.h"
