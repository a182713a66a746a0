// Lifted functions for the host->guest lookups: real bodies that call back into the test (so the
// host stack holds their frames), and rows with made-up host addresses far below any code for the
// exact boundary cases of the lookups. The real bodies sit in a section of their own, closed by a
// row whose guest address is 0, so that no test code placed after them counts as lifted code.
#include "tests/runtime/diag/guest_diag_fixture/guest_diag_fixture.h"

void (*diag_fixture_probe)(PpuContext *ctx);

#define DIAG_FIXTURE_CODE __attribute__((noinline, section("diag_fixture_text")))

extern "C" {

extern const char __stop_diag_fixture_text[];

DIAG_FIXTURE_CODE void func_00020200(PpuContext *ctx) {
    diag_fixture_probe(ctx);
    ctx->gpr[3] += 2;  // work after the call keeps it a call, not a tail jump
}

DIAG_FIXTURE_CODE void func_00020100(PpuContext *ctx) {
    diag_fixture_probe(ctx);
    ctx->gpr[3] += 1;
}

DIAG_FIXTURE_CODE void func_00020000(PpuContext *ctx) {
    func_00020200(ctx);
    ctx->gpr[4] += 1;
}

const GeneratedFunctionRow ppu_generated_functions[] = {
    {0x00020000, reinterpret_cast<uint64_t>(&func_00020000), 0},
    {0x00020100, reinterpret_cast<uint64_t>(&func_00020100), 0},
    {0x00020200, reinterpret_cast<uint64_t>(&func_00020200), 0},
    // A second guest function sharing the body of func_00020100: the first row names the body.
    {0x00020300, reinterpret_cast<uint64_t>(&func_00020100), 0},
    {DIAG_FAKE_GUEST_A, DIAG_FAKE_HOST_A, 0},
    {DIAG_FAKE_GUEST_B1, DIAG_FAKE_HOST_B, 0},
    {DIAG_FAKE_GUEST_B2, DIAG_FAKE_HOST_B, 0},
    {0, DIAG_FAKE_HOST_ZERO, 0},
    {DIAG_FAKE_GUEST_C, DIAG_FAKE_HOST_C, 0},
    {0, reinterpret_cast<uint64_t>(__stop_diag_fixture_text), 0},
    {0, 0, 0},
};
const uint64_t ppu_generated_function_count = 10;

}  // extern "C"
