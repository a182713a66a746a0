// The cellGcmSys rows that need more than r3..r10: cellGcmSetZcull has twelve arguments, and the
// last four lie in the caller's parameter save area (ELFv1: the ninth doubleword at r1 + 112, each
// argument in its low word); _cellGcmInitBody builds the system context with the runtime's guest
// allocator; the wrap callback stands where the game's command writers call when their ring ends.
#include "libs/gcm/gcm_tables.h"

#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_fifo.h"
#include "libs/gcm/gcm_hle.h"
#include "libs/gcm/gcm_internal.h"

#include "runtime/hle/hle.h"
#include "runtime/hle/hle_overrides.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <cstdint>
#include <cstdio>

void cellGcmSetZcull_override(PpuContext *ctx) {
    uint32_t args[12];
    for (int i = 0; i < 8; i++) args[i] = static_cast<uint32_t>(ctx->gpr[3 + i]);
    uint32_t sp = static_cast<uint32_t>(ctx->gpr[1]);
    // A stack pointer whose save area leaves guest memory gives zeros, not a host fault.
    bool readable = vm_range_ok(sp + 112u, 32) && static_cast<uint64_t>(sp) + 112 + 32 <= 0x100000000ull;
    for (int i = 0; i < 4; i++) args[8 + i] = readable ? vm_peek32(sp + 112u + 8u * i + 4u) : 0;
    uint32_t r = gcm_set_zcull(args);
    ctx->gpr[3] = gcm_code(r);
}

void gcm_wrap_callback(PpuContext *ctx) {
    cellGcm_fifo_recycle(hle_lo32(ctx->gpr[3]));
    ctx->gpr[3] = 0;
}

void hle_cell_gcm_init_body(PpuContext *ctx) {
    uint32_t ctx_out = hle_lo32(ctx->gpr[3]);
    uint32_t cmd_size = hle_lo32(ctx->gpr[4]);
    uint32_t io_size = hle_lo32(ctx->gpr[5]);
    uint32_t io_addr = hle_lo32(ctx->gpr[6]);
    std::fprintf(stderr, "[HLE] _cellGcmInitBody(ctx_out=0x%08X, cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%X)\n",
                 ctx_out, cmd_size, io_size, io_addr);
    uint32_t context = cellGcmSetupContext(ctx_out, cmd_size, io_size, io_addr, guest_bump_alloc,
                                           guest_store32_callback);
    // Without a context the game's inline command writers would run on null pointers: say so.
    ctx->gpr[3] = context != 0 ? 0 : gcm_code(GCM_ERROR_FAILURE);
}
