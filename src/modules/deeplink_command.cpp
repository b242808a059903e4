#include "modules/deeplink_command.h"
