// What cellGcmSys gives the layers below it: its own bookkeeping in the RSX front end's hook record
// (the flip status and display buffers, the game's user handler, the kernel's RSX user-command
// interrupt, the context addresses, the walker's enable and the ring recycle), and the front end's
// calls in the core's hook records.
#include "libs/gcm/gcm_context.h"

#include "gpu/rsx/rsx_gcm_hooks.h"
#include "libs/gcm/gcm_fifo.h"
#include "libs/gcm/gcm_flip.h"
#include "libs/gcm/gcm_hooks.h"
#include "libs/gcm/gcm_internal.h"
#include "libs/gcm/sys_rsx.h"
#include "runtime/hle/hle.h"
#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"

#include <atomic>

void gcm_rsx_hooks_install() {
    RsxGcmHooks &h = rsx_gcm_hooks;
    h.flip_core.store(cellGcm_flip_core, std::memory_order_release);
    h.flip_fifo_word.store(gcm_flip_fifo_word, std::memory_order_release);
    h.flip_count_drained.store(gcm_flip_count_drained, std::memory_order_release);
    h.flip_drain_all.store(gcm_flip_drain_all, std::memory_order_release);
    h.user_command_post.store(gcm_user_command_post, std::memory_order_release);
    h.user_handler_registered.store(gcm_user_handler_registered, std::memory_order_release);
    h.offset_is_display.store(cellGcmOffsetIsDisplay, std::memory_order_release);
    h.user_command_irq.store(sys_rsx_user_command_irq, std::memory_order_release);
    h.current_context_var.store(cellGcm_current_context_var, std::memory_order_release);
    h.system_context.store(cellGcm_system_context, std::memory_order_release);
    h.walker_enabled.store(gcm_walker_enabled, std::memory_order_release);
    h.recycle_in_progress.store(gcm_recycle_in_progress, std::memory_order_release);
}

void gcm_register() {
    gcm_rsx_hooks_install();
    vm_hooks.put_stored.store(gcm_kick, std::memory_order_release);
    vm_hooks.ref_polled.store(cellGcm_ref_on_poll, std::memory_order_release);
    hle_hooks.run_pending_handlers.store(cellGcm_run_pending_handlers, std::memory_order_release);
    hle_hooks.ref_publish_count.store(gcm_ref_publish_count, std::memory_order_release);
    lv2_table_hooks.install_rsx.store(sys_rsx_init, std::memory_order_release);
}
