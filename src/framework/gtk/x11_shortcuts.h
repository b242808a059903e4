// Global shortcuts as X11 key grabs.
#pragma once
