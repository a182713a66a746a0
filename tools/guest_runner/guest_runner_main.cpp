// The minimal runner of one lifted guest program, until the real start-up links in its place: load
// the packaged executable, make the registrations that exist, run the entry on this thread and end
// with the guest's exit code.
//
//   <program>_runner [EBOOT.elf]     (default: the program's packaged EBOOT.elf)
//
// Exit code: the code the guest passed to sys_process_exit (that call ends the process itself), 0
// when the entry function returned without one, 1 when the executable could not be loaded or the
// entry could not be started.
#include "libs/sysPrxForUser/sys_process.h"
#include "runtime/diag/diag.h"
#include "runtime/hle/hle.h"
#include "runtime/hle/hle_overrides.h"
#include "runtime/loader/ppu_loader.h"
#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_func_table.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifndef VEXTOR_GUEST_EBOOT
#define VEXTOR_GUEST_EBOOT "PS3_GAME/USRDIR/EBOOT.elf"
#endif

// A program's host fixture (its HOST_SOURCES) may define this: it runs after the registrations,
// right before the guest, and installs whatever host state the program is tested against.
extern "C" void vextor_guest_fixture() __attribute__((weak));

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : VEXTOR_GUEST_EBOOT;
    // As at start-up: the kernel's per-call lines only when asked for (they would otherwise be on
    // whenever standard error is not a terminal, as under the test harness).
    setenv("PS3_VERBOSE", "0", 0);
    if (!vm_reserve()) {
        std::fprintf(stderr, "ERROR: could not allocate the guest address space\n");
        return 1;
    }
    uint32_t entry = ppu_load_elf(path);
    if (entry == 0) {
        std::fprintf(stderr, "ERROR: could not load %s\n", path);
        return 1;
    }
    ppu_func_table_init();
    ppu_hle_init();
    // As at start-up: the runtime's override rows come before the LV2 table and shadow main-table
    // rows of the same NIDs (lightweight mutexes, thread entry points, the system time).
    ppu_hle_register_overrides();
    lv2_init();
    guest_call_hook = guest_call_forward;
    // As at start-up: the host->guest lookups copy the finished tables before any guest code runs.
    ppu_diag_lookup_prebuild();
    if (vextor_guest_fixture != nullptr) vextor_guest_fixture();

    int r = ppu_run(entry, PPU_MAIN_STACK_TOP);
    std::fflush(stdout);
    if (r < 0) return 1;
    return g_process_exit.has_exited ? g_process_exit.code : 0;
}
