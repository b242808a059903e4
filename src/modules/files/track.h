// Track records read from audio files.
#pragma once
