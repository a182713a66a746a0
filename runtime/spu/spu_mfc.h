// The MFC of every SPU context (commands complete synchronously on the issuing thread), the
// lock-line atomics, and the guest-memory rules DMA follows. Internal to the SPU runtime.
#pragma once

#include "runtime/spu/spu_channel_road.h"
#include "runtime/spu/spu_context.h"

#include <atomic>
#include <cstdint>

// The context's engine, created on first use (the first creation in the process may start the PC
// sampler under SPU_PCSAMPLE). Every MFC channel access asks for it: the hit is inline.
SpuMfcEngine *spu_mfc_engine_find(SpuContext *ctx);
inline SpuMfcEngine *spu_mfc_engine(SpuContext *ctx) {
    SpuMfcEngine *e = ctx->mfc_engine;
    if (__builtin_expect(e != nullptr && e->ctx == ctx, 1)) return e;
    return spu_mfc_engine_find(ctx);
}
// Channels 9, 12, 16 to 20 and 22 to 27 (21 goes to spu_mfc_cmd).
void spu_mfc_write(SpuMfcEngine *engine, SpuContext *ctx, uint32_t channel, uint32_t value);
void spu_mfc_cmd(SpuMfcEngine *engine, SpuContext *ctx, uint32_t command);
// One transfer: 0 done or skipped by rule, -1 failed.
int spu_mfc_dma(SpuContext *ctx, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t command);
int spu_mfc_list(SpuContext *ctx, uint32_t list_addr, uint32_t count, uint32_t dest_lsa, uint64_t eah_high,
                 uint32_t command, uint32_t tag);

// The lock-word diagnostic of SPU writes (SPU_LOCKGUARD).
void spu_lockguard_check(SpuContext *ctx, uint32_t ea, const uint8_t *src, uint32_t size, const char *op);
// The sync-object line (SPU_ATOM_EA), read at the first lock-line command that reaches guest memory.
uint32_t spu_sync_object_line();
// PUTLLC commands so far, and those on the sync-object line (the SPURS flow watchdog reads them).
extern std::atomic<uint64_t> spu_putllc_count;
extern std::atomic<uint64_t> spu_putllc_sync_count;

// For tests: called by a PUTLLC that passed its compare, with the reservation spin lock held, just
// before its stores (null: nothing).
extern std::atomic<void (*)(SpuContext *ctx)> spu_putllc_test_pause;
