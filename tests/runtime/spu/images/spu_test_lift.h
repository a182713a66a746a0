// Shorthand for the hand-lifted pieces of the SPU test images. The pieces are written in the shape
// the offline lifter generates (one host function per entry address, a sorted table, hand-over stubs,
// a registrar); these macros only spare the typing of register and local-store access.
#pragma once

#include "runtime/spu/spu_lifted.h"

#include <cstdio>

#define R(n) (ctx->regs[n])
#define W0(n) (ctx->regs[n]._u32[0])
// Channel instructions as generated code issues them (wrch passes a copy of its register).
#define WRCH(ch, r)                 \
    do {                            \
        const SpuReg v_ = R(r);     \
        spu_wrch(ctx, (ch), &v_);   \
    } while (0)
#define RDCH(t, ch) spu_rdch(&R(t), ctx, (ch))
#define RCHCNT(t, ch) spu_splat_word0(R(t), spu_rchcnt(ctx, (ch)))

inline void spu_splat_word0(SpuReg &t, uint32_t v) {
    t._u32[0] = v;
    t._u32[1] = t._u32[2] = t._u32[3] = 0;
}

// A halt conditional that holds: the site's report, status 4, and the halt as the piece's last act.
#define SPU_TEST_HALT(text)                    \
    do {                                       \
        std::fprintf(stderr, text, ctx->image); \
        ctx->status = SPU_STATUS_HALTED;       \
        spu_halt(ctx);                         \
        return;                                \
    } while (0)

// The registrar every image has: one registration per row, in table order, to the first null row.
inline void spu_test_register_rows(const GeneratedFunctionRow *rows) {
    for (const GeneratedFunctionRow *r = rows; r->host_fn != 0; ++r)
        spu_fn_register(static_cast<uint32_t>(r->guest_addr), reinterpret_cast<SpuFn>(r->host_fn));
}

#define SPU_TEST_ROW(image, addr) \
    {0x##addr##ull, reinterpret_cast<uint64_t>(&image##_spu_func_##addr), reinterpret_cast<uint64_t>(#image "_spu_func_" #addr)}
