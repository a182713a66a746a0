// cellAudio before it exists: the game can never have initialised it.
#include "libs/cellAudio/cell_audio.h"

int32_t cellAudioQuit() {
    return static_cast<int32_t>(CELL_AUDIO_ERROR_NOT_INIT);
}
