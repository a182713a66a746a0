// Hand-written lifted functions for the start-up tests, in the shape the generator emits: the
// guest's registers in the context, system calls through ppu_syscall. Each entry stands for one way
// a game ends: through the process-exit call, by returning, by running until it is stopped, by an
// exit on another thread that the process-exit record keeps, and by its window's close box.
#include "tests/runner/startup_fixture.h"

#include "gpu/window_input.h"
#include "libs/sysPrxForUser/sys_process.h"
#include "platform/platform_thread.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/syscall/ppu_syscall.h"

#include <cstring>

namespace {

void func_00010000(PpuContext *ctx) {
    ctx->gpr[3] = 0;
    ctx->gpr[4] = FIXTURE_GREETING_ADDR;
    ctx->gpr[5] = std::strlen(STARTUP_FIXTURE_GREETING);
    ctx->gpr[6] = FIXTURE_SCRATCH_ADDR;
    ctx->gpr[11] = 403;  // sys_tty_write
    ppu_syscall(ctx);
    ctx->gpr[3] = 7;
    ctx->gpr[11] = 3;  // sys_process_exit
    ppu_syscall(ctx);
}

void func_00010100(PpuContext *ctx) {
    ctx->gpr[3] = 0;
}

// A game that waits in the kernel until it is stopped from outside.
void func_00010200(PpuContext *) {
    for (;;) platform_sleep_ms(10);
}

void func_00010380(PpuContext *ctx) {
    ctx->gpr[3] = 9;
    ctx->gpr[11] = 3;
    ppu_syscall(ctx);
}

// Stands for a game thread that exits the process while the main thread goes on.
void exiting_thread(void *) {
    guest_call_ct(FIXTURE_EXIT9, STARTUP_FIXTURE_TOC);
}

void func_00010300(PpuContext *ctx) {
    static PlatformThread thread;
    platform_thread_start(&thread, "fixture_exit", 0, exiting_thread, nullptr);
    while (__atomic_load_n(&g_process_exit.has_exited, __ATOMIC_ACQUIRE) == 0) platform_sleep_ms(1);
    ctx->gpr[3] = 0;
}

// A game whose player closes the window: the request its close box makes, once the window is up;
// then it waits to be ended.
void func_00010400(PpuContext *) {
    window_input_request_close();
    for (;;) platform_sleep_ms(10);
}

}  // namespace

extern "C" const GeneratedFunctionRow ppu_generated_functions[] = {
    {0x00010000, reinterpret_cast<uint64_t>(&func_00010000), reinterpret_cast<uint64_t>("func_00010000")},
    {0x00010100, reinterpret_cast<uint64_t>(&func_00010100), reinterpret_cast<uint64_t>("func_00010100")},
    {0x00010200, reinterpret_cast<uint64_t>(&func_00010200), reinterpret_cast<uint64_t>("func_00010200")},
    {0x00010300, reinterpret_cast<uint64_t>(&func_00010300), reinterpret_cast<uint64_t>("func_00010300")},
    {0x00010380, reinterpret_cast<uint64_t>(&func_00010380), reinterpret_cast<uint64_t>("func_00010380")},
    {0x00010400, reinterpret_cast<uint64_t>(&func_00010400), reinterpret_cast<uint64_t>("func_00010400")},
    {0, 0, 0},
};
extern "C" const uint64_t ppu_generated_function_count = 6;
