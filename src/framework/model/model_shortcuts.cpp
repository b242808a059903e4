#include "framework/model/model_shortcuts.h"
