#include "framework/plugins/dialog.h"

namespace melvra::fw::plugins {

Plugin dialog() { return {.name = "dialog"}; }

}  // namespace melvra::fw::plugins
