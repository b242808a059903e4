#include "modules/overlay.h"
