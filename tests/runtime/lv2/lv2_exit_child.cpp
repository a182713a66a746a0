// Helper for the process-exit tests: prints a line, then leaves through sys_process_exit, either
// directly ("direct") or as guest code would, through system call 3 ("syscall").
#include "libs/sysPrxForUser/sys_process.h"
#include "runtime/lv2/lv2.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/syscall/ppu_syscall.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc < 2) return 90;
    std::printf("child before exit\n");  // left in the stdio buffer: the exit must flush it
    if (std::strcmp(argv[1], "direct") == 0) sys_process_exit(7);
    if (std::strcmp(argv[1], "syscall") == 0) {
        lv2_build_syscall_table(Lv2SyscallTable);
        PpuContext ctx{};
        ctx.gpr[11] = 3;
        ctx.gpr[3] = 0xFFFFFFFF00000007ull;  // the code is the low word
        ppu_syscall(&ctx);
    }
    return 91;
}
