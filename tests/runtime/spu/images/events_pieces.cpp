// The hand-lifted pieces of the events test image (events.s), in the generated shape.
#include "tests/runtime/spu/images/spu_test_lift.h"

#define F(addr) spu_test_events_spu_func_##addr
#define PIECE(addr) void F(addr)(SpuContext *ctx)

namespace {
SpuLowReadCopy s_lowread = SPU_LOWREAD_COPY_INIT;
SpuSmcCopy s_smc = SPU_SMC_COPY_INIT;
}  // namespace

void spu_lowread_hook_events(SpuContext *ctx, uint32_t a) {
    spu_lowread_hook_copy(&s_lowread, ctx, a);
}
void spu_smc_hook_events(SpuContext *ctx, uint32_t a, const uint8_t *p) {
    spu_smc_hook_copy(&s_smc, ctx, a, p);
}

#define LQ(t, a) spu_lq<spu_lowread_hook_events>(ctx, R(t), (a))
#define SQ(t, a) spu_stq<spu_smc_hook_events>(ctx, R(t), (a))

PIECE(00000E00); PIECE(00000F00);

PIECE(00000E00) {
    if (W0(3) != 0) return spu_chain(ctx, 0xF00, F(00000F00));  // brnz $3, receive
    RDCH(10, 29);  // rdch    $10, 29
    WRCH(28, 10);  // wrch    28, $10
    spu_ilhu(R(11), 0x0100);  // ilhu    $11, 0x0100
    spu_iohl(R(11), 0x0123);  // iohl    $11, 0x0123
    WRCH(30, 11);  // wrch    30, $11
    RDCH(12, 29);  // rdch    $12, 29
    WRCH(28, 12);  // wrch    28, $12
    spu_ilhu(R(11), 0x0100);  // ilhu    $11, 0x0100
    spu_iohl(R(11), 0x0124);  // iohl    $11, 0x0124
    WRCH(30, 11);  // wrch    30, $11
    RDCH(12, 29);  // rdch    $12, 29
    RDCH(13, 3);  // rdch    $13, 3
    RDCH(14, 29);  // rdch    $14, 29
    RDCH(15, 29);  // rdch    $15, 29
    spu_a(R(14), R(14), R(15));  // a       $14, $14, $15
    RDCH(15, 29);  // rdch    $15, 29
    spu_a(R(14), R(14), R(15));  // a       $14, $14, $15
    RDCH(15, 29);  // rdch    $15, 29
    spu_a(R(14), R(14), R(15));  // a       $14, $14, $15
    WRCH(28, 14);  // wrch    28, $14
    spu_ilhu(R(11), 0x0100);  // ilhu    $11, 0x0100
    spu_iohl(R(11), 0x0125);  // iohl    $11, 0x0125
    WRCH(30, 11);  // wrch    30, $11
    RDCH(12, 29);  // rdch    $12, 29
    RDCH(16, 4);  // rdch    $16, 4
    WRCH(28, 16);  // wrch    28, $16
    spu_ilhu(R(11), 0x0100);  // ilhu    $11, 0x0100
    spu_iohl(R(11), 0x0126);  // iohl    $11, 0x0126
    WRCH(30, 11);  // wrch    30, $11
    RDCH(12, 29);  // rdch    $12, 29
    RDCH(17, 3);  // rdch    $17, 3
    WRCH(28, 17);  // wrch    28, $17
    spu_ilhu(R(11), 0x0100);  // ilhu    $11, 0x0100
    spu_iohl(R(11), 0x0127);  // iohl    $11, 0x0127
    WRCH(30, 11);  // wrch    30, $11
    RDCH(12, 29);  // rdch    $12, 29
    WRCH(28, 13);  // wrch    28, $13
    spu_ilhu(R(11), 0x0100);  // ilhu    $11, 0x0100
    spu_iohl(R(11), 0x0128);  // iohl    $11, 0x0128
    WRCH(30, 11);  // wrch    30, $11
    RDCH(12, 29);  // rdch    $12, 29
    spu_ilhu(R(11), 0x9000);  // ilhu    $11, 0x9000
    spu_iohl(R(11), 0x0001);  // iohl    $11, 0x0001
    WRCH(30, 11);  // wrch    30, $11
    WRCH(28, 10);  // wrch    28, $10
    spu_ilhu(R(11), 0x0300);  // ilhu    $11, 0x0300
    spu_iohl(R(11), 0x0042);  // iohl    $11, 0x0042
    WRCH(30, 11);  // wrch    30, $11
    RDCH(12, 29);  // rdch    $12, 29
    spu_il(R(3), 0);  // il      $3, 0
    WRCH(28, 3);  // wrch    28, $3
    ctx->pc = 0xED4;
    spu_stop_code(ctx, 0x102);
}

PIECE(00000F00) {
    WRCH(28, 4);  // wrch   28, $4
    ctx->pc = 0xF08;
    if (!spu_stop_code(ctx, 0x110)) return;  // stop 0x110
    RDCH(20, 29);  // rdch    $20, 29
    RDCH(21, 29);  // rdch    $21, 29
    RDCH(22, 29);  // rdch    $22, 29
    RDCH(23, 29);  // rdch    $23, 29
    SQ(20, 0x2000);  // stqa    $20, 0x2000
    SQ(21, 0x2010);  // stqa    $21, 0x2010
    SQ(22, 0x2020);  // stqa    $22, 0x2020
    SQ(23, 0x2030);  // stqa    $23, 0x2030
    spu_il(R(0), 0);  // il      $0, 0
    WRCH(17, 0);  // wrch    17, $0
    spu_ila(R(24), 0x2000);  // ila     $24, 0x2000
    WRCH(16, 24);  // wrch    16, $24
    WRCH(18, 5);  // wrch    18, $5
    spu_il(R(25), 64);  // il      $25, 64
    WRCH(19, 25);  // wrch    19, $25
    spu_il(R(26), 1);  // il      $26, 1
    WRCH(20, 26);  // wrch    20, $26
    spu_il(R(27), 0x20);  // il      $27, 0x20
    WRCH(21, 27);  // wrch    21, $27
    spu_il(R(28), 2);  // il      $28, 2
    WRCH(22, 28);  // wrch    22, $28
    WRCH(23, 28);  // wrch    23, $28
    RDCH(29, 24);  // rdch    $29, 24
    spu_il(R(3), 0);  // il      $3, 0
    WRCH(28, 3);  // wrch    28, $3
    ctx->pc = 0xF70;
    spu_stop_code(ctx, 0x102);
}

#define ROW(addr) SPU_TEST_ROW(spu_test_events, addr)

extern "C" const GeneratedFunctionRow spu_test_events_functions[] = {
    ROW(00000E00), ROW(00000F00), {0, 0, 0},
};

void spu_test_events_register_all() {
    spu_test_register_rows(spu_test_events_functions);
}
