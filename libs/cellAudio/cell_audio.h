// cellAudio: what the runner's tear-down calls.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_AUDIO_ERROR_NOT_INIT = 0x80310703u;

// Stops the mixing thread and the host output and closes every port. CELL_AUDIO_ERROR_NOT_INIT
// when cellAudio was not initialised (callers at exit ignore the result).
int32_t cellAudioQuit();
