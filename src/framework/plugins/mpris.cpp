#include "framework/plugins/mpris.h"
