#include "framework/gtk/x11_shortcuts.h"
