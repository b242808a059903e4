#include "framework/model/model_dialogs.h"
