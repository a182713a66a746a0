// The contract between generated SPU code and the SPU runtime. Generated sources include only this
// header.
//
// A lifted piece runs the SPU code that starts at one local-store address of its image and hands
// over by storing the next function in the thread's SPU pending slot (a piece, a hand-over stub or
// spu_dispatch) and returning; only a branch-and-link recurses on the host stack, bracketed by
// `depth` and followed by spu_drain_resume. Pieces keep no state of their own and take no locks.
#pragma once

#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_channel_road.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_fp.h"
#include "runtime/spu/spu_lanes.h"
#include "runtime/spu/spu_ls_hooks.h"
#include "runtime/spu/spu_registry.h"

#include <cstdint>

// ---- hand-over ------------------------------------------------------------------------------------

// Resolves `pc`: stored in the slot by indirect branches and stubs, called directly by indirect calls.
void spu_dispatch(SpuContext *ctx);
// After every lifted call: runs the callee's continuation until control is back at return_pc.
void spu_drain_resume(SpuContext *ctx, uint32_t return_pc);
void spu_restore_image(SpuContext *ctx, int32_t saved_image);
// Stop-and-signal: generated code has stored status 2 and the code with spu_store_status_code.
void spu_stop(SpuContext *ctx);
// Halt: the piece's last action. Returns only when no run is active on the thread.
void spu_halt(SpuContext *ctx);

inline void spu_pend(SpuFn next) {
    g_host_thread.spu_pending_call = next;
}
// Form 1: chain to the piece at target.
inline void spu_chain(SpuContext *ctx, uint32_t target, SpuFn piece) {
    ctx->pc = target;
    spu_pend(piece);
}
// Form 4: a return through r0.
inline void spu_return(SpuContext *ctx) {
    ctx->pc = ctx->regs[0]._u32[0];
    if (ctx->depth == 0) spu_pend(spu_dispatch);
}
// Form 5: any other indirect branch (the enable bit sets, the disable bit clears int_enabled).
inline void spu_branch_indirect(SpuContext *ctx, uint32_t target, int enable, int disable) {
    if (enable != 0)
        ctx->int_enabled = 1;
    else if (disable != 0)
        ctx->int_enabled = 0;
    ctx->pc = target;
    spu_pend(spu_dispatch);
}
// Form 6: a direct call of a piece; the caller continues after it returns.
inline void spu_call(SpuContext *ctx, SpuFn callee, uint32_t link_reg, uint32_t return_pc) {
    spu_link(ctx->regs[link_reg], return_pc);
    const int32_t saved = ctx->image;
    ctx->depth += 1;
    callee(ctx);
    spu_drain_resume(ctx, return_pc);
    ctx->depth -= 1;
    spu_restore_image(ctx, saved);
}
// Form 7: a direct call of an address without a piece.
inline void spu_call_unlifted(SpuContext *ctx, uint32_t target, uint32_t link_reg, uint32_t return_pc) {
    spu_link(ctx->regs[link_reg], return_pc);
    const int32_t saved = ctx->image;
    ctx->depth += 1;
    ctx->pc = target;
    spu_pend(spu_dispatch);
    spu_drain_resume(ctx, return_pc);
    ctx->depth -= 1;
    spu_restore_image(ctx, saved);
}
// Form 8: an indirect call (the target read before the link is written).
inline void spu_call_indirect(SpuContext *ctx, uint32_t target_reg, uint32_t link_reg, uint32_t return_pc) {
    const uint32_t target = ctx->regs[target_reg]._u32[0];
    spu_link(ctx->regs[link_reg], return_pc);
    const int32_t saved = ctx->image;
    ctx->pc = target;
    ctx->depth += 1;
    spu_dispatch(ctx);
    spu_drain_resume(ctx, return_pc);
    ctx->depth -= 1;
    spu_restore_image(ctx, saved);
}
// Stop-and-signal: true when the piece continues (stop 0x110 consumed by the stop hook).
inline bool spu_stop_code(SpuContext *ctx, uint32_t code) {
    spu_store_status_code(ctx, SPU_STATUS_STOPPED, code);
    spu_stop(ctx);
    return code == 0x110 && ctx->status == SPU_STATUS_RUNNING;
}

// ---- channels -------------------------------------------------------------------------------------

// spu_wrch and spu_rdch: spu_channel_road.h.
uint32_t spu_rchcnt(SpuContext *ctx, uint32_t channel);
