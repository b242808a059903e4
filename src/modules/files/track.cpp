#include "modules/files/track.h"
