// Movie playback: the game's cellSail player calls are answered by cellSail's movie rows
// (libs/cellSail/sail_movie.cpp) over the host movie engine (movie_engine.h), its picture in the
// renderer's movie plane, its sound on a device of its own.
//
// The two calls below are those rows', declared in libs/cellSail/cell_sail.h; they stay named here
// only for the runner's start-up and tear-down, which include this header, until those include
// cellSail's. Nothing in host/ calls them.
#pragma once

// At exit (the frame-clock thread's tear-down): stops and destroys every player, clears the video
// plane and refuses every later call with 0x80610702.
void movie_shutdown();
// Main thread, at start-up: appends the movie rows' sixteen cellSail overrides to the HLE override
// table.
void cellSail_register_movie_handlers();
