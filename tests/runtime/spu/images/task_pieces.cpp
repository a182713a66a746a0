// The hand-lifted pieces of the SPURS task test image (task.s), in the generated shape. The system
// calls are direct calls of the kernel entry 0xA70, which has no piece; the lock-line loop's branch
// back to its own entry is a host loop.
#include "tests/runtime/spu/images/spu_test_lift.h"

#define F(addr) spu_test_task_spu_func_##addr
#define PIECE(addr) void F(addr)(SpuContext *ctx)

namespace {
SpuLowReadCopy s_lowread = SPU_LOWREAD_COPY_INIT;
SpuSmcCopy s_smc = SPU_SMC_COPY_INIT;
}  // namespace

void spu_lowread_hook_task(SpuContext *ctx, uint32_t a) {
    spu_lowread_hook_copy(&s_lowread, ctx, a);
}
void spu_smc_hook_task(SpuContext *ctx, uint32_t a, const uint8_t *p) {
    spu_smc_hook_copy(&s_smc, ctx, a, p);
}

#define LQ(t, a) spu_lq<spu_lowread_hook_task>(ctx, R(t), (a))
#define SQ(t, a) spu_stq<spu_smc_hook_task>(ctx, R(t), (a))

PIECE(00003000); PIECE(00003024); PIECE(00003030); PIECE(00003078); PIECE(00003080);

PIECE(00003000) {
    spu_ori(R(40), R(3), 0);  // 03000 ori $40, $3, 0
    spu_rotqbyi(R(41), R(3), 4);  // 03004 rotqbyi $41, $3, 4
    spu_fsmbi(R(33), 0xF000);  // 03008 fsmbi $33, 0xF000
    spu_rotqbyi(R(42), R(3), 8);  // 0300C rotqbyi $42, $3, 8
    spu_and(R(42), R(42), R(33));  // 03010 and $42, $42, $33
    spu_andi(R(43), R(40), 1);  // 03014 andi $43, $40, 1
    if (W0(43) == 0) return spu_chain(ctx, 0x3024, F(00003024));  // 03018 brz $43, update
    spu_il(R(3), 2);  // 0301C il $3, 2
    spu_call_unlifted(ctx, 0xA70, 0, 0x3024);  // 03020 brsl $0, 0xA70
    spu_chain(ctx, 0x3024, F(00003024));
}

PIECE(00003024) {
    spu_ila(R(20), 0x2000);  // 03024 ila $20, 0x2000
    spu_andi(R(44), R(40), 2);  // 03028 andi $44, $40, 2
    spu_ceqi(R(45), R(44), 0);  // 0302C ceqi $45, $44, 0
    spu_chain(ctx, 0x3030, F(00003030));
}

PIECE(00003030) {
    do {
        WRCH(16, 20);  // 03030 wrch 16, $20
        WRCH(18, 41);  // 03034 wrch 18, $41
        spu_il(R(21), 0xD0);  // 03038 il $21, 0xD0
        WRCH(21, 21);  // 0303C wrch 21, $21
        RDCH(22, 27);  // 03040 rdch $22, 27
        LQ(30, 0x2000);  // 03044 lqa $30, 0x2000
        spu_a(R(31), R(30), R(42));  // 03048 a $31, $30, $42
        spu_or(R(32), R(30), R(42));  // 0304C or $32, $30, $42
        spu_selb(R(30), R(31), R(32), R(45));  // 03050 selb $30, $31, $32, $45
        SQ(30, 0x2000);  // 03054 stqa $30, 0x2000
        spu_il(R(21), 0xB4);  // 03058 il $21, 0xB4
        WRCH(21, 21);  // 0305C wrch 21, $21
        RDCH(22, 27);  // 03060 rdch $22, 27
    } while (W0(22) != 0);  // 03064 brnz $22, loop
    spu_andi(R(46), R(40), 4);  // 03068 andi $46, $40, 4
    if (W0(46) == 0) return spu_chain(ctx, 0x3078, F(00003078));  // 0306C brz $46, done
    spu_il(R(3), 2);  // 03070 il $3, 2
    spu_call_unlifted(ctx, 0xA70, 0, 0x3078);  // 03074 brsl $0, 0xA70
    spu_chain(ctx, 0x3078, F(00003078));
}

PIECE(00003078) {
    spu_il(R(3), 0);  // 03078 il $3, 0
    spu_call_unlifted(ctx, 0xA70, 0, 0x3080);  // 0307C brsl $0, 0xA70
    spu_chain(ctx, 0x3080, F(00003080));
}

PIECE(00003080) {
    ctx->pc = 0x3084;
    spu_stop_code(ctx, 0x102);  // 03080 stop 0x102
}

#define ROW(addr) SPU_TEST_ROW(spu_test_task, addr)

extern "C" const GeneratedFunctionRow spu_test_task_functions[] = {
    ROW(00003000), ROW(00003024), ROW(00003030), ROW(00003078), ROW(00003080), {0, 0, 0},
};

void spu_test_task_register_all() {
    spu_test_register_rows(spu_test_task_functions);
}
