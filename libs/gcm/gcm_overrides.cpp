// The cellGcmSys rows that need more than r3..r10: cellGcmSetZcull has twelve arguments, and the
// last four lie in the caller's parameter save area (ELFv1: the ninth doubleword at r1 + 112, each
// argument in its low word).
#include "libs/gcm/gcm_tables.h"

#include "libs/gcm/gcm_hle.h"

#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <cstdint>

void cellGcmSetZcull_override(PpuContext *ctx) {
    uint32_t args[12];
    for (int i = 0; i < 8; i++) args[i] = static_cast<uint32_t>(ctx->gpr[3 + i]);
    uint32_t sp = static_cast<uint32_t>(ctx->gpr[1]);
    // A stack pointer whose save area leaves guest memory gives zeros, not a host fault.
    bool readable = vm_range_ok(sp + 112u, 32) && static_cast<uint64_t>(sp) + 112 + 32 <= 0x100000000ull;
    for (int i = 0; i < 4; i++) args[8 + i] = readable ? vm_peek32(sp + 112u + 8u * i + 4u) : 0;
    uint32_t r = gcm_set_zcull(args);
    ctx->gpr[3] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r)));
}
