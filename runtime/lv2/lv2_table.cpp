// The LV2 system-call table, its dispatcher and the small process, TTY and identity calls.
//
// The table is filled on the main thread before any guest thread exists and only read afterwards,
// so the dispatcher reads it without a lock from every guest thread.
#include "runtime/lv2/lv2.h"

#include "platform/platform_thread.h"
#include "runtime/env_switch.h"
#include "runtime/hle/hle.h"
#include "runtime/lv2/lv2_process.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_hooks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

Lv2SyscallHandler Lv2SyscallTable[LV2_SYSCALL_COUNT];
Lv2TableHooks lv2_table_hooks;

namespace {

uint32_t lo32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// Plain big-endian stores of results into guest memory; an address the guest got wrong is skipped.
void lv2_store32(uint32_t a, uint32_t v) {
    if (a != 0 && vm_range_ok(a, 4)) vm_poke32(a, v);
}

// ---- LV2_ERRDBG: each distinct (call, result) pair reported once, at most 64 pairs -------------

constexpr uint32_t LV2_ERRDBG_MAX_KEYS = 64;

struct Lv2ErrorLog {
    std::mutex lock;  // failing calls of several threads may report at once
    uint64_t keys[LV2_ERRDBG_MAX_KEYS];
    uint32_t count;
};

Lv2ErrorLog g_lv2_errlog;
std::atomic<int> g_lv2_errdbg{-1};

void lv2_errdbg_report(uint32_t n, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t result,
                       uint32_t lr) {
    uint64_t key = (static_cast<uint64_t>(n) << 32) | result;
    {
        std::lock_guard<std::mutex> hold(g_lv2_errlog.lock);
        for (uint32_t i = 0; i < g_lv2_errlog.count; ++i) {
            if (g_lv2_errlog.keys[i] == key) return;
        }
        if (g_lv2_errlog.count >= LV2_ERRDBG_MAX_KEYS) return;
        g_lv2_errlog.keys[g_lv2_errlog.count++] = key;
    }
    std::fprintf(stderr, "[lv2err] syscall %u(r3=0x%08X r4=0x%08X r5=0x%08X) -> 0x%08X lr=0x%08X%c",
                 n, a3, a4, a5, result, lr, '\n');
}

// ---- The small calls served here ----------------------------------------------------------------

uint64_t sys_process_getpid(PpuContext *) {
    return LV2_PROCESS_ID;
}

uint64_t lv2_process_exit(PpuContext *ctx) {
    sys_process_exit(static_cast<int32_t>(lo32(ctx->gpr[3])));
}

uint64_t sys_process_get_sdk_version(PpuContext *ctx) {
    uint32_t out = lo32(ctx->gpr[4]);
    if (out == 0) return lv2_result(CELL_EFAULT);
    // Read once: the version a process reports never changes.
    static const uint32_t version =
        static_cast<uint32_t>(env_number("PS3_SDK_VERSION", LV2_DEFAULT_SDK_VERSION));
    lv2_store32(out, version);
    return CELL_OK;
}

uint64_t sys_tty_read(PpuContext *ctx) {
    lv2_store32(lo32(ctx->gpr[6]), 0);
    return CELL_OK;
}

// Lifted code never reaches this slot (the system-call entry serves 403 and 988 itself); it serves
// direct callers of the table.
uint64_t sys_tty_write(PpuContext *ctx) {
    uint32_t buf = lo32(ctx->gpr[4]);
    uint32_t len = lo32(ctx->gpr[5]);
    uint32_t out = lo32(ctx->gpr[6]);
    size_t written = 0;
    if (buf != 0 && len != 0 && vm_range_ok(buf, len)) {
        written = std::fwrite(vm_base + buf, 1, len, stderr);
        std::fflush(stderr);
    }
    // The bytes that really went out, so that a writer that retries the rest does not lose any.
    lv2_store32(out, static_cast<uint32_t>(written));
    return CELL_OK;
}

uint64_t lv2_empty_event_wait(PpuContext *ctx) {
    for (int r = 4; r <= 6; ++r) {
        uint32_t a = lo32(ctx->gpr[r]);
        if (a != 0 && vm_range_ok(a, 8)) vm_poke64(a, 0);
    }
    platform_sleep_ms(20);
    return CELL_OK;
}

uint64_t sys_spu_initialize(PpuContext *ctx) {
    std::fprintf(stderr, "[SPU] initialize(nspu=%u, nrawspu=%u)\n", lo32(ctx->gpr[3]),
                 lo32(ctx->gpr[4]));
    std::fflush(stderr);
    return CELL_OK;
}

// The value of the leading hexadecimal digits of eight characters (0 when there are none).
uint32_t psid_hex_group(const char *s) {
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        char c = s[i];
        uint32_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            break;
        }
        v = (v << 4) | d;
    }
    return v;
}

uint32_t fnv1a32(const char *s, uint32_t basis) {
    uint32_t h = basis;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; ++p) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

const char *online_id() {
    auto f = lv2_table_hooks.online_id.load(std::memory_order_acquire);
    return f != nullptr ? f() : nullptr;
}

uint64_t lv2_get_open_psid(PpuContext *ctx) {
    uint32_t out = lo32(ctx->gpr[3]);
    if (out == 0 || !vm_range_ok(out, 16)) return CELL_OK;
    static const char *const psid_env = std::getenv("PS3_OPEN_PSID");
    uint32_t w[4] = {0, 0, 0, 0};
    if (psid_env != nullptr && std::strlen(psid_env) >= 32) {
        for (int k = 0; k < 4; ++k) w[k] = psid_hex_group(psid_env + 8 * k);
    } else if (const char *id = online_id(); id != nullptr && id[0] != '\0') {
        w[0] = fnv1a32(id, 0x811C9DC5u);
        for (int k = 1; k < 4; ++k) w[k] = fnv1a32(id, w[k - 1] ^ 0x9E3779B9u);
    }
    for (int k = 0; k < 4; ++k) vm_poke32(out + 4 * static_cast<uint32_t>(k), w[k]);
    return CELL_OK;
}

// ---- HLE forwarders of the two SPU image calls --------------------------------------------------

void lv2_hle_spu_image_import(PpuContext *ctx) {
    ctx->gpr[3] = sys_spu_image_import(ctx);
}

void lv2_hle_spu_image_open(PpuContext *ctx) {
    ctx->gpr[3] = sys_spu_image_open(ctx);
}

}  // namespace

uint64_t lv2_syscall_unimplemented(PpuContext *ctx) {
    uint32_t n = lo32(ctx->gpr[11]);
    std::fprintf(stderr, "[LV2] unimplemented syscall %u (0x%X)\n", n, n);
    return lv2_result(CELL_ENOSYS);
}

uint64_t lv2_syscall_return_ok(PpuContext *) {
    return CELL_OK;
}

void lv2_build_syscall_table(Lv2SyscallHandler *table) {
    for (uint32_t i = 0; i < LV2_SYSCALL_COUNT; ++i) table[i] = lv2_syscall_unimplemented;

    table[1] = sys_process_getpid;
    table[3] = lv2_process_exit;
    table[25] = sys_process_get_sdk_version;
    // Slot 14 (the lock-line reservation address check) comes from lv2_memory_register (step 3).

    lv2_ppu_thread_register(table);
    lv2_mutex_register(table);
    lv2_cond_register(table);
    lv2_semaphore_register(table);
    lv2_rwlock_register(table);
    lv2_timer_register(table);
    lv2_event_register(table);
    lv2_memory_register(table);
    lv2_vm_register(table);
    sys_fs_register(table);
    if (auto install_rsx = lv2_table_hooks.install_rsx.load(std::memory_order_acquire)) install_rsx(table);
    sys_raw_spu_install(table);

    table[402] = sys_tty_read;
    table[403] = sys_tty_write;
    table[988] = sys_tty_write;
    table[872] = lv2_get_open_psid;
    table[25] = sys_process_get_sdk_version;
    table[540] = lv2_empty_event_wait;
    table[169] = sys_spu_initialize;

    // The SPU thread-group and thread calls, with the runtime's event hooks, come from the SPU
    // runtime; the calls among them that only answer 0 are this table's own.
    spu_install_syscalls(table);
    for (uint32_t n : {158u, 174u, 175u, 176u, 192u}) table[n] = lv2_syscall_return_ok;
}

void lv2_init() {
    lv2_build_syscall_table(Lv2SyscallTable);
    // The runtime overrides registered earlier already hold a row for "sys_spu_image_import", so
    // only the open row here is live; the first matching row wins.
    ppu_hle_override(nid_from_name("sys_spu_image_import"), "sys_spu_image_import",
                     lv2_hle_spu_image_import);
    ppu_hle_override(nid_from_name("sys_spu_image_open"), "sys_spu_image_open",
                     lv2_hle_spu_image_open);
}

int lv2_syscall_dispatch(PpuContext *ctx) {
    uint32_t n = lo32(ctx->gpr[11]);
    if (n >= LV2_SYSCALL_COUNT) return 0;
    Lv2SyscallHandler h = Lv2SyscallTable[n];
    if (h == nullptr || h == lv2_syscall_unimplemented) return 0;

    uint32_t a3 = lo32(ctx->gpr[3]);
    uint32_t a4 = lo32(ctx->gpr[4]);
    uint32_t a5 = lo32(ctx->gpr[5]);
    uint64_t result = h(ctx);
    ctx->gpr[3] = result;

    if (!env_switch_present(&g_lv2_errdbg, "LV2_ERRDBG") || lo32(result) == 0) return 1;
    lv2_errdbg_report(n, a3, a4, a5, lo32(result), lo32(ctx->lr));
    return 1;
}
