// The channel calls lifted code and the interpreter make (rdch and wrch), with their short road
// inline at the call: SPU programs poll the atomic and tag status and write the command fields of
// a DMA or lock-line sequence in tight loops, and a call per channel access costs more than the
// access itself. The short road runs only while nothing watches or stops channel traffic: no stop
// request, no SPURS task seam, no channel histogram or poll counts. Everything else, and every
// other channel, takes the full road out of line (spu_channel.cpp).
#pragma once

#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_hooks.h"

#include <atomic>
#include <cstdint>

// A context's MFC engine (spu_mfc.h). Commands complete synchronously on the issuing thread.
struct SpuMfcEngine {
    SpuContext *ctx;
    uint32_t completed;  // bit t set: tag group t has no outstanding command
    uint32_t occupancy;  // always 0: commands never queue
    SpuMfcEngine *next;
};

// The command parameters (16 to 20) and the tag mask (22): plain stores; false for every other
// channel.
inline bool spu_mfc_write_field(SpuContext *ctx, uint32_t channel, uint32_t value) {
    switch (channel) {
    case 16: ctx->mfc.lsa = value; return true;
    case 17: ctx->mfc.eah = value; return true;
    case 18: ctx->mfc.eal = value; return true;
    case 19: ctx->mfc.size = value; return true;
    case 20: ctx->mfc.tag_id = value % 32; return true;
    case 22: ctx->mfc.tag_mask = value; return true;
    default: return false;
    }
}

// The lock-line commands written to MFC_Cmd: GETLLAR 0xD0, PUTLLC 0xB4, PUTLLUC 0xB0, PUTQLLUC 0xB8.
inline bool spu_is_lock_line_cmd(uint32_t c) {
    return c == 0xD0 || c == 0xB4 || c == 0xB0 || c == 0xB8;
}
void spu_atomic_cmd(SpuContext *ctx, uint32_t command);

// 1 once the full road has read the channel switches and neither the histogram nor the poll counts
// are on; 0 unread, 2 on. A flag of its own keeps the short road free of the switches' first-use
// guard.
extern std::atomic<uint8_t> spu_channel_quiet_state;

// The full roads: every channel, every case.
void spu_wrch_full(SpuContext *ctx, uint32_t channel, const SpuReg *value);
SpuReg *spu_rdch_full(SpuReg *out, SpuContext *ctx, uint32_t channel);

[[gnu::always_inline]] inline bool spu_channel_quiet(SpuContext *ctx) {
    return spu_channel_quiet_state.load(std::memory_order_relaxed) == 1 && !spu_stop_requested(ctx) &&
           spurs_hooks.current_task.load(std::memory_order_acquire) == nullptr;
}

// The engine is created by the first MFC channel access that needs it, on the full road.
[[gnu::always_inline]] inline bool spu_mfc_engine_made(SpuContext *ctx) {
    const SpuMfcEngine *e = ctx->mfc_engine;
    return e != nullptr && e->ctx == ctx;
}

// value: a copy of the source register (word 0 is the channel data). The command fields once the
// engine exists, and MFC_Cmd with a lock-line code, take the short road.
[[gnu::always_inline]] inline void spu_wrch(SpuContext *ctx, uint32_t channel, const SpuReg *value) {
    if (__builtin_expect(spu_channel_quiet(ctx), 1)) {
        const uint32_t v = value->_u32[0];
        if (channel == 21) {
            if (spu_is_lock_line_cmd(v)) return spu_atomic_cmd(ctx, v);
        } else if (spu_mfc_engine_made(ctx) && spu_mfc_write_field(ctx, channel, v)) {
            return;
        }
    }
    spu_wrch_full(ctx, channel, value);
}

// Writes {data, 0, 0, 0} to out and returns out. The tag and atomic status (24, 27) take the short
// road once the engine exists.
[[gnu::always_inline]] inline SpuReg *spu_rdch(SpuReg *out, SpuContext *ctx, uint32_t channel) {
    if (__builtin_expect(spu_channel_quiet(ctx), 1) && (channel == 24 || channel == 27) && spu_mfc_engine_made(ctx)) {
        out->_u32[0] = channel == 27 ? ctx->atomic_status : ctx->mfc.tag_status;
        out->_u32[1] = out->_u32[2] = out->_u32[3] = 0;
        return out;
    }
    return spu_rdch_full(out, ctx, channel);
}
