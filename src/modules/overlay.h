// The overlay command and the overlay window.
#pragma once
