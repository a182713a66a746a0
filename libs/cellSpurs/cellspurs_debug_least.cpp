// Before cellSpurs exists no lock-free queue is ever initialised.
#include "libs/cellSpurs/cellspurs_debug.h"

bool cellSpurs_lfq_debug_snapshot(SpursLfqDebug *) { return false; }
