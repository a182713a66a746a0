// Host code address -> guest function, and the dumps built on it: guest registers and stacks, the
// host call chain as guest functions, the per-thread indirect-call rings and the breadcrumbs.
//
// Three sorted copies serve the lookups: the function table's used slots by host address, the
// generated rows by host address (first row of a shared body kept) and the generated guest entry
// addresses. Each is built once, never inside a signal handler: start-up calls
// ppu_diag_lookup_prebuild after its last registration, and a lookup before then builds under a
// lock. Once published (release store of the ready flag) a copy is only read, so the *_prebuilt
// forms may run in a fault handler: they never build, lock or allocate.
//
// Host frames are return addresses; a frame belongs to a lifted function when it lies within the
// caller's distance limit after the start of the nearest generated row at or below it. The dumping
// function's own frame is never lifted code and is skipped.
#include "runtime/diag/diag.h"

#include "platform/platform_thread.h"
#include "runtime/lv2/lv2_threads.h"
#include "runtime/memory/vm.h"
#include "runtime/memory/vm_internal.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_func_table.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

uint32_t lo32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// ---- Sorted copies ------------------------------------------------------------------------------

struct HostGuestPair {
    uint64_t host;
    uint32_t guest;
};

struct SortedCopy {
    std::atomic<int> ready{0};
    const HostGuestPair *items = nullptr;
    uint32_t count = 0;
};

struct DiagLookup {
    std::mutex build_lock;
    SortedCopy funcs;      // PpuFunctionTable slots
    SortedCopy generated;  // generated rows, by host start
    std::atomic<int> guests_ready{0};
    const uint32_t *guests = nullptr;  // generated guest entries, ascending, distinct
    uint32_t guest_count = 0;
    uint32_t code_limit = 0;
    uintptr_t module_base = 0;
};

DiagLookup s_lookup;

// The table's own count answers "still empty" without scanning its 2^18 slots or taking the build
// lock: every firmware call asks for its caller's guest function, also in runners with no lifted
// code at all.
bool func_table_empty() {
    return __atomic_load_n(&g_ppu_func_table.used, __ATOMIC_RELAXED) == 0;
}

bool host_less(const HostGuestPair &a, const HostGuestPair &b) {
    return a.host < b.host;
}

// The function table's used slots. An empty table publishes nothing, so a lookup made before the
// registrations tries again later.
void build_funcs_locked() {
    if (s_lookup.funcs.ready.load(std::memory_order_relaxed) != 0) return;
    if (func_table_empty()) return;
    uint32_t used = 0;
    for (uint32_t i = 0; i < PPU_FUNC_SLOTS; i++) used += g_ppu_func_table.fns[i] != nullptr;
    if (used == 0) return;
    HostGuestPair *v = new (std::nothrow) HostGuestPair[used];
    if (v == nullptr) return;
    uint32_t n = 0;
    for (uint32_t i = 0; i < PPU_FUNC_SLOTS && n < used; i++) {
        if (g_ppu_func_table.fns[i] == nullptr) continue;
        v[n++] = {reinterpret_cast<uint64_t>(g_ppu_func_table.fns[i]), g_ppu_func_table.entry_addrs[i]};
    }
    std::sort(v, v + n, host_less);
    s_lookup.funcs.items = v;
    s_lookup.funcs.count = n;
    s_lookup.funcs.ready.store(1, std::memory_order_release);
}

// The generated rows never change, so these copies are built once even when empty.
void build_generated_locked() {
    if (s_lookup.generated.ready.load(std::memory_order_relaxed) != 0) return;
    uint64_t rows = ppu_generated_function_count;
    if (rows > 0xFFFFFFFFull) rows = 0xFFFFFFFFull;
    HostGuestPair *v = rows != 0 ? new (std::nothrow) HostGuestPair[rows] : nullptr;
    uint32_t *g = rows != 0 ? new (std::nothrow) uint32_t[rows] : nullptr;
    uint32_t n = 0, gn = 0;
    if (v != nullptr && g != nullptr) {
        for (uint64_t i = 0; i < rows; i++) {
            v[i] = {ppu_generated_functions[i].host_fn, lo32(ppu_generated_functions[i].guest_addr)};
            g[i] = lo32(ppu_generated_functions[i].guest_addr);
        }
        // Stable: of the rows sharing one body, the first in table order is the one kept.
        std::stable_sort(v, v + rows, host_less);
        for (uint64_t i = 0; i < rows; i++)
            if (n == 0 || v[n - 1].host != v[i].host) v[n++] = v[i];
        std::sort(g, g + rows);
        for (uint64_t i = 0; i < rows; i++)
            if (gn == 0 || g[gn - 1] != g[i]) g[gn++] = g[i];
    }
    s_lookup.generated.items = v;
    s_lookup.generated.count = n;
    s_lookup.guests = g;
    s_lookup.guest_count = gn;
    s_lookup.code_limit = gn != 0 ? g[gn - 1] + 0x10000u : 0x600000u;
    s_lookup.generated.ready.store(1, std::memory_order_release);
    s_lookup.guests_ready.store(1, std::memory_order_release);
}

void ensure_funcs() {
    if (s_lookup.funcs.ready.load(std::memory_order_acquire) != 0) return;
    if (func_table_empty()) return;
    std::lock_guard<std::mutex> hold(s_lookup.build_lock);
    build_funcs_locked();
}

void ensure_generated() {
    if (s_lookup.generated.ready.load(std::memory_order_acquire) != 0) return;
    std::lock_guard<std::mutex> hold(s_lookup.build_lock);
    build_generated_locked();
}

// The entry with the greatest host address at or below addr, or null.
const HostGuestPair *floor_entry(const SortedCopy &c, uint64_t addr) {
    if (c.ready.load(std::memory_order_acquire) == 0 || c.count == 0) return nullptr;
    const HostGuestPair *end = c.items + c.count;
    const HostGuestPair *it = std::upper_bound(c.items, end, addr,
                                               [](uint64_t a, const HostGuestPair &e) { return a < e.host; });
    return it == c.items ? nullptr : it - 1;
}

bool generated_match(uintptr_t host_addr, uint32_t *guest_func, uint64_t *offset) {
    const HostGuestPair *e = floor_entry(s_lookup.generated, host_addr);
    if (e == nullptr || e->guest == 0) return false;
    if (guest_func != nullptr) *guest_func = e->guest;
    if (offset != nullptr) *offset = host_addr - e->host;
    return true;
}

// The greatest generated guest entry at or below a, or 0.
uint32_t guest_entry_at_or_below(uint32_t a) {
    if (s_lookup.guests_ready.load(std::memory_order_acquire) == 0 || s_lookup.guest_count == 0) return 0;
    const uint32_t *end = s_lookup.guests + s_lookup.guest_count;
    const uint32_t *it = std::upper_bound(s_lookup.guests, end, a);
    return it == s_lookup.guests ? 0 : *(it - 1);
}

// Up to max return addresses, starting with the caller of the dumping function.
int capture_frames(uintptr_t *frames, int max) {
    uintptr_t raw[64];
    int want = max + 1 < 64 ? max + 1 : 64;
    int n = platform_capture_stack(raw, want);
    int out = 0;
    for (int i = 1; i < n && out < max; i++) frames[out++] = raw[i];
    return out;
}

// ---- Line building ------------------------------------------------------------------------------

// A bounded text line; appending past the capacity keeps the text cut and terminated. The formatter
// below uses no stdio and no allocation, so the same line serves the fault-handler dump.
struct Line {
    char text[2048];
    size_t len;
};

void line_reset(Line *l) {
    l->len = 0;
    l->text[0] = '\0';
}

void line_str(Line *l, const char *s) {
    while (*s != '\0' && l->len + 1 < sizeof l->text) l->text[l->len++] = *s++;
    l->text[l->len] = '\0';
}

// Upper-case hexadecimal, at least `width` digits.
void line_hex(Line *l, uint64_t v, int width) {
    char digits[17];
    int n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[v & 15];
        v >>= 4;
    } while (v != 0 && n < 16);
    while (n < width && n < 16) digits[n++] = '0';
    char out[17];
    for (int i = 0; i < n; i++) out[i] = digits[n - 1 - i];
    out[n] = '\0';
    line_str(l, out);
}

void line_fmt(Line *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void line_fmt(Line *l, const char *fmt, ...) {
    if (l->len + 1 >= sizeof l->text) return;
    va_list ap;
    va_start(ap, fmt);
    int w = std::vsnprintf(l->text + l->len, sizeof l->text - l->len, fmt, ap);
    va_end(ap);
    if (w > 0) l->len = std::min(sizeof l->text - 1, l->len + static_cast<size_t>(w));
}

void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// ---- Guest words for the stack dump ---------------------------------------------------------------

// The big-endian word at a, read straight from the reservation (a dump never goes through the load
// helpers and their watches). False outside guest memory; beyond a non-zero size limit the access is
// reported as out of range first.
bool dump_word(uint32_t a, uint32_t *v) {
    if (!vm_range_ok(a, 4)) {
        if (vm_base != nullptr && vm_size_limit != 0) vm_oob_report(a, 4);
        return false;
    }
    // The stack arena holds the inaccessible guard pages below every thread and callback stack,
    // also of ended threads; a corrupt back chain may point into one. The kernel copies those words
    // for us and answers EFAULT where a plain load would fault.
    if (a >= PPU_STACK_ARENA_START && a < PPU_STACK_ARENA_END) {
        uint32_t raw = 0;
        iovec local{&raw, sizeof raw};
        iovec remote{vm_base + a, sizeof raw};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof raw)) return false;
        *v = __builtin_bswap32(raw);
        return true;
    }
    *v = vm_peek32(a);
    return true;
}

const char *tag_or(const char *tag, const char *fallback) {
    return tag != nullptr ? tag : fallback;
}

// The game's two worker objects whose method pointers the stack dump shows.
constexpr uint32_t PROBE_OBJECTS[2][2] = {{0x40003450u, 0x4000345Cu}, {0x40003E80u, 0x40003E8Cu}};

// ---- Indirect-call ring and breadcrumbs -----------------------------------------------------------

constexpr uint32_t BCTRL_RINGS = 16;
constexpr uint32_t BCTRL_RING_SIZE = 512;
constexpr uint32_t BREADCRUMBS = 64;

struct BctrlRing {
    std::atomic<uint32_t> count;
    uint32_t targets[BCTRL_RING_SIZE];
};

struct Breadcrumb {
    std::atomic<uint32_t> count;
    std::atomic<uint32_t> last;
};

struct IndirectRecords {
    BctrlRing rings[BCTRL_RINGS];
    Breadcrumb crumbs[BREADCRUMBS];
    std::mutex out_lock;  // opening the ring file and writing a dump
    bool out_decided;
    FILE *out;
};

IndirectRecords s_indirect;

// The ring dump's stream: the file BCTRL_RING names (two characters or more), opened at the first
// dump and kept open, else standard error.
FILE *ring_stream_locked() {
    if (!s_indirect.out_decided) {
        s_indirect.out_decided = true;
        const char *path = std::getenv("BCTRL_RING");
        if (path != nullptr && std::strlen(path) >= 2) s_indirect.out = std::fopen(path, "w");
    }
    return s_indirect.out != nullptr ? s_indirect.out : stderr;
}

}  // namespace

// ---- Lookups --------------------------------------------------------------------------------------

void ppu_diag_lookup_prebuild() {
    {
        std::lock_guard<std::mutex> hold(s_lookup.build_lock);
        build_generated_locked();
        build_funcs_locked();
        if (s_lookup.module_base == 0) s_lookup.module_base = platform_module_base();
    }
    // The first capture loads the unwinder; a fault handler must not be the one to do that.
    uintptr_t frames[4];
    platform_capture_stack(frames, 4);
}

__thread PpuCallerCacheEntry g_ppu_caller_cache[1u << PPU_CALLER_CACHE_BITS];

uint32_t ppu_guest_func_of_host_fill(uintptr_t host_addr) {
    if (s_lookup.funcs.ready.load(std::memory_order_acquire) == 0) {
        if (func_table_empty()) return 0;
        ensure_funcs();
    }
    uint32_t guest = ppu_guest_func_of_host_prebuilt(host_addr);
    if (host_addr != 0 && s_lookup.funcs.ready.load(std::memory_order_acquire) != 0)
        ppu_caller_cache_entry(host_addr) = PpuCallerCacheEntry{host_addr, guest};
    return guest;
}

uint32_t ppu_guest_func_of_host_prebuilt(uintptr_t host_addr) {
    const HostGuestPair *e = floor_entry(s_lookup.funcs, host_addr);
    return e != nullptr ? e->guest : 0;
}

bool ppu_generated_func_of_host(uintptr_t host_addr, uint32_t *guest_func, uint64_t *offset) {
    ensure_generated();
    return generated_match(host_addr, guest_func, offset);
}

bool ppu_generated_func_of_host_prebuilt(uintptr_t host_addr, uint32_t *guest_func, uint64_t *offset) {
    return generated_match(host_addr, guest_func, offset);
}

void ppu_describe_caller(char *text, size_t size) {
    if (text == nullptr || size == 0) return;
    std::snprintf(text, size, "?");
    ensure_generated();
    uintptr_t frames[24];
    int n = capture_frames(frames, 24);
    for (int i = 0; i < n; i++) {
        uint32_t g;
        uint64_t off;
        if (generated_match(frames[i], &g, &off) && off <= 0x1FFFF) {
            std::snprintf(text, size, "func_%08X+0x%llX", g, static_cast<unsigned long long>(off));
            return;
        }
    }
}

void ppu_frames_text(char *text, size_t size) {
    if (text == nullptr || size == 0) return;
    text[0] = '\0';
    ensure_generated();
    uintptr_t frames[20];
    int n = capture_frames(frames, 20);
    size_t used = 0;
    for (int i = 0; i < n && i < 12; i++) {
        uint32_t g;
        uint64_t off;
        if (!generated_match(frames[i], &g, &off) || off > 0xFFFF) continue;
        char item[48];
        int w = std::snprintf(item, sizeof item, " func_%08X+0x%llX", g, static_cast<unsigned long long>(off));
        if (w <= 0 || used + static_cast<size_t>(w) >= size) break;
        std::memcpy(text + used, item, static_cast<size_t>(w) + 1);
        used += static_cast<size_t>(w);
    }
}

int ppu_guest_frames(uint32_t *out, int max, uint64_t max_offset) {
    if (out == nullptr || max <= 0) return 0;
    ensure_generated();
    uintptr_t frames[24];
    int n = capture_frames(frames, 24);
    int k = 0;
    for (int i = 0; i < n && k < max; i++) {
        uint32_t g;
        uint64_t off;
        if (generated_match(frames[i], &g, &off) && off <= max_offset) out[k++] = g;
    }
    return k;
}

// ---- Dumps ------------------------------------------------------------------------------------------

void ppu_dump_guest_stack(PpuContext *ctx, const char *tag) {
    if (ctx == nullptr || vm_base == nullptr) return;
    ensure_generated();
    const char *t = tag_or(tag, "?");
    uint32_t sp = lo32(ctx->gpr[1]);
    Line l;
    line_reset(&l);
    line_fmt(&l,
             "[GSTACK:%s] sp=0x%08X cia=0x%08X lr=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r28=0x%08X "
             "r29=0x%08X r31=0x%08X r30=0x%08X r13=0x%08X tid=%u\n",
             t, sp, lo32(ctx->cia), lo32(ctx->lr), lo32(ctx->gpr[3]), lo32(ctx->gpr[4]), lo32(ctx->gpr[5]),
             lo32(ctx->gpr[28]), lo32(ctx->gpr[29]), lo32(ctx->gpr[31]), lo32(ctx->gpr[30]), lo32(ctx->gpr[13]),
             lo32(ctx->tid));
    std::fputs(l.text, stderr);
    for (int r = 0; r < 32; r += 8) {
        line_reset(&l);
        line_fmt(&l, "      r%-2d:", r);
        for (int k = r; k < r + 8; k++) line_fmt(&l, " %08X", lo32(ctx->gpr[k]));
        line_str(&l, "\n");
        std::fputs(l.text, stderr);
    }

    line_reset(&l);
    line_str(&l, "      rawstk:");
    for (uint32_t i = 0; i < 24; i++) {
        uint32_t w;
        if (!dump_word(sp + i * 4, &w)) break;
        line_fmt(&l, " %08X", w);
    }
    line_str(&l, "\n");
    std::fputs(l.text, stderr);

    for (const auto &probe : PROBE_OBJECTS) {
        uint32_t p = 0, code = 0, toc = 0;
        if (!dump_word(probe[1], &p) || !dump_word(p, &code) || !dump_word(p + 4, &toc)) continue;
        std::fprintf(stderr, "      ARG[0x%08X] vtbl=0x%08X -> method code=0x%08X toc=0x%08X (worker body?)\n",
                     probe[0], p, code, toc);
    }

    uint32_t limit = s_lookup.code_limit;
    line_reset(&l);
    line_fmt(&l, "[GSTACK:%s] chain:", t);
    uint32_t c = sp;
    for (int frame = 0; frame < 24 && l.len < 820; frame++) {
        uint32_t next, lr;
        if (!dump_word(c + 4, &next) || next <= c) break;
        if (!dump_word(next + 20, &lr)) break;
        if (lr >= 0x10000u && lr < limit) {
            uint32_t e = guest_entry_at_or_below(lr);
            if (e != 0)
                line_fmt(&l, " func_%08X+0x%X", e, lr - e);
            else
                line_fmt(&l, " 0x%08X", lr);
        }
        c = next;
    }
    line_str(&l, "\n");
    std::fputs(l.text, stderr);

    line_reset(&l);
    line_fmt(&l, "[GSTACK:%s] sp=0x%08X:", t, sp);
    uint32_t last = 0;
    bool printed = false;
    for (uint32_t i = 0; i < 700 && l.len < 1100; i++) {
        uint32_t w;
        if (!dump_word(sp + i * 4, &w)) break;
        if (w <= 0xFFFFu || w >= limit || (printed && w == last)) continue;
        uint32_t e = guest_entry_at_or_below(w);
        if (e == 0 || w - e < 1 || w - e > 0x3FFF) continue;
        line_fmt(&l, " func_%08X+0x%X", e, w - e);
        last = w;
        printed = true;
    }
    line_str(&l, "\n");
    std::fputs(l.text, stderr);
}

void ppu_dump_host_chain(const char *tag) {
    ensure_generated();
    uintptr_t frames[48];
    int n = capture_frames(frames, 48);
    Line l;
    line_reset(&l);
    line_fmt(&l, "[CHAIN:%s]", tag_or(tag, "?"));
    for (int i = 0; i < n; i++) {
        uint32_t g;
        uint64_t off;
        if (generated_match(frames[i], &g, &off) && off < 0x200000) line_fmt(&l, " %08X", g);
    }
    line_str(&l, "\n");
    std::fputs(l.text, stderr);
}

void ppu_dump_host_backtrace(const char *tag) {
    ensure_generated();
    uintptr_t frames[48];
    int n = capture_frames(frames, 48);
    Line l;
    line_reset(&l);
    line_fmt(&l, "[HOSTBT %s]", tag_or(tag, ""));
    for (int i = 0; i < n && l.len < 1520; i++) {
        uint32_t g;
        uint64_t off;
        if (generated_match(frames[i], &g, &off) && off <= 0x13FF)
            line_fmt(&l, " %08X+%llX", g, static_cast<unsigned long long>(off));
    }
    line_str(&l, "\n");
    std::fputs(l.text, stderr);
    std::fflush(stderr);
}

namespace {

// Both lines of the guest call-stack dump from captured frames, with the async-signal-safe
// formatter only; `emit` receives each finished line.
void guest_call_stack_lines(const char *tag, const uintptr_t *frames, int n, void (*emit)(const Line *)) {
    const char *t = tag_or(tag, "?");
    uintptr_t base = s_lookup.module_base;
    Line l;
    line_reset(&l);
    line_str(&l, "[GCS:");
    line_str(&l, t);
    line_str(&l, "] host rva:");
    for (int i = 0; i < n && l.len <= 849; i++) {
        uint32_t g = ppu_guest_func_of_host_prebuilt(frames[i]);
        line_str(&l, " ");
        line_hex(&l, frames[i] - base, 1);
        if (g != 0) {
            line_str(&l, "(f_");
            line_hex(&l, g, 8);
            line_str(&l, ")");
        }
    }
    line_str(&l, "\n");
    emit(&l);

    line_reset(&l);
    line_str(&l, "[GCS:");
    line_str(&l, t);
    line_str(&l, "] host-bt->guest:");
    uint32_t previous = 0;
    bool any = false;
    for (int i = 0; i < n && l.len < 1400; i++) {
        uint32_t g;
        uint64_t off;
        if (!generated_match(frames[i], &g, &off) || off > 0x7FFF) continue;
        if (any && g == previous) continue;
        line_str(&l, " func_");
        line_hex(&l, g, 8);
        line_str(&l, "+0x");
        line_hex(&l, off, 1);
        previous = g;
        any = true;
    }
    line_str(&l, "\n");
    emit(&l);
}

void emit_stdio(const Line *l) {
    std::fputs(l->text, stderr);
}

void emit_raw(const Line *l) {
    write_all(STDERR_FILENO, l->text, l->len);
}

}  // namespace

void ppu_dump_guest_call_stack(const char *tag) {
    ensure_generated();
    ensure_funcs();
    if (s_lookup.module_base == 0) s_lookup.module_base = platform_module_base();
    uintptr_t frames[48];
    int n = capture_frames(frames, 48);
    guest_call_stack_lines(tag, frames, n, emit_stdio);
    std::fflush(stderr);
}

void ppu_dump_guest_call_stack_raw(const char *tag) {
    uintptr_t frames[48];
    int n = capture_frames(frames, 48);
    guest_call_stack_lines(tag, frames, n, emit_raw);
}

// ---- Indirect-call ring and breadcrumbs -----------------------------------------------------------

// Each guest thread writes its own ring; threads whose ids share the low four bits may overwrite
// each other's entries, which only blurs the diagnostics.
void ppu_bctrl_ring_record(uint64_t tid, uint32_t target) {
    BctrlRing &r = s_indirect.rings[tid & (BCTRL_RINGS - 1)];
    uint32_t c = r.count.load(std::memory_order_relaxed);
    r.targets[c & (BCTRL_RING_SIZE - 1)] = target;
    r.count.store(c + 1, std::memory_order_release);
}

void ppu_bctrl_ring_dump(PpuContext *ctx, const char *tag) {
    if (ctx == nullptr) return;
    uint32_t r = lo32(ctx->tid) & (BCTRL_RINGS - 1);
    const BctrlRing &ring = s_indirect.rings[r];
    uint32_t count = ring.count.load(std::memory_order_acquire);
    if (count == 0) return;
    uint32_t m = std::min(count, BCTRL_RING_SIZE);
    std::lock_guard<std::mutex> hold(s_indirect.out_lock);
    FILE *out = ring_stream_locked();
    std::fprintf(out, "[BCTRL:%s] tid=%u last %u indirect targets:", tag_or(tag, ""), r, m);
    for (uint32_t i = count - m; i != count; i++) std::fprintf(out, " %08X", ring.targets[i & (BCTRL_RING_SIZE - 1)]);
    std::fputc('\n', out);
    std::fflush(out);
}

void ppu_breadcrumb_record(uint64_t tid, uint32_t target) {
    Breadcrumb &b = s_indirect.crumbs[tid & (BREADCRUMBS - 1)];
    b.last.store(target, std::memory_order_relaxed);
    b.count.fetch_add(1, std::memory_order_relaxed);
}

void ppu_dump_breadcrumbs(const char *tag) {
    Line l;
    line_reset(&l);
    line_fmt(&l, "[BC:%s]:", tag_or(tag, ""));
    for (uint32_t i = 0; i < BREADCRUMBS; i++) {
        uint32_t count = s_indirect.crumbs[i].count.load(std::memory_order_relaxed);
        if (count == 0) continue;
        line_fmt(&l, " t%d=%08X(%u)", static_cast<int>(i), s_indirect.crumbs[i].last.load(std::memory_order_relaxed),
                 count);
    }
    line_str(&l, "\n");
    std::fputs(l.text, stderr);
    std::fflush(stderr);
}
