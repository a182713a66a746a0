// The hand-lifted pieces of the overlay test image (overlay.s).
#include "tests/runtime/spu/images/spu_test_lift.h"

// A call and its return: 0x20000 puts 7 in r3, 0x20040 makes it 8, and 0x20008 leaves 9 in r4 and
// stops with code 0x300.
#define F(addr) spu_test_overlay_spu_func_##addr
#define PIECE(addr) void F(addr)(SpuContext *ctx)

PIECE(00020000);
PIECE(00020008);
PIECE(00020040);

PIECE(00020000) {
    spu_il(R(3), 7);
    spu_call(ctx, F(00020040), 0, 0x20008);
    spu_chain(ctx, 0x20008, F(00020008));
}
PIECE(00020008) {
    // No piece here loads r11 or r12, so r10 depends on their values at entry.
    spu_dfop<SPU_DFM>(R(10), R(11), R(12));
    spu_ai(R(4), R(3), 1);
    spu_stop_code(ctx, 0x300);
}
PIECE(00020040) {
    spu_ai(R(3), R(3), 1);
    spu_return(ctx);
}

#define ROW(addr) SPU_TEST_ROW(spu_test_overlay, addr)

extern "C" const GeneratedFunctionRow spu_test_overlay_functions[] = {
    ROW(00020000), ROW(00020008), ROW(00020040), {0, 0, 0},
};

void spu_test_overlay_register_all() {
    spu_test_register_rows(spu_test_overlay_functions);
}
