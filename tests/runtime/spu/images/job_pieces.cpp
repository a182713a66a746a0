// The hand-lifted piece of the SPURS job test image (job.s): one straight-line piece, in the
// generated shape, ending in its return through r0.
#include "tests/runtime/spu/images/spu_test_lift.h"

#define F(addr) spu_test_job_spu_func_##addr
#define PIECE(addr) void F(addr)(SpuContext *ctx)

namespace {
SpuLowReadCopy s_lowread = SPU_LOWREAD_COPY_INIT;
SpuSmcCopy s_smc = SPU_SMC_COPY_INIT;
}  // namespace

void spu_lowread_hook_job(SpuContext *ctx, uint32_t a) {
    spu_lowread_hook_copy(&s_lowread, ctx, a);
}
void spu_smc_hook_job(SpuContext *ctx, uint32_t a, const uint8_t *p) {
    spu_smc_hook_copy(&s_smc, ctx, a, p);
}

#define LQ(t, a) spu_lq<spu_lowread_hook_job>(ctx, R(t), (a))
#define SQ(t, a) spu_stq<spu_smc_hook_job>(ctx, R(t), (a))

PIECE(00000000);

PIECE(00000000) {
    LQ(5, W0(3) + 0);  // 00000 lqd $5, 0($3)
    LQ(6, W0(3) + 16);  // 00004 lqd $6, 16($3)
    spu_rotqbyi(R(6), R(6), 12);  // 00008 rotqbyi $6, $6, 12
    LQ(7, W0(5) + 0);  // 0000C lqd $7, 0($5)
    SQ(7, W0(6) + 0);  // 00010 stqd $7, 0($6)
    LQ(8, W0(4) + 32);  // 00014 lqd $8, 32($4)
    spu_il(R(9), 0);  // 00018 il $9, 0
    WRCH(17, 9);  // 0001C wrch 17, $9
    spu_il(R(10), 16);  // 00020 il $10, 16
    spu_il(R(11), 1);  // 00024 il $11, 1
    spu_il(R(12), 0x20);  // 00028 il $12, 0x20
    WRCH(16, 6);  // 0002C wrch 16, $6
    WRCH(18, 8);  // 00030 wrch 18, $8
    WRCH(19, 10);  // 00034 wrch 19, $10
    WRCH(20, 11);  // 00038 wrch 20, $11
    WRCH(21, 12);  // 0003C wrch 21, $12
    spu_il(R(10), 64);  // 00040 il $10, 64
    spu_ai(R(13), R(8), 0x10);  // 00044 ai $13, $8, 0x10
    WRCH(16, 3);  // 00048 wrch 16, $3
    WRCH(18, 13);  // 0004C wrch 18, $13
    WRCH(19, 10);  // 00050 wrch 19, $10
    WRCH(20, 11);  // 00054 wrch 20, $11
    WRCH(21, 12);  // 00058 wrch 21, $12
    spu_ai(R(13), R(8), 0x50);  // 0005C ai $13, $8, 0x50
    WRCH(16, 4);  // 00060 wrch 16, $4
    WRCH(18, 13);  // 00064 wrch 18, $13
    WRCH(19, 10);  // 00068 wrch 19, $10
    WRCH(20, 11);  // 0006C wrch 20, $11
    WRCH(21, 12);  // 00070 wrch 21, $12
    spu_il(R(14), 2);  // 00074 il $14, 2
    WRCH(22, 14);  // 00078 wrch 22, $14
    WRCH(23, 14);  // 0007C wrch 23, $14
    RDCH(15, 24);  // 00080 rdch $15, 24
    spu_rotqbyi(R(16), R(8), 8);  // 00084 rotqbyi $16, $8, 8
    WRCH(28, 16);  // 00088 wrch 28, $16
    spu_return(ctx);  // 0008C bi $0
}

#define ROW(addr) SPU_TEST_ROW(spu_test_job, addr)

extern "C" const GeneratedFunctionRow spu_test_job_functions[] = {
    ROW(00000000), {0, 0, 0},
};

void spu_test_job_register_all() {
    spu_test_register_rows(spu_test_job_functions);
}
