// Task signals and taskset bookkeeping as event flags reach them, before tasks run here (tasksets
// are created and destroyed, but no task is started): no task waits for a signal, none is parked
// and no object is owed bits, so there is nothing to signal.
#include "libs/cellSpurs/cell_spurs_internal.h"

void spurs_task_signal(uint32_t, uint32_t) {}
uint32_t spurs_taskset_wake_parked(uint32_t, uint32_t) { return 0; }
void spurs_taskset_mark_wake(uint32_t) {}
void spurs_owe_bits(uint32_t, uint32_t) {}
