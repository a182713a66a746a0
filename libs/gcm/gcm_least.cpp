// The command front end's hooks before the front end exists: no guest handler is ever pending and
// nothing is queued for REF; the kick event is real so the PUT doorbell has something to signal.
#include "libs/gcm/gcm_hooks.h"
#include "libs/gcm/sys_rsx.h"

#include <atomic>

int cellGcm_run_pending_handlers() {
    return 0;
}

void cellGcm_ref_on_poll() {}

PlatformEvent *cellGcm_fifo_kick_event() {
    // A function-local static is created once, thread-safely, on first use.
    static PlatformEvent *event = [] {
        PlatformEvent *ev = new PlatformEvent;
        platform_event_init(ev, false, false);
        return ev;
    }();
    return event;
}

// The RSX calls are installed with the front end.
void sys_rsx_init(Lv2SyscallHandler *) {}
