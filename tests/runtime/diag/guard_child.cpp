// Helper for the guard tests that end their process: a guest thread whose store runs into the guard
// page below its stack ("thread"), the same below a callback stack ("callback"), and a fault that is
// none of ours ("elsewhere"), which must reach whatever handled faults before.
#include "runtime/diag/diag.h"
#include "runtime/lv2/lv2.h"
#include "runtime/lv2/lv2_threads.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_func_table.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t CODE = 0x00300000;
constexpr uint32_t DESC = 0x00200000;
constexpr uint32_t ID_AT = 0x00210000;
constexpr uint32_t NAME_AT = 0x00220000;
constexpr uint64_t STACK_SIZE = 0x4000;

// r1 = ((base + size) & ~15) - PPU_THREAD_START_FRAME with a page-aligned base: the word just below
// the stack's base lies in its guard page.
void overflowing_entry(PpuContext *ctx) {
    uint32_t base = static_cast<uint32_t>(ctx->gpr[1] + PPU_THREAD_START_FRAME - STACK_SIZE);
    vm_write32(base - 8, 0x0BADF00D);
    std::printf("not reached: the store landed\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || !vm_reserve()) return 90;
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (std::strcmp(argv[1], "thread") == 0) {
        lv2_ppu_thread_register(Lv2SyscallTable);
        g_ppu_thread_entry_trampoline = ppu_thread_entry_trampoline;
        ppu_func_register(CODE, overflowing_entry);
        vm_poke32(DESC, CODE);
        vm_poke32(DESC + 4, 0);
        std::memcpy(vm_base + NAME_AT, "deep", 5);
        PpuContext ctx{};
        ctx.tid = ppu_thread_register_main();
        ctx.gpr[3] = ID_AT;
        ctx.gpr[4] = DESC;
        ctx.gpr[6] = 1000;
        ctx.gpr[7] = STACK_SIZE;
        ctx.gpr[8] = 1;  // joinable
        ctx.gpr[9] = NAME_AT;
        if (sys_ppu_thread_create(&ctx) != 0) return 91;
        PpuContext j{};
        j.tid = 1;
        j.gpr[3] = vm_peek64(ID_AT);
        j.gpr[4] = ID_AT + 8;
        sys_ppu_thread_join(&j);
        return 92;
    }
    if (std::strcmp(argv[1], "callback") == 0) {
        lv2_ppu_thread_register(Lv2SyscallTable);
        uint32_t top = ppu_alloc_callback_stack();
        if (top == 0) return 93;
        g_host_thread.callback_stack_top = top;
        vm_write32(top - 0x100F00u + 0x10, 1);
        return 94;
    }
    if (std::strcmp(argv[1], "elsewhere") == 0) {
        ppu_fault_handler_install();
        void *p = mmap(nullptr, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return 95;
        *static_cast<volatile int *>(p) = 1;
        return 96;
    }
    return 97;
}
