// The SPU runtime's hooks before the SPU runtime exists: no raw SPU is ever created, so the register
// windows are plain memory, and the SPU system calls stay unhandled.
#include "runtime/spu/spu_hooks.h"

void spu_wake(SpuContext *ctx) {
    if (ctx == nullptr) return;
    std::lock_guard<std::mutex> hold(ctx->channel_lock);
    ctx->channel_cond.notify_all();
}

int spu_raw_mmio_read(uint32_t, uint32_t *) {
    return 0;
}

void spu_raw_mmio_write(uint32_t, uint32_t, uint32_t) {}

void sys_raw_spu_install(Lv2SyscallHandler *) {}
void spu_install_syscalls(Lv2SyscallHandler *) {}

// SPU images are staged and imported by the SPU runtime; until it exists the calls report ENOSYS.
uint64_t sys_spu_image_open(PpuContext *) {
    return lv2_result(CELL_ENOSYS);
}

uint64_t sys_spu_image_import(PpuContext *) {
    return lv2_result(CELL_ENOSYS);
}
