// Process exit. sys_process_exit records its code for start-up and ends the process.
#include "runtime/lv2/lv2_process.h"

#include "platform/platform_sanitizer.h"
#include "platform/platform_thread.h"
#include "runtime/diag/diag.h"
#include "runtime/env_switch.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

// Written once by the exiting guest thread; start-up reads it after the entry function returned.
ProcessExitRecord g_process_exit;

namespace {

[[noreturn]] void sys_process_park() {
    for (;;) platform_sleep_ms(1000);
}

}  // namespace

void process_end(int code) {
    // Exit handlers do not run (below), so the logs that would close in them close here.
    diag_close_logs();
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit skips the sanitizer builds' checks at exit too: they run here instead.
    platform_leak_check();
    // _Exit skips atexit handlers and static destructors: other guest threads are still running on
    // the objects those destructors would tear down.
    std::_Exit(platform_sanitizer_exit_code(code));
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
