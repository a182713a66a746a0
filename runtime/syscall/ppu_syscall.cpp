// The system-call entry: every `sc` of lifted code lands here. A few memory and console calls are
// served directly; everything else goes through the LV2 table, and numbers without a handler are
// answered with 0. The system-call diagnostics (caller notes, traces, block profile) live here too.
//
// Every guest thread enters on its own host thread. Report caps and profile counters are relaxed
// atomics: counts may be off by a little under races, which only affects diagnostics.
#include "runtime/syscall/ppu_syscall.h"

#include "platform/platform_thread.h"
#include "runtime/diag/diag.h"
#include "runtime/env_switch.h"
#include "runtime/hle/hle.h"
#include "runtime/lv2/lv2.h"
#include "runtime/lv2/lv2_memory.h"
#include "runtime/lv2/lv2_threads.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

uint32_t lo32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// True for the first `cap` takers; never wraps around into reporting again.
bool cap_take(std::atomic<uint32_t> *count, uint32_t cap) {
    if (count->load(std::memory_order_relaxed) >= cap) return false;
    return count->fetch_add(1, std::memory_order_relaxed) < cap;
}

// The store helper, for out words the guest passed; an address outside guest memory is skipped.
void sc_store32(uint32_t a, uint32_t v) {
    if (a != 0 && vm_range_ok(a, 4)) vm_write32(a, v);
}

uint64_t now_ms() {
    return platform_monotonic_ns() / 1000000u;
}

// ---- mmapper memory sizes -----------------------------------------------------------------------

constexpr uint32_t MMAPPER_MEM_ID_FIRST = 4096;
constexpr uint32_t MMAPPER_MEM_ID_COUNT = 256;
// Recorded by the mmapper allocation overrides on any guest thread, read by call 337 on another.
std::atomic<uint32_t> g_mmapper_mem_sizes[MMAPPER_MEM_ID_COUNT];

// ---- Switch caches and report counters ----------------------------------------------------------

std::once_flag g_first_call;
std::atomic<int> g_sctrace_tid{-1};
std::atomic<int> g_scenter{-1};
std::atomic<int> g_scblock_prof{-1};
std::atomic<int> g_tty_no_dedupe{-1};

std::atomic<uint32_t> g_sctrace_tid_calls{0};
std::atomic<uint32_t> g_port_send_reports{0};
std::atomic<uint32_t> g_flag100_reports{0};
std::atomic<uint64_t> g_scenter_calls{0};
std::atomic<uint32_t> g_stub_reports{0};
std::atomic<uint32_t> g_tty_clamp_reports{0};
std::atomic<uint32_t> g_tty_bt_hits{0};
std::atomic<uint32_t> g_pooltrace_reports{0};

void sc_first_call() {
    const char *ea = std::getenv("PPU_GUARD_EA");
    if (ea != nullptr && ea[0] != '\0') {
        ppu_guard_arm(static_cast<uint32_t>(std::strtoull(ea, nullptr, 16)));
    }
}

// The guest function and host offset of the lifted code at a host address, 0 and 0 when unknown.
void sc_caller_of(uintptr_t host_addr, uint32_t *func, uint64_t *offset) {
    *func = 0;
    *offset = 0;
    if (!ppu_generated_func_of_host(host_addr, func, offset)) {
        *func = 0;
        *offset = 0;
    }
}

// ---- Block profile (PS3_SCBLOCK_PROF) -----------------------------------------------------------

constexpr uint32_t BLOCK_REPORT_CAP = 40;

struct BlockProfile {
    std::atomic<uint64_t> total_ms[LV2_SYSCALL_COUNT];
    std::atomic<uint32_t> calls[LV2_SYSCALL_COUNT];
    std::atomic<uint64_t> window_start_ms;
    std::atomic<uint32_t> reports;
};

BlockProfile g_block_prof;

int sc_dispatch_profiled(uint64_t n, PpuContext *ctx, uintptr_t caller) {
    uint32_t a3 = lo32(ctx->gpr[3]);
    uint32_t a4 = lo32(ctx->gpr[4]);
    uint32_t a5 = lo32(ctx->gpr[5]);
    uint64_t t0 = now_ms();
    int handled = lv2_syscall_dispatch(ctx);
    uint64_t dt = now_ms() - t0;
    if (n < LV2_SYSCALL_COUNT) {
        g_block_prof.total_ms[n].fetch_add(dt, std::memory_order_relaxed);
        g_block_prof.calls[n].fetch_add(1, std::memory_order_relaxed);
    }
    if ((dt >= 150 || (n == 130 && dt >= 8)) && cap_take(&g_block_prof.reports, BLOCK_REPORT_CAP)) {
        uint32_t func;
        uint64_t offset;
        sc_caller_of(caller, &func, &offset);
        std::fprintf(stderr,
                     "[BLOCK] syscall %llu blocked %llums  caller=func_%08X+0x%llX  queue=%08X "
                     "evbuf=%08X timeout=%08X -> ret=%08X tid=%u\n",
                     static_cast<unsigned long long>(n), static_cast<unsigned long long>(dt), func,
                     static_cast<unsigned long long>(offset), a3, a4, a5, lo32(ctx->gpr[3]),
                     lo32(ctx->tid));
    }

    uint64_t start = g_block_prof.window_start_ms.load(std::memory_order_relaxed);
    if (start == 0) {
        g_block_prof.window_start_ms.compare_exchange_strong(start, t0, std::memory_order_relaxed);
    } else if (t0 - start >= 2000 &&
               g_block_prof.window_start_ms.compare_exchange_strong(start, t0,
                                                                    std::memory_order_relaxed)) {
        // Only the thread that moved the window prints its summary.
        for (uint32_t i = 0; i < LV2_SYSCALL_COUNT; ++i) {
            uint64_t total = g_block_prof.total_ms[i].exchange(0, std::memory_order_relaxed);
            uint32_t calls = g_block_prof.calls[i].exchange(0, std::memory_order_relaxed);
            if (total >= 300) {
                std::fprintf(stderr,
                             "[BLOCKSUM] syscall %d: %llums total over %u calls (last 2s)\n",
                             static_cast<int>(i), static_cast<unsigned long long>(total), calls);
            }
        }
    }
    return handled;
}

// ---- Function-trace spans -----------------------------------------------------------------------

// Whether this call records a span: while the function-trace recorder is recording, or when this
// call is the first to ask and starts it.
bool sc_span_recording() {
    int s = ftrace_state();
    return s == 2 || (s == 0 && ftrace_active() != 0);
}

// The span of one finished system call (kind 1), or for 141 the sleep merged into the thread's run
// of sleeps (kind 2). The window and length rules and the sleep-merge records belong to the
// recorder.
void sc_span_finish(uint64_t n, uint64_t start_ns, uint64_t end_ns, uint32_t glr, uint64_t tid) {
    ftrace_syscall_span(n, start_ns, end_ns, glr, tid);
}

// ---- ppu_syscall_trace's caller text ------------------------------------------------------------

struct HostToGuest {
    uint64_t host;
    uint32_t guest;
};

// Built once, by whichever thread first traces (a function-local static is initialised once).
const std::vector<HostToGuest> &sc_sorted_functions() {
    static const std::vector<HostToGuest> sorted = [] {
        std::vector<HostToGuest> v;
        v.reserve(ppu_generated_function_count);
        for (uint64_t i = 0; i < ppu_generated_function_count; ++i) {
            const GeneratedFunctionRow &row = ppu_generated_functions[i];
            v.push_back({row.host_fn, lo32(row.guest_addr)});
        }
        std::sort(v.begin(), v.end(),
                  [](const HostToGuest &a, const HostToGuest &b) { return a.host < b.host; });
        return v;
    }();
    return sorted;
}

constexpr uint64_t CALLER_SLACK = 0x3FFF;

void sc_caller_text(char *text, size_t size) {
    const std::vector<HostToGuest> &fns = sc_sorted_functions();
    std::snprintf(text, size, "?");
    if (fns.empty()) return;
    uintptr_t frames[32];
    int captured = platform_capture_stack(frames, 32);
    size_t used = 0;
    int entries = 0;
    for (int i = 0; i < captured && entries < 3; ++i) {
        uint64_t addr = frames[i];
        if (addr < fns.front().host || addr > fns.back().host + CALLER_SLACK) continue;
        auto it = std::upper_bound(fns.begin(), fns.end(), addr,
                                   [](uint64_t a, const HostToGuest &e) { return a < e.host; });
        const HostToGuest &e = *(it - 1);
        int w = std::snprintf(text + used, size - used, "%sfunc_%08X+0x%X", entries ? "<-" : "",
                              e.guest, static_cast<unsigned>(addr - e.host));
        if (w < 0) break;
        used = std::min(size - 1, used + static_cast<size_t>(w));
        ++entries;
    }
}

// ---- Console write (403, 988) -------------------------------------------------------------------

constexpr uint32_t TTY_MAX_LEN = 16384;
constexpr uint32_t TTY_DEDUPE_MAX = 127;

// Shared by every thread that writes to the console.
struct TtyRepeat {
    std::mutex lock;
    char line[TTY_DEDUPE_MAX];
    uint32_t len;
    uint64_t count;  // 0: no line kept yet
};

TtyRepeat g_tty_repeat;

// Guest text through the 8-bit load slow path, which is safe for any address; zero-terminated.
void tty_read_text(uint32_t a, uint32_t n, char *dst) {
    for (uint32_t i = 0; i < n; ++i) {
        dst[i] = static_cast<char>(vm_read8_slow(static_cast<uint64_t>(a) + i));
    }
    dst[n] = '\0';
}

// Returns true when the line is a repeat that is not output.
bool tty_dedupe(uint32_t buf, uint32_t len) {
    char text[TTY_DEDUPE_MAX + 1];
    tty_read_text(buf, len, text);
    std::lock_guard<std::mutex> hold(g_tty_repeat.lock);
    TtyRepeat &r = g_tty_repeat;
    if (r.count != 0 && r.len == len && std::memcmp(r.line, text, len) == 0) {
        ++r.count;
        if (r.count < 5 || r.count % 1000 == 0) {
            std::fprintf(stderr, "[tty] (x%llu) ", static_cast<unsigned long long>(r.count));
            return false;
        }
        return true;
    }
    if (r.count >= 5) {
        std::fprintf(stderr, "[tty] previous line repeated %llu times%c",
                     static_cast<unsigned long long>(r.count), '\n');
    }
    std::memcpy(r.line, text, len);
    r.len = len;
    r.count = 1;
    return false;
}

void tty_backtrace_probe(uint32_t buf, uint32_t len) {
    static const char *const needle = std::getenv("TTY_BT");
    if (needle == nullptr || needle[0] == '\0' || len >= 4096) return;
    char text[512];
    tty_read_text(buf, std::min<uint32_t>(len, 511), text);
    if (std::strstr(text, needle) == nullptr || !cap_take(&g_tty_bt_hits, 3)) return;
    std::fprintf(stderr, "%c[TTY_BT] \"%.90s\"%c", '\n', text, '\n');
    ppu_dump_host_chain("tty-bt");
}

void tty_pool_probe(uint32_t buf, uint32_t len) {
    if (len >= 256) return;
    char text[256];
    tty_read_text(buf, len, text);
    static const char *const marks[] = {"belong to pool", "Bad signature", "sentinel",
                                        "double-deallocate", "out of memory on request"};
    for (const char *mark : marks) {
        if (std::strstr(text, mark) == nullptr) continue;
        if (!cap_take(&g_pooltrace_reports, 3)) return;
        std::fprintf(stderr, "\n[POOLTRACE] \"%.90s\"\n", text);
        ppu_dump_host_chain("pool-corrupt");
        return;
    }
}

void tty_pssg_probe(uint32_t buf, uint32_t len) {
    // Read on every write: it is meant to be switched on while the game runs under a debugger.
    if (std::getenv("FLOW_PSSGTRACE") == nullptr || len >= 256) return;
    char text[256];
    tty_read_text(buf, len, text);
    static const char *const marks[] = {"PSSG", "Init", "App", "rror", "ail"};
    bool hit = false;
    for (const char *mark : marks) hit = hit || std::strstr(text, mark) != nullptr;
    if (!hit) return;
    uintptr_t frames[20];
    int captured = platform_capture_stack(frames, 20);
    uintptr_t base = platform_module_base();
    std::fprintf(stderr, "[pssg-bt] \"%.30s\" rva:", text);
    for (int i = 0; i < captured; ++i) {
        std::fprintf(stderr, " %llX", static_cast<unsigned long long>(frames[i] - base));
    }
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

void sc_tty_write(PpuContext *ctx) {
    uint32_t buf = lo32(ctx->gpr[4]);
    uint32_t requested = lo32(ctx->gpr[5]);
    uint32_t out = lo32(ctx->gpr[6]);
    ctx->gpr[3] = 0;

    uint32_t len = requested;
    if (len > TTY_MAX_LEN) {
        len = TTY_MAX_LEN;
        if (cap_take(&g_tty_clamp_reports, 20)) {
            std::fprintf(stderr, "[tty] suspicious len=%u (buf=0x%08X) clamped\n", requested, buf);
        }
    }

    bool have_memory = vm_base != nullptr;
    if (have_memory && !env_switch_present(&g_tty_no_dedupe, "TTY_NO_DEDUPE") && len >= 1 &&
        len <= TTY_DEDUPE_MAX && tty_dedupe(buf, len)) {
        // A suppressed repeat still counts as written in full, or a writer that retries would loop.
        sc_store32(out, len);
        return;
    }
    if (have_memory) {
        tty_backtrace_probe(buf, len);
        tty_pool_probe(buf, len);
        tty_pssg_probe(buf, len);
    }

    // The text ends early where guest addresses end: at 2^32 (no wrap-around) and at a size limit.
    uint64_t end = static_cast<uint64_t>(buf) + len;
    end = std::min<uint64_t>(end, 0x100000000ull);
    if (vm_size_limit != 0) end = std::min<uint64_t>(end, vm_size_limit);
    uint32_t avail = (!have_memory || end <= buf) ? 0 : static_cast<uint32_t>(end - buf);

    size_t written = 0;
    if (avail != 0) {
        char text[TTY_MAX_LEN + 1];
        tty_read_text(buf, avail, text);
        written = std::fwrite(text, 1, avail, stdout);
    }
    std::fflush(stdout);
    // The bytes that really went out: a clamp or a failed host write must not look complete.
    sc_store32(out, static_cast<uint32_t>(written));
}

// ---- The general path ---------------------------------------------------------------------------

void sc_general(uint64_t n, PpuContext *ctx, uintptr_t caller) {
    uint64_t r3 = ctx->gpr[3];
    uint64_t r4 = ctx->gpr[4];
    uint64_t r5 = ctx->gpr[5];

    if (env_switch_present(&g_scenter, "PS3_SCENTER")) {
        uint64_t k = g_scenter_calls.fetch_add(1, std::memory_order_relaxed) + 1;
        std::fprintf(stderr, "[sc-enter] #%lu num=%llu tid=%u a3=0x%llX a4=0x%llX lr=0x%08X\n",
                     static_cast<unsigned long>(k), static_cast<unsigned long long>(n),
                     lo32(ctx->tid), static_cast<unsigned long long>(r3),
                     static_cast<unsigned long long>(r4), lo32(ctx->lr));
        std::fflush(stderr);
    }

    bool profiled = env_switch_present(&g_scblock_prof, "PS3_SCBLOCK_PROF");
    int handled = profiled ? sc_dispatch_profiled(n, ctx, caller) : lv2_syscall_dispatch(ctx);

    if (handled) {
        if (profiled) {
            ppu_syscall_trace(n, ctx, lo32(r3), lo32(r4), lo32(r5), 0);
        } else {
            ppu_syscall_trace(n, ctx, r3, ctx->gpr[4], ctx->gpr[5], ctx->gpr[6]);
        }
        return;
    }
    if (cap_take(&g_stub_reports, 30)) {
        std::fprintf(stderr, "[ppu] lv2_syscall %llu (stub)\n", static_cast<unsigned long long>(n));
    }
    ctx->gpr[3] = 0;
    ppu_syscall_trace(n, ctx, r3, ctx->gpr[4], ctx->gpr[5], ctx->gpr[6]);
}

void sc_mmapper_search_and_map(PpuContext *ctx) {
    uint32_t size = mmapper_mem_size(lo32(ctx->gpr[4]));
    if (size == 0) size = 0x100000;
    uint32_t addr = 0;
    uint32_t rc = sys_mmapper_search_and_map(lo32(ctx->gpr[3]), size, &addr);
    if (rc == CELL_OK) sc_store32(lo32(ctx->gpr[6]), addr);
    ctx->gpr[3] = lv2_result(rc);
}

void sc_user_memory_size(PpuContext *ctx) {
    uint32_t out = lo32(ctx->gpr[3]);
    if (out != 0 && vm_range_ok(out, 8)) {
        vm_write32(out, 0x10000000u);
        vm_write32(out + 4, 0x0C000000u);
    }
    ctx->gpr[3] = 0;
}

}  // namespace

uint32_t mmapper_mem_size(uint32_t mem_id) {
    if (mem_id < MMAPPER_MEM_ID_FIRST || mem_id - MMAPPER_MEM_ID_FIRST >= MMAPPER_MEM_ID_COUNT) {
        return 0;
    }
    return g_mmapper_mem_sizes[mem_id - MMAPPER_MEM_ID_FIRST].load(std::memory_order_relaxed);
}

void mmapper_mem_size_record(uint32_t mem_id, uint32_t size) {
    if (mem_id < MMAPPER_MEM_ID_FIRST || mem_id - MMAPPER_MEM_ID_FIRST >= MMAPPER_MEM_ID_COUNT) {
        return;
    }
    g_mmapper_mem_sizes[mem_id - MMAPPER_MEM_ID_FIRST].store(size, std::memory_order_relaxed);
}

void ppu_syscall(PpuContext *ctx) {
    // The caller notes and reports name the lifted function that executed the `sc`.
    uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    uint64_t n = ctx->gpr[11];

    std::call_once(g_first_call, sc_first_call);
    // The sleeps are where the guest's pending vblank and flip handlers get to run on this thread.
    if (n == 141 || n == 142) hle_run_pending_handlers();
    milestone("sys:%u", lo32(n));

    uint64_t span_start = sc_span_recording() ? platform_monotonic_ns() : 0;
    uint32_t span_glr = lo32(ctx->lr);

    ppu_thread_note_caller(ctx, ppu_guest_func_of_host(caller));

    if (ctx->tid == 1 && env_switch_present(&g_sctrace_tid, "PS3_SCTRACE_TID")) {
        uint32_t k = g_sctrace_tid_calls.fetch_add(1, std::memory_order_relaxed) + 1;
        if (k <= 60) {
            std::fprintf(stderr,
                         "[WORKERSC tid1 #%d] syscall %llu r3=%08X r4=%08X r5=%08X r6=%08X\n",
                         static_cast<int>(k), static_cast<unsigned long long>(n),
                         lo32(ctx->gpr[3]), lo32(ctx->gpr[4]), lo32(ctx->gpr[5]),
                         lo32(ctx->gpr[6]));
        }
    }

    switch (n) {
        case 138:
            if (lo32(ctx->gpr[3]) == 1 && cap_take(&g_port_send_reports, 4)) {
                uint32_t func;
                uint64_t offset;
                sc_caller_of(caller, &func, &offset);
                std::fprintf(stderr,
                             "[sc-caller] port_send(port=1) from func_%08X+0x%llX "
                             "data=0x%08X/0x%08X/0x%08X\n",
                             func, static_cast<unsigned long long>(offset), lo32(ctx->gpr[4]),
                             lo32(ctx->gpr[5]), lo32(ctx->gpr[6]));
            }
            sc_general(n, ctx, caller);
            break;
        case 141:
            if (lo32(ctx->gpr[3]) == 100 && cap_take(&g_flag100_reports, 3)) {
                uint32_t func;
                uint64_t offset;
                sc_caller_of(caller, &func, &offset);
                std::fprintf(stderr,
                             "[sc-caller] flag=100 syscall from func_%08X+0x%llX "
                             "(r5/mode=0x%08X r7/timeout=0x%08X lr=0x%08X)\n",
                             func, static_cast<unsigned long long>(offset), lo32(ctx->gpr[5]),
                             lo32(ctx->gpr[7]), lo32(ctx->lr));
            }
            sc_general(n, ctx, caller);
            break;
        case 330:
            ctx->gpr[3] = sys_mmapper_allocate_address(ctx);
            break;
        case 337:
            sc_mmapper_search_and_map(ctx);
            break;
        case 352:
            sc_user_memory_size(ctx);
            break;
        case 403:
        case 988:
            sc_tty_write(ctx);
            break;
        default:
            sc_general(n, ctx, caller);
            break;
    }

    if (span_start != 0 && sc_span_recording()) {
        sc_span_finish(n, span_start, platform_monotonic_ns(), span_glr, ctx->tid);
    }
}

void ppu_syscall_trace(uint64_t n, PpuContext *ctx, uint64_t a3, uint64_t a4, uint64_t a5,
                       uint64_t a6) {
    // -1 unread, 0 off, 1 failures only, 2 every call.
    static std::atomic<int> mode{-1};
    int m = mode.load(std::memory_order_relaxed);
    if (m < 0) {
        const char *s = std::getenv("PS3_SCTRACE");
        m = s == nullptr ? 0 : (std::strcmp(s, "fail") == 0 ? 1 : 2);
        mode.store(m, std::memory_order_relaxed);
    }
    if (m == 0) return;
    if (m == 1 && ctx->gpr[3] < 0x80000000ull) return;

    char caller[160];
    sc_caller_text(caller, sizeof caller);
    std::fprintf(stderr,
                 "[sc] %llu(0x%llX, 0x%llX, 0x%llX, 0x%llX) -> 0x%llX tid=%u glr=0x%08X from %s\n",
                 static_cast<unsigned long long>(n), static_cast<unsigned long long>(a3),
                 static_cast<unsigned long long>(a4), static_cast<unsigned long long>(a5),
                 static_cast<unsigned long long>(a6), static_cast<unsigned long long>(ctx->gpr[3]),
                 lo32(ctx->tid), lo32(ctx->lr), caller);
    std::fflush(stderr);
}
