// Lock-line atomics: GETLLAR, PUTLLC, PUTLLUC and PUTQLLUC on 128-byte guest lines, each context's
// reservation, the atomic status channel and the reservation-lost event, together with the
// reservation table every other writer of guest memory breaks reservations through.
//
// Everything from a PUTLLC's compare to its breaks runs under the reservation spin lock, which guest
// stores into marked lines take too. A store that tested the line before GETLLAR marked it takes no
// lock and may land between the compare and the copy, so a PUTLLC writes only the doublewords it
// changes, each by a compare-and-swap from the value it reserved: such a store is never overwritten,
// and when it hit a doubleword the PUTLLC changes the swap fails, the PUTLLC undoes what it wrote
// and fails.
#include "runtime/spu/spu_mfc.h"

#include "runtime/diag/diag.h"
#include "runtime/env_switch.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_hooks.h"
#include "runtime/spu/spu_runtime.h"
#include "runtime/spu/spu_threads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Built with the instruction set of lifted code (runtime/CMakeLists.txt): whole lines in four 32-byte
// pieces.
#if defined(__AVX2__)
#include <immintrin.h>
#endif

std::atomic<uint64_t> spu_putllc_count{0};
std::atomic<uint64_t> spu_putllc_sync_count{0};
std::atomic<void (*)(SpuContext *ctx)> spu_putllc_test_pause{nullptr};

namespace {

constexpr uint32_t LOCK_LSA_MASK = 0x3FF80;  // local-store lines, as the architecture aligns them
constexpr uint64_t SPIN_REPORT = 4000000;

struct AtomicSwitches {
    uint32_t atomtrace;  // 0 off
    bool polltrace;
    uint32_t atom_ea_max;
    int atom_full;  // 0, 1 (64 bytes), 2 (128 bytes)
    bool putllc_why;
    bool llarwatch_set;
    uint32_t llarwatch_line;
    bool lockguard_set;
    uint32_t lockguard;
};

// Read on every channel access and command: the test of the cached record stays inline.
[[gnu::always_inline]] inline const AtomicSwitches &sw() {
    static const AtomicSwitches s = [] {
        AtomicSwitches c{};
        if (const char *v = std::getenv("SPU_ATOMTRACE")) {
            const long n = std::strtol(v, nullptr, 0);
            c.atomtrace = n < 2 ? 40 : static_cast<uint32_t>(n);
        }
        c.polltrace = std::getenv("SPU_POLLTRACE") != nullptr;
        c.atom_ea_max = static_cast<uint32_t>(env_number("SPU_ATOM_EA_MAX", 48));
        if (const char *v = std::getenv("SPU_ATOM_FULL")) c.atom_full = std::strtol(v, nullptr, 0) >= 2 ? 2 : 1;
        c.putllc_why = std::getenv("SPU_PUTLLC_WHY") != nullptr;
        if (const char *v = std::getenv("SPU_LLARWATCH")) {
            c.llarwatch_set = true;
            c.llarwatch_line = static_cast<uint32_t>(std::strtoul(v, nullptr, 16)) & ~0x7Fu;
        }
        if (const char *v = std::getenv("SPU_LOCKGUARD")) {
            c.lockguard_set = true;
            c.lockguard = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
        }
        return c;
    }();
    return s;
}

// SPU_ATOM_EA, read at the first lock-line command that reaches guest memory.
std::atomic<int64_t> g_sync_line{-1};

std::atomic<uint32_t> g_skip_reports{0};
std::atomic<uint32_t> g_trace_reports{0};
std::atomic<uint32_t> g_atom_ea_reports{0};
std::atomic<uint32_t> g_sync_atomic_reports{0};
std::atomic<uint32_t> g_sync_ok_reports{0};
std::atomic<uint32_t> g_lockguard_reports{0};
std::atomic<uint32_t> g_cri_atom_reports{0};
std::atomic<uint64_t> g_commands{0};
std::atomic<uint64_t> g_why[3];  // no reservation, other line, line changed
std::atomic<uint64_t> g_why_total{0};
std::atomic<uint64_t> g_ok_total{0};
std::atomic<uint32_t> g_llar_lsa[8];
std::atomic<uint64_t> g_llar_lsa_count[8];
std::atomic<uint64_t> g_llar_total{0};
std::atomic<uint32_t> g_spin_reported{0};

struct SpinState {
    uint32_t line;
    uint64_t repeats;
};
__thread SpinState t_spin;

uint32_t sync_line_read() {
    int64_t v = g_sync_line.load(std::memory_order_acquire);
    if (v >= 0) return static_cast<uint32_t>(v);
    uint32_t line = 0;
    if (const char *s = std::getenv("SPU_ATOM_EA")) {
        const unsigned long a = std::strtoul(s, nullptr, 16);
        if (a > 127 && a <= 0xFFFFFFFFul) line = static_cast<uint32_t>(a) & ~0x7Fu;
    }
    g_sync_line.store(line, std::memory_order_release);
    spu_atomic_watch_line = line;
    return line;
}

void print_bytes(const uint8_t *p, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) std::fprintf(stderr, "%s%02X", k % 4 == 0 ? " " : "", p[k]);
}

const char *cmd_name(uint32_t c) {
    switch (c) {
    case 0xD0: return "GETLLAR";
    case 0xB4: return "PUTLLC";
    case 0xB0: return "PUTLLUC";
    default: return "PUTQLLUC";
    }
}

void diagnostics(SpuContext *ctx, uint32_t cmd, uint32_t line, uint32_t lsa) {
    const AtomicSwitches &s = sw();
    if (s.polltrace) {
        const uint64_t n = g_commands.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % 2000000 == 0) std::fprintf(stderr, "[atomcnt] %llu lock-line commands\n", static_cast<unsigned long long>(n));
    }
    if (s.atomtrace != 0 && spu_report_once(&g_trace_reports, s.atomtrace))
        std::fprintf(stderr, "[atom] img=%d pc=0x%05X %s lsa=0x%05X ea=0x%08X\n", ctx->image, ctx->pc & SPU_LS_MASK,
                     cmd_name(cmd), lsa, line);
    if (s.atomtrace != 0 && cmd == 0xD0 && ctx->image == 22 && vm_range_accessible(line, 128) &&
        spu_report_once(&g_cri_atom_reports, 24)) {
        std::fprintf(stderr, "[cri-atom] pc=0x%05X GETLLAR lsa=0x%05X ea=0x%08X line:", ctx->pc & SPU_LS_MASK, lsa, line);
        print_bytes(vm_base + line, 48);
        std::fprintf(stderr, "\n");
    }
    const uint32_t sync = spu_sync_object_line();
    if (sync != 0 && (line == sync || line == sync + 128)) {
        if (line == sync && (s.atom_ea_max == 0 || spu_report_once(&g_atom_ea_reports, s.atom_ea_max)) &&
            vm_range_accessible(line, 128)) {
            std::fprintf(stderr, "[atom-ea] img=%d pc=0x%05X %s line:", ctx->image, ctx->pc & SPU_LS_MASK, cmd_name(cmd));
            print_bytes(vm_base + line, s.atom_full == 2 ? 128 : s.atom_full == 1 ? 64 : 8);
            std::fprintf(stderr, "\n");
        }
        if (spu_report_once(&g_sync_atomic_reports, 64))
            std::fprintf(stderr, "[sync-atomic] img=%d pc=0x%05X %s ea=0x%08X\n", ctx->image, ctx->pc & SPU_LS_MASK,
                         cmd_name(cmd), line);
    }
}

void llarwatch(uint32_t line, uint32_t lsa) {
    const AtomicSwitches &s = sw();
    if (!s.llarwatch_set || line != s.llarwatch_line) return;
    for (int k = 0; k < 8; ++k) {
        uint32_t have = g_llar_lsa[k].load(std::memory_order_relaxed);
        // A free row takes the address; a lost race leaves have holding the winner's.
        if (have == 0) g_llar_lsa[k].compare_exchange_strong(have, lsa + 1);
        if (have == 0 || have == lsa + 1) {
            g_llar_lsa_count[k].fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    const uint64_t n = g_llar_total.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 8 || n % 256 == 0)
        std::fprintf(stderr, "[llar] #%llu line=0x%08X lsa=0x%05X\n", static_cast<unsigned long long>(n), line, lsa);
    if (n % 4096 == 0) {
        std::fprintf(stderr, "[llar-lsa] %llu GETLLARs:", static_cast<unsigned long long>(n));
        for (int k = 0; k < 8; ++k) {
            const uint32_t l = g_llar_lsa[k].load(std::memory_order_relaxed);
            if (l != 0)
                std::fprintf(stderr, " 0x%05X=%llu", l - 1,
                             static_cast<unsigned long long>(g_llar_lsa_count[k].load(std::memory_order_relaxed)));
        }
        std::fprintf(stderr, "\n");
    }
}

void why_failed(int cause) {
    if (!sw().putllc_why) return;
    g_why[cause].fetch_add(1, std::memory_order_relaxed);
    const uint64_t n = g_why_total.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % 500000 == 0)
        std::fprintf(stderr, "[putllc-why] %llu failures: no-resv=%llu other-line=%llu changed=%llu\n",
                     static_cast<unsigned long long>(n), static_cast<unsigned long long>(g_why[0].load()),
                     static_cast<unsigned long long>(g_why[1].load()), static_cast<unsigned long long>(g_why[2].load()));
}

// One pass over the three lines of a PUTLLC: whether the guest line still equals the reservation,
// and (bit k) whether the 4-byte word k of the local-store line differs from it.
inline bool compare_line(const uint8_t *guest, const uint8_t *reserved, const uint8_t *ls, uint32_t *changed) {
#if defined(__AVX2__)
    __m256i diff = _mm256_setzero_si256();
    uint32_t same = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(reserved + 32 * k));
        const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(guest + 32 * k));
        const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(ls + 32 * k));
        diff = _mm256_or_si256(diff, _mm256_xor_si256(g, r));
        same |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(l, r)))) << (8 * k);
    }
    *changed = ~same;
    return _mm256_testz_si256(diff, diff) != 0;
#else
    uint32_t mask = 0, diff = 0;
    for (uint32_t k = 0; k < 32; ++k) {
        uint32_t g, r, l;
        std::memcpy(&g, guest + 4 * k, 4);
        std::memcpy(&r, reserved + 4 * k, 4);
        std::memcpy(&l, ls + 4 * k, 4);
        diff |= g ^ r;
        mask |= static_cast<uint32_t>(l != r) << k;
    }
    *changed = mask;
    return diff == 0;
#endif
}

// The doublewords of the local-store line that differ from the reservation, each swapped in from its
// reserved value. On a failed swap the ones already written go back; false then.
// changed: bit k set when the 4-byte word k differs.
bool store_changed_dwords(uint32_t line, const uint8_t *src, const uint8_t *reserved, uint32_t changed) {
    uint64_t *guest = reinterpret_cast<uint64_t *>(vm_base + line);
    uint32_t written = 0;  // bit k: doubleword k was swapped
    for (uint32_t left = changed; left != 0;) {
        const uint32_t k = static_cast<uint32_t>(__builtin_ctz(left)) / 2;
        left &= ~(3u << (2 * k));
        uint64_t want, put;
        std::memcpy(&want, reserved + 8 * k, 8);
        std::memcpy(&put, src + 8 * k, 8);
        if (__atomic_compare_exchange_n(guest + k, &want, put, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            written |= 1u << k;
            continue;
        }
        for (; written != 0; written &= written - 1) {
            const uint32_t j = static_cast<uint32_t>(__builtin_ctz(written));
            uint64_t was, back;
            std::memcpy(&was, src + 8 * j, 8);
            std::memcpy(&back, reserved + 8 * j, 8);
            __atomic_compare_exchange_n(guest + j, &was, back, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        }
        return false;
    }
    return true;
}

// Out of line: its call keeps GETLLAR's own frame small.
[[gnu::noinline, gnu::cold]] void spin_report(SpuContext *ctx, uint32_t line, const uint8_t *ls_line) {
    if (g_spin_reported.exchange(1) != 0) return;
    std::fprintf(stderr, "[spu-spin] img=%d pc=0x%05X lr=0x%05X GETLLAR line 0x%08X repeated %llu times:", ctx->image,
                 ctx->pc & SPU_LS_MASK, ctx->regs[0]._u32[0] & SPU_LS_MASK, line,
                 static_cast<unsigned long long>(SPIN_REPORT));
    print_bytes(ls_line, 16);
    std::fprintf(stderr, "\n");
}

[[gnu::noinline]] void getllar(SpuContext *ctx, uint32_t line, uint8_t *ls_line) {
    spu_lockstep_hop(ctx);
    spu_resv_lock();
    spu_resv_hold(ctx, line);
    // Each piece read once and stored to both copies; a store landing during the copy leaves a line
    // the guest never held, which the PUTLLC's compare refuses.
    const uint8_t *from = vm_base + line;
#if defined(__AVX2__)
    for (uint32_t k = 0; k < 128; k += 32) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(ctx->resv_line + k), q);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(ls_line + k), q);
    }
#else
    for (uint32_t k = 0; k < 128; k += 16) {
        SpuReg q;
        std::memcpy(&q, from + k, 16);
        std::memcpy(ctx->resv_line + k, &q, 16);
        std::memcpy(ls_line + k, &q, 16);
    }
#endif
    ctx->resv_ea = line;
    std::atomic_ref<uint32_t>(ctx->resv_active).store(1, std::memory_order_relaxed);
    ctx->atomic_status = 4;
    ctx->getllar_count += 1;
    SpinState &t = t_spin;
    if (line == t.line) {
        if (++t.repeats == SPIN_REPORT) [[unlikely]]
            spin_report(ctx, line, ls_line);
    } else {
        t.line = line;
        t.repeats = 0;
    }
    spu_resv_unlock();
}

// Quiet: no lock-line diagnostic is on and there is no sync-object line (the counters stay). Out of
// line, so that the command dispatch and GETLLAR do not carry its frame.
template <bool Quiet>
[[gnu::noinline]] void putllc(SpuContext *ctx, uint32_t line, const uint8_t *ls_line) {
    const uint32_t sync = Quiet ? 0 : spu_sync_object_line();
    spu_resv_lock();
    // Counted under the lock every PUTLLC takes: exact without a locked add of their own.
    spu_putllc_count.store(spu_putllc_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (sync != 0 && line == sync)
        spu_putllc_sync_count.store(spu_putllc_sync_count.load(std::memory_order_relaxed) + 1,
                                    std::memory_order_relaxed);
    int cause = -1;
    uint32_t changed = 0;
    if (ctx->resv_active == 0)
        cause = 0;
    else if (ctx->resv_ea != line)
        cause = 1;
    else if (!compare_line(vm_base + line, ctx->resv_line, ls_line, &changed))
        cause = 2;
    // The mask is made here, in the compare's pass: otherwise the compiler keeps the three lines in
    // registers across the test hook's call and spills them to the stack on every PUTLLC.
    asm volatile("" : "+r"(changed));
    bool stored = false;
    if (cause < 0) {
        if (!Quiet && sw().lockguard_set) spu_lockguard_check(ctx, line, ls_line, 128, "PUTLLC");
        if (auto pause = spu_putllc_test_pause.load(std::memory_order_acquire)) [[unlikely]]
            pause(ctx);
        stored = store_changed_dwords(line, ls_line, ctx->resv_line, changed);
        if (!stored) cause = 2;
    }
    if (stored) {
        vm_note_host_write(line, 128);
        std::atomic_ref<uint32_t>(ctx->resv_active).store(0, std::memory_order_relaxed);
        spu_resv_break(line);
        ctx->atomic_status = 0;
    } else {
        ctx->atomic_status = 1;
        if (!Quiet) why_failed(cause);
    }
    std::atomic_ref<uint32_t>(ctx->resv_active).store(0, std::memory_order_relaxed);
    spu_resv_unlock();
    if (!Quiet && sync != 0 && line == sync) {
        if (sw().atom_ea_max == 0 || spu_report_once(&g_atom_ea_reports, sw().atom_ea_max))
            std::fprintf(stderr, "[atom-ea] PUTLLC %s img=%d pc=0x%05X\n", stored ? "OK" : "FAIL", ctx->image,
                         ctx->pc & SPU_LS_MASK);
        if (stored && spu_report_once(&g_sync_ok_reports, 96))
            std::fprintf(stderr, "[sync-atomic] PUTLLC-OK img=%d pc=0x%05X ea=0x%08X\n", ctx->image,
                         ctx->pc & SPU_LS_MASK, line);
    }
    if (!stored) return;
    if (!Quiet && sw().putllc_why) {
        const uint64_t n = g_ok_total.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % 100000 == 0) std::fprintf(stderr, "[putllc-ok] %llu stored\n", static_cast<unsigned long long>(n));
    }
    if (vm_write_watch_flag != 0) vm_spu_write_watch(line, 128, ctx->image, ctx->pc & SPU_LS_MASK);
    spurs_taskset_line_written(line);
    spu_line_write_hook(line);
}

void putlluc(SpuContext *ctx, uint32_t line, const uint8_t *ls_line) {
    spu_resv_lock();
    if (sw().lockguard_set) spu_lockguard_check(ctx, line, ls_line, 128, "PUTLLUC");
    std::memcpy(vm_base + line, ls_line, 128);
    vm_note_host_write(line, 128);
    spu_resv_break(line);
    std::atomic_ref<uint32_t>(ctx->resv_active).store(0, std::memory_order_relaxed);
    ctx->atomic_status = 2;
    spu_resv_unlock();
    vm_spu_write_watch(line, 128, ctx->image, ctx->pc & SPU_LS_MASK);
    spurs_taskset_line_written(line);
    spu_line_write_hook(line);
}

}  // namespace

uint32_t spu_sync_object_line() {
    const int64_t v = g_sync_line.load(std::memory_order_relaxed);
    return v > 0 ? static_cast<uint32_t>(v) : 0;
}

namespace {

// 1 once the switches are read and no lock-line diagnostic is on, nor a sync-object line: GETLLAR
// and PUTLLC then go straight to their work. 0 unread, 2 something reports.
std::atomic<uint8_t> g_quiet{0};

__attribute__((noinline)) void atomic_cmd_full(SpuContext *ctx, uint32_t command) {
    const uint32_t line = ctx->mfc.eal & ~0x7Fu;
    const uint32_t lsa = ctx->mfc.lsa & LOCK_LSA_MASK;
    uint8_t *ls_line = ctx->ls + lsa;
    diagnostics(ctx, command, line, lsa);
    const bool store = command != 0xD0;
    // Stores to the null page are refused as PUTs there are.
    if (vm_base == nullptr || !vm_range_accessible(line, 128) || (store && line < 0x10000)) {
        if (spu_report_once(&g_skip_reports, 16))
            std::fprintf(stderr, "[spu-atomic] cmd=0x%X ea=0x%08X pc=0x%05X img=%d uncommitted -- skipped\n", command,
                         line, ctx->pc & SPU_LS_MASK, ctx->image);
        if (store) {
            ctx->atomic_status = 1;
        } else {
            std::memset(ls_line, 0, 128);
            ctx->resv_ea = line;
            std::atomic_ref<uint32_t>(ctx->resv_active).store(0, std::memory_order_relaxed);
            ctx->atomic_status = 4;
        }
        return;
    }
    const uint32_t sync = sync_line_read();
    if (g_quiet.load(std::memory_order_relaxed) == 0) {
        const AtomicSwitches &s = sw();
        const bool quiet = sync == 0 && s.atomtrace == 0 && !s.polltrace && !s.putllc_why && !s.llarwatch_set &&
                           !s.lockguard_set;
        g_quiet.store(quiet ? 1 : 2, std::memory_order_relaxed);
    }
    switch (command) {
    case 0xD0:
        llarwatch(line, lsa);
        getllar(ctx, line, ls_line);
        break;
    case 0xB4: putllc<false>(ctx, line, ls_line); break;
    default: putlluc(ctx, line, ls_line); break;
    }
}

// vm_range_ok (line, 128): a line never crosses a page, so the test of its one page stays inline.
[[gnu::always_inline]] inline bool line_ok(uint32_t line) {
    return vm_base != nullptr && (vm_size_limit == 0 || static_cast<uint64_t>(line) + 128 <= vm_size_limit) &&
           (!vm_any_no_access.load(std::memory_order_acquire) || !vm_block_has_no_access(line >> VM_BLOCK_SHIFT));
}

}  // namespace

// GETLLAR and PUTLLC on committed memory above the null page, with nothing reporting, skip the
// diagnostics and the skip rules; the rest takes the full road.
void spu_atomic_cmd(SpuContext *ctx, uint32_t command) {
    const uint32_t line = ctx->mfc.eal & ~0x7Fu;
    if (__builtin_expect(g_quiet.load(std::memory_order_relaxed) == 1, 1) && line >= 0x10000 && line_ok(line)) {
        uint8_t *ls_line = ctx->ls + (ctx->mfc.lsa & LOCK_LSA_MASK);
        if (command == 0xD0) return getllar(ctx, line, ls_line);
        if (command == 0xB4) return putllc<true>(ctx, line, ls_line);
    }
    atomic_cmd_full(ctx, command);
}

void spu_lockguard_check(SpuContext *ctx, uint32_t ea, const uint8_t *src, uint32_t size, const char *op) {
    const AtomicSwitches &s = sw();
    if (!s.lockguard_set) return;
    const uint32_t w = s.lockguard;
    if (w < ea || static_cast<uint64_t>(w) + 4 > static_cast<uint64_t>(ea) + size || !vm_range_accessible(w, 4)) return;
    const uint8_t *n = src + (w - ea);
    const uint32_t old_hi = vm_peek16(w), old_lo = vm_peek16(w + 2);
    const uint32_t new_hi = static_cast<uint32_t>(n[0] << 8 | n[1]), new_lo = static_cast<uint32_t>(n[2] << 8 | n[3]);
    auto odd = [](uint32_t from, uint32_t to) {
        const uint32_t d = (to - from) & 0xFFFF;
        return d != 0 && d != 1;
    };
    if ((odd(old_hi, new_hi) || odd(old_lo, new_lo)) && spu_report_once(&g_lockguard_reports, 32))
        std::fprintf(stderr, "[lockguard] %s img=%d pc=0x%05X ea=0x%08X size=%u old=%04X:%04X new=%04X:%04X\n", op,
                     ctx != nullptr ? ctx->image : -1, ctx != nullptr ? ctx->pc & SPU_LS_MASK : 0, ea, size, old_hi,
                     old_lo, new_hi, new_lo);
}
