// The one lock around SDL's calls that are not thread-safe in SDL 2.26: the subsystems' init and
// quit (one reference count per subsystem, and the shared one of the event loop under them), the
// hints they read, and opening and closing audio devices (the device-id table). Several threads
// make such calls: the frame clock brings video up, cellAudio's mixer and the movie engine open
// audio devices of their own, the input runtime starts the game-pad subsystem. Each of them holds
// this mutex around every such call and never around anything that waits.
//
// Portable (standard library only): the seam holds the lock, the callers make the SDL calls.
#pragma once

#include <mutex>

std::mutex &platform_sdl_mutex();
