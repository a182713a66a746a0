// A whole guest program from the lifted fixture: the runner's start-up in miniature. The entry calls
// an import whose handler prints a line and answers 41; the guest adds one and exits through the
// process-exit system call, so the process ends with 42.
#include "tests/runtime/ppu/lifted_fixture/fixture_lifted.h"

#include "runtime/hle/hle.h"
#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_func_table.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"

#include <cstdio>

static void probe_handler(PpuContext *ctx) {
    printf("[fixture] probe reached on tid %llu\n", static_cast<unsigned long long>(ctx->tid));
    ctx->gpr[3] = 41;
}

int main() {
    if (!vm_reserve()) {
        fprintf(stderr, "ERROR: could not allocate the guest address space\n");
        return 1;
    }
    ppu_func_table_init();
    ppu_hle_init();
    ppu_hle_override(FIXTURE_NID_PROBE, FIXTURE_NAME_PROBE, probe_handler);
    lv2_init();
    const uint32_t opd = 0x00020000;
    vm_poke32(opd, 0x00010000);
    vm_poke32(opd + 4, static_cast<uint32_t>(FIXTURE_TOC));
    int r = ppu_run(opd, PPU_MAIN_STACK_TOP);
    printf("[fixture] ppu_run returned %d without an exit\n", r);
    return 5;
}
