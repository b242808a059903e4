// The window command and the miniplayer.
#pragma once
