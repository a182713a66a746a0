// The hand-lifted pieces of the atomic test image (atomic.s), in the generated shape. The loop's
// branches back to its own entry are a host loop.
#include "tests/runtime/spu/images/spu_test_lift.h"

#define F(addr) spu_test_atomic_spu_func_##addr
#define PIECE(addr) void F(addr)(SpuContext *ctx)

namespace {
SpuLowReadCopy s_lowread = SPU_LOWREAD_COPY_INIT;
SpuSmcCopy s_smc = SPU_SMC_COPY_INIT;
}  // namespace

void spu_lowread_hook_atomic(SpuContext *ctx, uint32_t a) {
    spu_lowread_hook_copy(&s_lowread, ctx, a);
}
void spu_smc_hook_atomic(SpuContext *ctx, uint32_t a, const uint8_t *p) {
    spu_smc_hook_copy(&s_smc, ctx, a, p);
}

#define LQ(t, a) spu_lq<spu_lowread_hook_atomic>(ctx, R(t), (a))
#define SQ(t, a) spu_stq<spu_smc_hook_atomic>(ctx, R(t), (a))

PIECE(00000D00); PIECE(00000D20); PIECE(00000D80);

PIECE(00000D00) {
    spu_ila(R(20), 0x2000);  // ila     $20, 0x2000
    spu_fsmbi(R(32), 0xF000);  // fsmbi   $32, 0xF000
    spu_il(R(31), 1);  // il      $31, 1
    spu_and(R(33), R(31), R(32));  // and     $33, $31, $32
    if (W0(4) != 0) return spu_chain(ctx, 0xD80, F(00000D80));  // brnz $4, once
    spu_chain(ctx, 0xD20, F(00000D20));  // br loop
}

PIECE(00000D20) {
    for (;;) {
        WRCH(16, 20);  // wrch    16, $20
        WRCH(18, 3);  // wrch    18, $3
        spu_il(R(21), 0xD0);  // il      $21, 0xD0
        WRCH(21, 21);  // wrch    21, $21
        RDCH(22, 27);  // rdch    $22, 27
        LQ(30, 0x2000);  // lqa     $30, 0x2000
        spu_a(R(30), R(30), R(33));  // a       $30, $30, $33
        SQ(30, 0x2000);  // stqa    $30, 0x2000
        spu_il(R(21), 0xB4);  // il      $21, 0xB4
        WRCH(21, 21);  // wrch    21, $21
        RDCH(22, 27);  // rdch    $22, 27
        if (W0(22) != 0) continue;  // brnz $22, loop
        spu_ai(R(5), R(5), -1);  // ai $5, $5, -1
        if (W0(5) != 0) continue;  // brnz $5, loop
        break;
    }
    spu_il(R(3), 0);  // il $3, 0
    WRCH(28, 3);  // wrch 28, $3
    ctx->pc = 0xD64;
    spu_stop_code(ctx, 0x102);
}

PIECE(00000D80) {
    WRCH(16, 20);  // wrch    16, $20
    WRCH(18, 3);  // wrch    18, $3
    spu_il(R(21), 0xD0);  // il      $21, 0xD0
    WRCH(21, 21);  // wrch    21, $21
    RDCH(40, 27);  // rdch    $40, 27
    spu_and(R(35), R(31), R(32));  // and     $35, $31, $32
    SQ(35, 0x2100);  // stqa    $35, 0x2100
    spu_ila(R(23), 0x2100);  // ila     $23, 0x2100
    WRCH(16, 23);  // wrch    16, $23
    spu_il(R(24), 0);  // il      $24, 0
    WRCH(17, 24);  // wrch    17, $24
    WRCH(18, 6);  // wrch    18, $6
    spu_il(R(25), 16);  // il      $25, 16
    WRCH(19, 25);  // wrch    19, $25
    spu_il(R(26), 1);  // il      $26, 1
    WRCH(20, 26);  // wrch    20, $26
    spu_il(R(21), 0x20);  // il      $21, 0x20
    WRCH(21, 21);  // wrch    21, $21
    RDCH(41, 29);  // rdch    $41, 29
    WRCH(16, 20);  // wrch    16, $20
    WRCH(18, 3);  // wrch    18, $3
    spu_il(R(21), 0xB4);  // il      $21, 0xB4
    WRCH(21, 21);  // wrch    21, $21
    RDCH(42, 27);  // rdch    $42, 27
    SQ(40, 0x2110);  // stqa    $40, 0x2110
    SQ(42, 0x2120);  // stqa    $42, 0x2120
    spu_ila(R(23), 0x2110);  // ila     $23, 0x2110
    WRCH(16, 23);  // wrch    16, $23
    spu_ai(R(27), R(6), 16);  // ai      $27, $6, 16
    WRCH(18, 27);  // wrch    18, $27
    spu_il(R(25), 32);  // il      $25, 32
    WRCH(19, 25);  // wrch    19, $25
    spu_il(R(21), 0x20);  // il      $21, 0x20
    WRCH(21, 21);  // wrch    21, $21
    spu_il(R(3), 0);  // il      $3, 0
    WRCH(28, 3);  // wrch    28, $3
    ctx->pc = 0xE14;
    spu_stop_code(ctx, 0x102);
}

#define ROW(addr) SPU_TEST_ROW(spu_test_atomic, addr)

extern "C" const GeneratedFunctionRow spu_test_atomic_functions[] = {
    ROW(00000D00), ROW(00000D20), ROW(00000D80), {0, 0, 0},
};

void spu_test_atomic_register_all() {
    spu_test_register_rows(spu_test_atomic_functions);
}
