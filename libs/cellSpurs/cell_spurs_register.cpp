// What cellSpurs gives the SPU runtime: its seams in the runtime's hook record.
#include "libs/cellSpurs/cell_spurs.h"
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "runtime/spu/spu_hooks.h"

// The current-task seam goes in with the first task launch (spurs_task_launch): until a task runs, no
// channel access needs to ask whether its taskset was shut down.
void spurs_register() {
    spurs_hooks.port_queue.store(spurs_port_queue_of, std::memory_order_release);
    spurs_hooks.syscall.store(spurs_spu_syscall, std::memory_order_release);
    spurs_hooks.current_taskset_address.store(spurs_current_taskset_address_host, std::memory_order_release);
    spurs_hooks.taskset_is_shutdown.store(spurs_taskset_is_shutdown_host, std::memory_order_release);
    spurs_hooks.taskset_line_written.store(spurs_taskset_line_written_host, std::memory_order_release);
    spurs_hooks.workload_dispatch_async.store(spurs_workload_dispatch_async, std::memory_order_release);
    spurs_hooks.job_ls_snapshot.store(spurs_job_ls_snapshot_host, std::memory_order_release);
}
