// What cellSpurs gives the SPU runtime: its seams in the runtime's hook record.
#include "libs/cellSpurs/cell_spurs.h"

#include "runtime/spu/spu_hooks.h"

void spurs_register() {
    spurs_hooks.port_queue.store(spurs_port_queue_of, std::memory_order_release);
}
