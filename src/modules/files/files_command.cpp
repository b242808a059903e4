#include "modules/files/files_command.h"
