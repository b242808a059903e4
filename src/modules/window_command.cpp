#include "modules/window_command.h"
