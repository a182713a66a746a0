// The hand-lifted piece of the dma test image (dma.s): one straight-line piece, in the generated
// shape.
#include "tests/runtime/spu/images/spu_test_lift.h"

#define F(addr) spu_test_dma_spu_func_##addr
#define PIECE(addr) void F(addr)(SpuContext *ctx)

namespace {
SpuLowReadCopy s_lowread = SPU_LOWREAD_COPY_INIT;
SpuSmcCopy s_smc = SPU_SMC_COPY_INIT;
}  // namespace

void spu_lowread_hook_dma(SpuContext *ctx, uint32_t a) {
    spu_lowread_hook_copy(&s_lowread, ctx, a);
}
void spu_smc_hook_dma(SpuContext *ctx, uint32_t a, const uint8_t *p) {
    spu_smc_hook_copy(&s_smc, ctx, a, p);
}

#define LQ(t, a) spu_lq<spu_lowread_hook_dma>(ctx, R(t), (a))
#define SQ(t, a) spu_stq<spu_smc_hook_dma>(ctx, R(t), (a))

PIECE(00000C00);

PIECE(00000C00) {
    spu_il(R(0), 0);  // il      $0, 0
    WRCH(17, 0);  // wrch    17, $0
    spu_ila(R(20), 0x2000);  // ila     $20, 0x2000
    WRCH(16, 20);  // wrch    16, $20
    WRCH(18, 3);  // wrch    18, $3
    spu_il(R(21), 256);  // il      $21, 256
    WRCH(19, 21);  // wrch    19, $21
    spu_il(R(22), 1);  // il      $22, 1
    WRCH(20, 22);  // wrch    20, $22
    spu_il(R(23), 0x42);  // il      $23, 0x42
    WRCH(21, 23);  // wrch    21, $23
    spu_il(R(24), 2);  // il      $24, 2
    WRCH(22, 24);  // wrch    22, $24
    spu_il(R(25), 2);  // il      $25, 2
    WRCH(23, 25);  // wrch    23, $25
    RDCH(26, 24);  // rdch    $26, 24
    SQ(26, 0x3100);  // stqa    $26, 0x3100
    spu_ila(R(20), 0x3000);  // ila     $20, 0x3000
    WRCH(16, 20);  // wrch    16, $20
    spu_ai(R(27), R(3), 0x100);  // ai      $27, $3, 0x100
    WRCH(18, 27);  // wrch    18, $27
    spu_il(R(21), 32);  // il      $21, 32
    WRCH(19, 21);  // wrch    19, $21
    spu_il(R(23), 0x40);  // il      $23, 0x40
    WRCH(21, 23);  // wrch    21, $23
    spu_il(R(22), 2);  // il      $22, 2
    WRCH(20, 22);  // wrch    20, $22
    spu_il(R(23), 0xC0);  // il      $23, 0xC0
    WRCH(21, 23);  // wrch    21, $23
    spu_ila(R(20), 0x2000);  // ila     $20, 0x2000
    WRCH(16, 20);  // wrch    16, $20
    WRCH(18, 4);  // wrch    18, $4
    spu_il(R(21), 256);  // il      $21, 256
    WRCH(19, 21);  // wrch    19, $21
    spu_il(R(22), 3);  // il      $22, 3
    WRCH(20, 22);  // wrch    20, $22
    spu_il(R(23), 0x21);  // il      $23, 0x21
    WRCH(21, 23);  // wrch    21, $23
    spu_il(R(24), 8);  // il      $24, 8
    WRCH(22, 24);  // wrch    22, $24
    spu_il(R(25), 1);  // il      $25, 1
    WRCH(23, 25);  // wrch    23, $25
    RDCH(26, 24);  // rdch    $26, 24
    SQ(26, 0x3110);  // stqa    $26, 0x3110
    spu_ila(R(20), 0x2000);  // ila     $20, 0x2000
    WRCH(16, 20);  // wrch    16, $20
    spu_ila(R(27), 0x3000);  // ila     $27, 0x3000
    WRCH(18, 27);  // wrch    18, $27
    spu_il(R(21), 24);  // il      $21, 24
    WRCH(19, 21);  // wrch    19, $21
    spu_il(R(22), 4);  // il      $22, 4
    WRCH(20, 22);  // wrch    20, $22
    spu_il(R(23), 0x24);  // il      $23, 0x24
    WRCH(21, 23);  // wrch    21, $23
    RDCH(26, 25);  // rdch    $26, 25
    SQ(26, 0x3120);  // stqa    $26, 0x3120
    spu_il(R(24), 0x10);  // il      $24, 0x10
    WRCH(22, 24);  // wrch    22, $24
    spu_il(R(25), 0);  // il      $25, 0
    WRCH(23, 25);  // wrch    23, $25
    RDCH(26, 24);  // rdch    $26, 24
    SQ(26, 0x3130);  // stqa    $26, 0x3130
    WRCH(26, 22);  // wrch    26, $22
    WRCH(23, 25);  // wrch    23, $25
    RDCH(26, 24);  // rdch    $26, 24
    SQ(26, 0x3140);  // stqa    $26, 0x3140
    RDCH(26, 0);  // rdch    $26, 0
    SQ(26, 0x3150);  // stqa    $26, 0x3150
    spu_il(R(28), 2);  // il      $28, 2
    WRCH(2, 28);  // wrch    2, $28
    spu_ila(R(29), 0x300);  // ila     $29, 0x300
    spu_a(R(27), R(4), R(29));  // a       $27, $4, $29
    WRCH(18, 27);  // wrch    18, $27
    spu_il(R(21), 128);  // il      $21, 128
    WRCH(19, 21);  // wrch    19, $21
    spu_il(R(22), 5);  // il      $22, 5
    WRCH(20, 22);  // wrch    20, $22
    spu_il(R(23), 0x89);  // il      $23, 0x89
    WRCH(21, 23);  // wrch    21, $23
    spu_il(R(24), 0x20);  // il      $24, 0x20
    WRCH(22, 24);  // wrch    22, $24
    WRCH(23, 25);  // wrch    23, $25
    RDCH(26, 24);  // rdch    $26, 24
    SQ(26, 0x3160);  // stqa    $26, 0x3160
    spu_il(R(21), 200);  // il      $21, 200
    WRCH(19, 21);  // wrch    19, $21
    spu_il(R(22), 6);  // il      $22, 6
    WRCH(20, 22);  // wrch    20, $22
    WRCH(21, 23);  // wrch    21, $23
    spu_il(R(24), 0x40);  // il      $24, 0x40
    WRCH(22, 24);  // wrch    22, $24
    WRCH(23, 25);  // wrch    23, $25
    RDCH(26, 24);  // rdch    $26, 24
    SQ(26, 0x3170);  // stqa    $26, 0x3170
    spu_ilhu(R(30), 0x5350);  // ilhu    $30, 0x5350
    spu_iohl(R(30), 0x5521);  // iohl    $30, 0x5521
    SQ(30, 0x3200);  // stqa    $30, 0x3200
    spu_ila(R(20), 0x3100);  // ila     $20, 0x3100
    WRCH(16, 20);  // wrch    16, $20
    spu_ila(R(29), 0x380);  // ila     $29, 0x380
    spu_a(R(27), R(4), R(29));  // a       $27, $4, $29
    WRCH(18, 27);  // wrch    18, $27
    spu_il(R(21), 128);  // il      $21, 128
    WRCH(19, 21);  // wrch    19, $21
    spu_il(R(22), 7);  // il      $22, 7
    WRCH(20, 22);  // wrch    20, $22
    spu_il(R(23), 0x22);  // il      $23, 0x22
    WRCH(21, 23);  // wrch    21, $23
    spu_il(R(24), 0x80);  // il      $24, 0x80
    WRCH(22, 24);  // wrch    22, $24
    spu_il(R(25), 2);  // il      $25, 2
    WRCH(23, 25);  // wrch    23, $25
    RDCH(26, 24);  // rdch    $26, 24
    spu_il(R(3), 0);  // il      $3, 0
    WRCH(28, 3);  // wrch    28, $3
    ctx->pc = 0xDD0;
    spu_stop_code(ctx, 0x102);
}

#define ROW(addr) SPU_TEST_ROW(spu_test_dma, addr)

extern "C" const GeneratedFunctionRow spu_test_dma_functions[] = {
    ROW(00000C00), {0, 0, 0},
};

void spu_test_dma_register_all() {
    spu_test_register_rows(spu_test_dma_functions);
}
