// Requests from outside to end the process (SIGTERM, SIGINT and SIGHUP on POSIX hosts), taken by
// the program itself so that it can end in order and say why. The handler only records the first
// request; whoever polls (the runner's frame clock) runs the ending. A second request while the
// first is recorded ends the process at once, with 128 + its number.
#pragma once

// Installs the handlers. Call once, on the main thread, before other threads start. False when the
// host refuses.
bool platform_stop_signals_install();

// The number of the first recorded request (its signal number: 15 SIGTERM, 2 SIGINT, 1 SIGHUP), 0
// while there is none. Any thread; one atomic load.
int platform_stop_signal_pending();
