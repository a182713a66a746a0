// The hand-lifted pieces of the exit test image (exit.s), in the generated shape.
#include "tests/runtime/spu/images/spu_test_lift.h"

#define F(addr) spu_test_exit_spu_func_##addr
#define PIECE(addr) void F(addr)(SpuContext *ctx)

PIECE(00000B00); PIECE(00000B40); PIECE(00000B50); PIECE(00000B60); PIECE(00000B80);

PIECE(00000B00) {
    spu_ceqi(R(10), R(3), 0);  // 00B00 ceqi $10, $3, 0
    if (W0(10) != 0) return spu_chain(ctx, 0xB40, F(00000B40));
    spu_ceqi(R(10), R(3), 1);  // 00B08 ceqi $10, $3, 1
    if (W0(10) != 0) return spu_chain(ctx, 0xB50, F(00000B50));
    spu_ceqi(R(10), R(3), 2);  // 00B10 ceqi $10, $3, 2
    if (W0(10) != 0) return spu_chain(ctx, 0xB60, F(00000B60));
    spu_ceqi(R(10), R(3), 3);  // 00B18 ceqi $10, $3, 3
    if (W0(10) != 0) return spu_chain(ctx, 0xB80, F(00000B80));
    ctx->pc = 0xB24;
    spu_stop_code(ctx, 0x102);  // 00B20 stop 0x102
}

PIECE(00000B40) {
    WRCH(28, 4);  // 00B40 wrch 28, $4
    ctx->pc = 0xB48;
    spu_stop_code(ctx, 0x102);
}

PIECE(00000B50) {
    WRCH(28, 4);  // 00B50 wrch 28, $4
    ctx->pc = 0xB58;
    spu_stop_code(ctx, 0x101);
}

PIECE(00000B60) {
    RDCH(5, 29);  // 00B60 rdch $5, 29
    WRCH(28, 5);  // 00B64 wrch 28, $5
    ctx->pc = 0xB6C;
    spu_stop_code(ctx, 0x102);
}

// The poll's branch back to its own entry is a host loop.
PIECE(00000B80) {
    do {
        RCHCNT(6, 29);  // 00B80 rchcnt $6, 29
    } while (W0(6) == 0);  // 00B84 brz $6, poll
    spu_chain(ctx, 0xB60, F(00000B60));  // 00B88 br wait
}

#define ROW(addr) SPU_TEST_ROW(spu_test_exit, addr)

extern "C" const GeneratedFunctionRow spu_test_exit_functions[] = {
    ROW(00000B00), ROW(00000B40), ROW(00000B50), ROW(00000B60), ROW(00000B80), {0, 0, 0},
};

void spu_test_exit_register_all() {
    spu_test_register_rows(spu_test_exit_functions);
}
