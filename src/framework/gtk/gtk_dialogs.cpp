#include "framework/gtk/gtk_dialogs.h"
