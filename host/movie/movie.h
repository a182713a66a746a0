// Movie playback: the game's cellSail player calls answered by the host movie engine
// (movie_engine.h), its picture in the renderer's movie plane, its sound on a device of its own.
#pragma once

#include <string>

// At exit (the frame-clock thread's tear-down): stops and destroys every player, clears the video
// plane and refuses every later call with 0x80610702.
void movie_shutdown();
// Main thread, at start-up: appends the host movie player's sixteen cellSail rows to the HLE
// override table.
void cellSail_register_movie_handlers();
// The host file a movie URI names ("x-cell-fs:///dev_bdvd/" and a relative path below the game
// root), or "" when it names none.
std::string movie_uri_to_host_path(const std::string &uri);
