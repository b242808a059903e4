#include "framework/api/core/paths.h"
