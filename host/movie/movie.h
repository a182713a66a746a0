// Movie playback (cellSail on the host's decoders).
#pragma once

// At exit: stops and destroys every player and clears the video plane.
void movie_shutdown();
// Main thread, at start-up: appends the host movie player's cellSail rows to the HLE override table.
void cellSail_register_movie_handlers();
