// The write guard: one guest page made read-only, whose every store traps into a SIGSEGV handler
// that reports it, lets it complete by single-stepping the faulting instruction (the trap flag) and
// protects the page again on the SIGTRAP that follows. The same handler names a guest stack
// overflow when a store runs into the guard page below a guest stack, and ends the process.
//
// The handlers run on whatever thread faulted, possibly while it holds the reservation spin lock
// or a stdio lock, so they only read raw memory, format into stack buffers and write(2); they take
// no lock and never allocate. What would be unsafe the first time (backtrace loading libgcc, the
// module base through dladdr) is done once when installing.
//
// Known limits: a kernel copy into the guarded page (read(2) into guest memory) fails with EFAULT
// instead of trapping, and a string instruction (rep movs) steps once per iteration, so one host
// copy can give one WRITE line per byte: the WRITE line is capped.

#include "runtime/diag/diag.h"

#include "platform/platform_thread.h"
#include "runtime/lv2/lv2_threads.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr uintptr_t HOST_PAGE = 0x1000;
constexpr uint64_t TRAP_FLAG = 0x100;
constexpr uint32_t WRITE_LINE_CAP = 256;
constexpr size_t ALT_STACK_SIZE = 0x20000;

std::once_flag g_install_once;
struct sigaction g_prev_segv;
struct sigaction g_prev_trap;
uintptr_t g_module_base = 0;

std::atomic<uint8_t *> g_guard_page{nullptr};
std::atomic<bool> g_guard_claimed{false};
uint32_t g_guard_addr = 0;
std::atomic<uint32_t> g_guard_before{0};
std::atomic<uint32_t> g_write_lines{0};
std::atomic<uint32_t> g_detail_reports{0};
std::atomic<uint32_t> g_cleared_reports{0};

// Set between a trapped store and its single-step trap.
__thread uint32_t t_guard_stepping;

// ---- Signal-safe line formatting ------------------------------------------------------------------

struct SigLine {
    char buf[1600];
    size_t n = 0;
};

void sl_str(SigLine &l, const char *s) {
    while (s != nullptr && *s != '\0' && l.n < sizeof l.buf) l.buf[l.n++] = *s++;
}

// Upper-case hexadecimal, at least `width` digits.
void sl_hex(SigLine &l, uint64_t v, int width) {
    char tmp[16];
    int d = 0;
    do {
        tmp[d++] = "0123456789ABCDEF"[v & 0xF];
        v >>= 4;
    } while (v != 0 && d < 16);
    while (d < width && d < 16) tmp[d++] = '0';
    while (d > 0 && l.n < sizeof l.buf) l.buf[l.n++] = tmp[--d];
}

// Decimal, left-justified in `width` columns.
void sl_dec(SigLine &l, uint64_t v, int width = 0) {
    char tmp[20];
    int d = 0;
    do {
        tmp[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && d < 20);
    int pad = width - d;
    while (d > 0 && l.n < sizeof l.buf) l.buf[l.n++] = tmp[--d];
    while (pad-- > 0 && l.n < sizeof l.buf) l.buf[l.n++] = ' ';
}

void sl_write(SigLine &l) {
    size_t off = 0;
    while (off < l.n) {
        ssize_t w = write(STDERR_FILENO, l.buf + off, l.n - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    l.n = 0;
}

uint32_t raw_word(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, vm_base + a, 4);
    return __builtin_bswap32(v);
}

void live_ctx_line(const PpuContext *ctx, bool with_lr) {
    static const int regs[] = {3, 4, 5, 6, 30, 31};
    SigLine l;
    sl_str(l, "[GUARD]   live ctx");
    for (int r : regs) {
        sl_str(l, " r");
        sl_dec(l, static_cast<uint64_t>(r));
        sl_str(l, "=0x");
        sl_hex(l, static_cast<uint32_t>(ctx->gpr[r]), 8);
    }
    if (with_lr) {
        sl_str(l, " lr=0x");
        sl_hex(l, static_cast<uint32_t>(ctx->lr), 8);
    }
    sl_str(l, "\n");
    sl_write(l);
}

// ---- Passing a signal on ------------------------------------------------------------------------

// Hands the signal to the handler that was installed before ours. Under the default action (or an
// ignored fault, which would loop) the default is restored: a fault then repeats on return and
// ends the process as it would have without us; a trap or a sent signal is raised again.
void continue_search(int sig, siginfo_t *info, void *uc, const struct sigaction &prev) {
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
        prev.sa_sigaction(sig, info, uc);
        return;
    }
    if ((prev.sa_flags & SA_SIGINFO) == 0 && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    if (sig != SIGSEGV || info->si_code <= 0) raise(sig);
}

// ---- The handlers -------------------------------------------------------------------------------

void report_guard_write(uint32_t g, uintptr_t rip) {
    uint32_t watched = g_guard_addr;
    if (g_write_lines.load(std::memory_order_relaxed) <= WRITE_LINE_CAP) {
        uint32_t k = g_write_lines.fetch_add(1, std::memory_order_relaxed);
        SigLine l;
        if (k < WRITE_LINE_CAP) {
            sl_str(l, "[GUARD] WRITE guest=0x");
            sl_hex(l, g, 8);
            sl_str(l, " from RIP rva=0x");
            sl_hex(l, rip - g_module_base, 1);
            sl_str(l, " guest-fn=0x");
            sl_hex(l, ppu_guest_func_of_host_prebuilt(rip), 8);
            if (g == watched) sl_str(l, "  <<< watched addr!");
            sl_str(l, "\n");
        } else if (k == WRITE_LINE_CAP) {
            sl_str(l, "[GUARD] WRITE lines capped at 256; further writes to the page are not shown\n");
        }
        sl_write(l);
    }
    if ((g ^ watched) < 32 && g_detail_reports.load(std::memory_order_relaxed) < 6) {
        uint32_t d = g_detail_reports.fetch_add(1, std::memory_order_relaxed);
        const PpuContext *ctx = g_host_thread.current_context;
        if (d < 6 && ctx != nullptr) {
            live_ctx_line(ctx, true);
            if (d == 0) {
                for (int base = 0; base < 32; base += 8) {
                    SigLine l;
                    sl_str(l, "[GUARD]   r");
                    sl_dec(l, static_cast<uint64_t>(base), 2);
                    sl_str(l, ":");
                    for (int r = base; r < base + 8; ++r) {
                        sl_str(l, " ");
                        sl_hex(l, static_cast<uint32_t>(ctx->gpr[r]), 8);
                    }
                    sl_str(l, "\n");
                    sl_write(l);
                }
            }
        }
        if (d < 6) ppu_dump_guest_call_stack_raw("guard-clear");
    }
}

// A store into the guard page below a guest stack: name the thread. False when the page is none.
bool report_stack_overflow(uint32_t g, uintptr_t rip) {
    char name[64];
    uint64_t owner = ppu_thread_stack_guard_owner(g, name, sizeof name);
    if (owner == 0) return false;
    const PpuContext *ctx = g_host_thread.current_context;
    SigLine l;
    sl_str(l, "[GUARD] guest stack overflow: ");
    if (owner == PPU_GUARD_OWNER_CALLBACK) {
        sl_str(l, "callback stack of thread ");
        sl_dec(l, ctx != nullptr ? ctx->tid : 0);
    } else {
        sl_str(l, "thread ");
        sl_dec(l, owner);
        sl_str(l, " \"");
        sl_str(l, name);
        sl_str(l, "\"");
    }
    sl_str(l, " touched the guard page at guest 0x");
    sl_hex(l, g, 8);
    sl_str(l, " from RIP rva=0x");
    sl_hex(l, rip - g_module_base, 1);
    sl_str(l, " guest-fn=0x");
    sl_hex(l, ppu_guest_func_of_host_prebuilt(rip), 8);
    if (ctx != nullptr) {
        sl_str(l, " sp=0x");
        sl_hex(l, static_cast<uint32_t>(ctx->gpr[1]), 8);
    }
    sl_str(l, "\n");
    sl_write(l);
    ppu_dump_guest_call_stack_raw("stack-overflow");
    return true;
}

void guard_segv_handler(int sig, siginfo_t *info, void *ucv) {
    HostThreadState &hs = g_host_thread;
    if (hs.guard_busy != 0) {
        continue_search(sig, info, ucv, g_prev_segv);
        return;
    }
    hs.guard_busy = 1;
    auto *uc = static_cast<ucontext_t *>(ucv);
    uintptr_t fault = reinterpret_cast<uintptr_t>(info->si_addr);
    uintptr_t rip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    uint8_t *page = g_guard_page.load(std::memory_order_acquire);
    uintptr_t base = reinterpret_cast<uintptr_t>(vm_base);
    if (info->si_code > 0 && page != nullptr && fault >= reinterpret_cast<uintptr_t>(page) &&
        fault < reinterpret_cast<uintptr_t>(page) + HOST_PAGE) {
        report_guard_write(static_cast<uint32_t>(fault - base), rip);
        // Let the store complete unprotected, then trap right after it (guard_trap_handler).
        g_guard_before.store(raw_word(g_guard_addr), std::memory_order_relaxed);
        mprotect(page, HOST_PAGE, PROT_READ | PROT_WRITE);
        uc->uc_mcontext.gregs[REG_EFL] |= static_cast<greg_t>(TRAP_FLAG);
        t_guard_stepping = 1;
        hs.guard_busy = 0;
        return;
    }
    if (info->si_code > 0 && base != 0 && fault >= base && fault - base < 0x100000000ull &&
        report_stack_overflow(static_cast<uint32_t>(fault - base), rip)) {
        // The process ends: with the default action back, the store faults again on return.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGSEGV, &dfl, nullptr);
        hs.guard_busy = 0;
        return;
    }
    hs.guard_busy = 0;
    continue_search(sig, info, ucv, g_prev_segv);
}

void guard_trap_handler(int sig, siginfo_t *info, void *ucv) {
    HostThreadState &hs = g_host_thread;
    if (hs.guard_busy != 0 || info->si_code != TRAP_TRACE || t_guard_stepping == 0) {
        continue_search(sig, info, ucv, g_prev_trap);
        return;
    }
    hs.guard_busy = 1;
    t_guard_stepping = 0;
    auto *uc = static_cast<ucontext_t *>(ucv);
    uint8_t *page = g_guard_page.load(std::memory_order_acquire);
    uint32_t before = g_guard_before.load(std::memory_order_relaxed);
    if (page != nullptr && raw_word(g_guard_addr) == 0 && before != 0 &&
        g_cleared_reports.load(std::memory_order_relaxed) < 3 &&
        g_cleared_reports.fetch_add(1, std::memory_order_relaxed) < 3) {
        SigLine l;
        sl_str(l, "[GUARD] CLEARED 0x");
        sl_hex(l, g_guard_addr, 8);
        sl_str(l, ": 0x");
        sl_hex(l, before, 8);
        sl_str(l, " -> 0\n");
        sl_write(l);
        if (const PpuContext *ctx = hs.current_context) live_ctx_line(ctx, false);
        ppu_dump_guest_call_stack_raw("guard-zeroed");
    }
    if (page != nullptr) mprotect(page, HOST_PAGE, PROT_READ);
    uc->uc_mcontext.gregs[REG_EFL] &= ~static_cast<greg_t>(TRAP_FLAG);
    hs.guard_busy = 0;
}

// A signal stack for a thread that has none (guest threads bring their own). Kept for the rest of
// the process: the thread may still take a signal on it until it ends.
void ensure_alt_stack() {
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) != 0 || (cur.ss_flags & SS_DISABLE) == 0) return;
    void *mem = mmap(nullptr, ALT_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    PlatformAltStack saved{};
    if (!platform_thread_alt_stack_set(mem, ALT_STACK_SIZE, &saved)) munmap(mem, ALT_STACK_SIZE);
}

void install_handlers() {
    // The first backtrace loads the unwinder and dladdr may lock: never inside the handler. The
    // handler names functions only from the lookup copies start-up builds after its registrations
    // (an arming before then reports guest-fn 0).
    void *frames[4];
    backtrace(frames, 4);
    g_module_base = platform_module_base();

    struct sigaction sa {};
    sa.sa_sigaction = guard_segv_handler;
    // NODEFER: a fault inside the handler's own reporting reaches it again and is passed on.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_prev_segv);
    sa.sa_sigaction = guard_trap_handler;
    sigaction(SIGTRAP, &sa, &g_prev_trap);
}

}  // namespace

void ppu_fault_handler_install() {
    std::call_once(g_install_once, install_handlers);
    ensure_alt_stack();
}

void ppu_guard_arm(uint32_t a) {
    if (vm_base == nullptr || g_guard_claimed.exchange(true)) return;
    ppu_fault_handler_install();
    g_guard_addr = a;
    auto *page = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(vm_base + a) & ~(HOST_PAGE - 1));
    // Commit the 64 KiB block around the page before it turns read-only.
    volatile uint8_t *block = vm_base + (a & ~0xFFFFu);
    for (uint32_t off = 0; off < 0x10000; off += static_cast<uint32_t>(HOST_PAGE)) (void)block[off];
    mprotect(page, HOST_PAGE, PROT_READ);
    g_guard_page.store(page, std::memory_order_release);
    std::fprintf(stderr, "[GUARD] armed on guest 0x%08X (host page %p)\n", a, static_cast<void *>(page));
    std::fflush(stderr);
}
