// The front end's place in the core's hook records.
#include "libs/gcm/gcm_hooks.h"

#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_fifo.h"
#include "libs/gcm/sys_rsx.h"
#include "runtime/hle/hle.h"
#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"

void gcm_register() {
    vm_hooks.put_stored.store(gcm_kick, std::memory_order_release);
    vm_hooks.ref_polled.store(cellGcm_ref_on_poll, std::memory_order_release);
    hle_hooks.run_pending_handlers.store(cellGcm_run_pending_handlers, std::memory_order_release);
    hle_hooks.ref_publish_count.store(gcm_ref_publish_count, std::memory_order_release);
    lv2_table_hooks.install_rsx.store(sys_rsx_init, std::memory_order_release);
}
