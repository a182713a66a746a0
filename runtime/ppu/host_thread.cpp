#include "runtime/ppu/ppu_context.h"

// Zero-initialised per thread: a new host thread has no context, no depth and nothing pending.
__thread HostThreadState g_host_thread;
