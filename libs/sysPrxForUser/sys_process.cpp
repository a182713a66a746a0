// Process exit and the small process and module queries of sysPrxForUser. sys_process_exit records
// its code for start-up and ends the process.
#include "libs/sysPrxForUser/sys_process.h"

#include "libs/sysPrxForUser/sys_prx.h"
#include "libs/sysPrxForUser/sys_prx_internal.h"

#include "platform/platform_sanitizer.h"
#include "platform/platform_thread.h"
#include "runtime/diag/diag.h"
#include "runtime/env_switch.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Written once by the exiting guest thread; start-up reads it after the entry function returned.
ProcessExitRecord g_process_exit;

namespace {

constexpr uint32_t PARAMSFO_SIZE = 256;

[[noreturn]] void sys_process_park() {
    for (;;) platform_sleep_ms(1000);
}

}  // namespace

void process_end(int code) {
    // Exit handlers do not run (below), so the logs that would close in them close here.
    diag_close_logs();
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit skips the sanitizer build's leak check at exit too: it runs here instead.
    platform_leak_check();
    // _Exit skips atexit handlers and static destructors: other guest threads are still running on
    // the objects those destructors would tear down.
    std::_Exit(code);
}

int32_t process_exit_code_or(int32_t fallback) {
    return __atomic_load_n(&g_process_exit.has_exited, __ATOMIC_ACQUIRE) != 0 ? g_process_exit.code : fallback;
}

void sys_process_exit(int32_t code) {
    g_process_exit.code = code;
    __atomic_store_n(&g_process_exit.has_exited, 1u, __ATOMIC_RELEASE);
    std::printf("[sysPrxForUser] sys_process_exit(code=%d)\n", code);

    static std::atomic<int> hold_cache{-1};
    static std::atomic<int> noexit_cache{-1};
    // Debug holds: keep the process (its other threads, the window) alive after the game quit.
    if (env_switch_present(&hold_cache, "TROVEN_HOLD")) sys_process_park();
    if (!env_switch_present(&noexit_cache, "TQMX_NOEXIT")) process_end(code);
    std::printf("[sysPrxForUser] sys_process_exit IGNORED (TQMX_NOEXIT) -- parking thread\n");
    std::fflush(stdout);
    sys_process_park();
}

uint64_t sys_process_exit_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    sys_process_exit(static_cast<int32_t>(hle_lo32(r3)));
}

uint64_t sys_process_getpid(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return SYSPRX_PID;
}

// Also serves sceNpTusPollAsync and sceNpTusWaitAsync: "nothing pending" in the same shape.
uint64_t sys_process_get_number_of_object(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    uint32_t out = hle_lo32(r4);
    if (sysprx_addr_ok(out) && vm_range_ok(out, 4)) guest_store32(out, 0);
    return 0;
}

uint64_t sys_process_get_paramsfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    uint32_t buf = hle_lo32(r3);
    if (!sysprx_addr_ok(buf) || !vm_range_ok(buf, PARAMSFO_SIZE)) return SYSPRX_EFAULT;
    vm_bulk_write(buf, PARAMSFO_SIZE, [](uint8_t *p) { std::memset(p, 0, PARAMSFO_SIZE); });
    return 0;
}

uint64_t sys_prx_exitspawn_with_level(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    std::puts("[sysPrxForUser] sys_prx_exitspawn_with_level() - no-op");
    return 0;
}

// No firmware module is loaded as a PRX here, so every name is unknown.
uint64_t sys_prx_get_module_id_by_name(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                       uint64_t, uint64_t) {
    uint32_t name = hle_lo32(r3);
    std::string line = "[sysPrxForUser] sys_prx_get_module_id_by_name('";
    if (sysprx_addr_ok(name))
        line.append(reinterpret_cast<const char *>(vm_base + name),
                    sysprx_text_length(name, SYSPRX_WINDOW_END, nullptr));
    else
        line += "(null)";
    line += "')\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    uint32_t out = hle_lo32(r5);
    if (sysprx_addr_ok(out) && vm_range_ok(out, 4)) vm_poke32(out, 0);
    return SYSPRX_MODULE_NOT_FOUND;
}
