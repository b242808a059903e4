#include "platform/process_memory.h"
