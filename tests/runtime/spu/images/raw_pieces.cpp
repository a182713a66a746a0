// The hand-lifted piece of the raw test image (raw.s), in the generated shape.
#include "tests/runtime/spu/images/spu_test_lift.h"

#define F(addr) spu_test_raw_spu_func_##addr
#define PIECE(addr) void F(addr)(SpuContext *ctx)

PIECE(00001100);

PIECE(00001100) {
    RDCH(3, 29);  // rdch    $3, 29
    spu_ai(R(4), R(3), 1);  // ai      $4, $3, 1
    WRCH(28, 4);  // wrch    28, $4
    RDCH(5, 3);  // rdch    $5, 3
    RDCH(6, 4);  // rdch    $6, 4
    spu_a(R(7), R(5), R(6));  // a       $7, $5, $6
    WRCH(28, 7);  // wrch    28, $7
    spu_ilhu(R(8), 0xA000);  // ilhu    $8, 0xA000
    spu_iohl(R(8), 0x0042);  // iohl    $8, 0x0042
    WRCH(30, 8);  // wrch    30, $8
    ctx->pc = 0x112C;
    spu_stop_code(ctx, 3);
}

#define ROW(addr) SPU_TEST_ROW(spu_test_raw, addr)

extern "C" const GeneratedFunctionRow spu_test_raw_functions[] = {
    ROW(00001100), {0, 0, 0},
};

void spu_test_raw_register_all() {
    spu_test_register_rows(spu_test_raw_functions);
}
