// The hand-lifted piece of the quick SPURS task test image (quick.s).
#include "tests/runtime/spu/images/spu_test_lift.h"

#define F(addr) spu_test_quick_spu_func_##addr
#define PIECE(addr) void F(addr)(SpuContext *ctx)

PIECE(00003400) {
    ctx->pc = 0x3404;
    spu_stop_code(ctx, 0x102);  // 03400 stop 0x102
}

#define ROW(addr) SPU_TEST_ROW(spu_test_quick, addr)

extern "C" const GeneratedFunctionRow spu_test_quick_functions[] = {
    ROW(00003400), {0, 0, 0},
};

void spu_test_quick_register_all() {
    spu_test_register_rows(spu_test_quick_functions);
}
