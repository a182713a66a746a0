// The SPURS seams of the SPU runtime: the hook record the SPURS library fills at registration, and
// the answers of a system in which no SPURS runs where a member is still null.
#include "runtime/spu/spu_hooks.h"

#include "runtime/spu/spu_runtime.h"

#include <cstdio>

SpursHooks spurs_hooks{};
SpuEventHooks spu_event_hooks{};

// Without SPURS the system call answers 0 and the task continues at its link address.
void spu_syscall(SpuContext *ctx) {
    if (auto f = spurs_hooks.syscall.load(std::memory_order_acquire)) return f(ctx);
    ctx->regs[3] = SpuReg{};
}

uint32_t spu_current_taskset_address() {
    auto f = spurs_hooks.current_taskset_address.load(std::memory_order_acquire);
    return f != nullptr ? f() : 0;
}

int spu_workload_dispatch_async(const uint8_t *image, uint64_t size, uint32_t arg_block) {
    if (auto f = spurs_hooks.workload_dispatch_async.load(std::memory_order_acquire)) return f(image, size, arg_block);
    std::fprintf(stderr, "[spu_workload] async dispatch MISS\n");
    return 0;
}
