// Lock-line reservations of SPUs, reservation words of PPU contexts, and the guest store sequence.
//
// One spin lock serialises every store into a line that an SPU ever reserved, every change of the
// holder list and every change of SPU reservation state. The line bitmap and the any-reservation
// flag only go from 0 to 1 and are read without the lock: a clear bit proves that no SPU holds the
// line. The PPU list is filled by thread starts and scanned without a lock.

#include "runtime/memory/resv.h"

#include "runtime/diag/diag.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_hooks.h"
#include "platform/platform_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t RESV_LINE_BYTES = 1u << 22;  // one bit per 128-byte line of 4 GiB
constexpr uint32_t SPIN_YIELD_EVERY = 4096;
constexpr uint32_t LEAK_REPORT_CAP = 16;
constexpr uint64_t LOST_LOG_EVERY = 200000;

struct SpuReservationTable {
    std::atomic<uint8_t> any{0};
    std::atomic<uint8_t> lines[RESV_LINE_BYTES]{};
    // Holders in insertion order (the scans walk them newest first). Plain heap array, guarded by
    // the lock and never freed, so no static destructor races threads still running at exit.
    SpuContext **holders = nullptr;
    uint32_t holder_count = 0;
    uint32_t holder_capacity = 0;
    std::atomic<uint32_t> lost{0};
    uint32_t leak_reports = 0;
    uint64_t putllc_events = 0;
    std::atomic<int> putllc_why{-1};  // -1 unread, 0 off, 1 on
};

SpuReservationTable g_resv;

constexpr uint32_t PPU_RESV_SLOTS = 128;

struct PpuReservationList {
    std::atomic<PpuContext *> slots[PPU_RESV_SLOTS]{};
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> store_switch{-1};  // PPU_RESV_STORE: -1 unread, then 1 present, 0 absent
};

PpuReservationList g_ppu_resv;

bool putllc_why_on() {
    int s = g_resv.putllc_why.load(std::memory_order_relaxed);
    if (s < 0) {
        s = std::getenv("SPU_PUTLLC_WHY") != nullptr ? 1 : 0;
        g_resv.putllc_why.store(s, std::memory_order_relaxed);
    }
    return s != 0;
}

// The four steps of a holder losing its line. The SPU thread may read its event bits while waiting
// on its channel condition without the spin lock, hence the atomic accesses.
[[gnu::noinline]] void resv_lose(SpuContext *ctx, uint32_t a, bool log) {
    spu_event_status_or(ctx, SPU_EVENT_LOST_RESERVATION);
    std::atomic_ref<uint32_t>(ctx->resv_active).store(0);
    g_resv.lost.fetch_add(1, std::memory_order_relaxed);
    if (log && putllc_why_on()) {
        uint64_t before = g_resv.putllc_events++;
        if (before % LOST_LOG_EVERY == 0)
            std::fprintf(stderr, "[resv-lost] %llu: line 0x%08X taken from img=%d ctx=%p\n",
                         static_cast<unsigned long long>(before + 1), a & ~0x7Fu, ctx->image,
                         static_cast<void *>(ctx));
    }
    spu_wake(ctx);
}

void holder_remove_at(uint32_t i) {
    for (uint32_t j = i + 1; j < g_resv.holder_count; ++j) g_resv.holders[j - 1] = g_resv.holders[j];
    --g_resv.holder_count;
}

uint32_t ppu_resv_scan_count() {
    int32_t n = g_ppu_resv.count.load(std::memory_order_relaxed);
    if (n <= 0) return 0;
    return n < static_cast<int32_t>(PPU_RESV_SLOTS) ? static_cast<uint32_t>(n) : PPU_RESV_SLOTS;
}

}  // namespace

// ---- SPU reservations ---------------------------------------------------------------------------

// On a line of its own: holders and bits are read by every break, the lock word written by every
// lock-line command.
alignas(64) std::atomic<uint32_t> spu_resv_lock_word{0};

// The first exchange failed (spu_resv_lock): pause, read, exchange again; yield now and then.
void spu_resv_lock_wait() {
    uint32_t tries = 0;
    for (;;) {
        platform_cpu_relax();
        if (++tries == SPIN_YIELD_EVERY) {
            platform_thread_yield();
            tries = 0;
        }
        if (spu_resv_lock_word.load(std::memory_order_relaxed) == 0 &&
            spu_resv_lock_word.exchange(1, std::memory_order_acquire) == 0)
            return;
    }
}

bool spu_resv_is_reserved(uint32_t a) {
    if (g_resv.any.load(std::memory_order_acquire) == 0) return false;
    return (g_resv.lines[a >> 10].load(std::memory_order_relaxed) >> ((a >> 7) & 7)) & 1;
}

namespace {

__attribute__((noinline)) void resv_hold_full(SpuContext *ctx, uint32_t a) {
    // Bits and the flag never go back to 0, and a line's bit is set only after its page was marked
    // and before the flag: a set bit says all three are in place, and loops on one line keep the
    // shared words read-only.
    const uint8_t bit = static_cast<uint8_t>(1u << ((a >> 7) & 7));
    if ((g_resv.lines[a >> 10].load(std::memory_order_relaxed) & bit) == 0) {
        // The page first: from here on the store helpers send stores into this page to the full
        // path, which tests the line's bit.
        vm_page_mark_special(a >> 12, VM_PAGE_SPU_LINE);
        g_resv.lines[a >> 10].fetch_or(bit, std::memory_order_relaxed);
        if (g_resv.any.load(std::memory_order_relaxed) == 0) g_resv.any.store(1, std::memory_order_release);
    }
    if (ctx == nullptr) return;
    // Newest first: a context that loops on lock lines registered lately or is alone.
    for (uint32_t i = g_resv.holder_count; i-- > 0;)
        if (g_resv.holders[i] == ctx) return;
    if (g_resv.holder_count == g_resv.holder_capacity) {
        uint32_t cap = g_resv.holder_capacity ? g_resv.holder_capacity * 2 : 16;
        void *grown = std::realloc(g_resv.holders, sizeof(SpuContext *) * cap);
        if (grown == nullptr) {
            std::fprintf(stderr, "[spu-coh] cannot register reservation holder %p\n",
                         static_cast<void *>(ctx));
            std::fflush(stderr);
            std::abort();
        }
        g_resv.holders = static_cast<SpuContext **>(grown);
        g_resv.holder_capacity = cap;
    }
    g_resv.holders[g_resv.holder_count++] = ctx;
}

}  // namespace

// A context looping on a line it already holds finds both in place: one bit test and a look at
// the holders, without the frame of the full road.
void spu_resv_hold(SpuContext *ctx, uint32_t a) {
    const uint8_t bit = static_cast<uint8_t>(1u << ((a >> 7) & 7));
    if (ctx != nullptr && (g_resv.lines[a >> 10].load(std::memory_order_relaxed) & bit) != 0) {
        for (uint32_t i = g_resv.holder_count; i-- > 0;)
            if (g_resv.holders[i] == ctx) return;
    }
    resv_hold_full(ctx, a);
}

void spu_resv_break(uint32_t a) {
    // No PPU context registered: nothing to scan, and no need to know the caller's own.
    if (g_ppu_resv.count.load(std::memory_order_relaxed) > 0) ppu_resv_break_line_others(a);
    uint32_t line = a & ~0x7Fu;
    for (uint32_t i = g_resv.holder_count; i-- > 0;) {
        SpuContext *h = g_resv.holders[i];
        if (h == nullptr || h->resv_active == 0 || (h->resv_ea & ~0x7Fu) != line) continue;
        resv_lose(h, a, true);
    }
}

void spu_resv_break_others(uint32_t a, SpuContext *self) {
    ppu_resv_break_line_others(a);
    for (uint32_t i = g_resv.holder_count; i-- > 0;) {
        SpuContext *h = g_resv.holders[i];
        if (h == nullptr || h == self || h->resv_active == 0 || (h->resv_ea ^ a) > 127)
            continue;
        resv_lose(h, a, false);
    }
}

void spu_resv_release_holder(SpuContext *ctx) {
    if (ctx == nullptr) return;
    spu_resv_lock();
    for (uint32_t i = g_resv.holder_count; i-- > 0;) {
        if (g_resv.holders[i] == ctx) {
            holder_remove_at(i);
            break;
        }
    }
    spu_resv_unlock();
}

void spu_resv_drop_range(uintptr_t low, uintptr_t high) {
    spu_resv_lock();
    for (uint32_t i = g_resv.holder_count; i-- > 0;) {
        SpuContext *h = g_resv.holders[i];
        uintptr_t p = reinterpret_cast<uintptr_t>(h);
        if (p < low || p >= high) continue;
        if (g_resv.leak_reports < LEAK_REPORT_CAP) {
            ++g_resv.leak_reports;
            std::fprintf(stderr, "[spu-coh] leaked ctx %p (img=%d) dropped at thread exit\n",
                         static_cast<void *>(h), h->image);
        }
        holder_remove_at(i);
    }
    spu_resv_unlock();
}

uint32_t spu_resv_lost_count() {
    return g_resv.lost.load(std::memory_order_relaxed);
}

// ---- PPU reservation words ------------------------------------------------------------------------

void ppu_resv_register(PpuContext *ctx) {
    if (g_ppu_resv.store_switch.load(std::memory_order_relaxed) == -1)
        g_ppu_resv.store_switch.store(std::getenv("PPU_RESV_STORE") != nullptr ? 1 : 0,
                                      std::memory_order_relaxed);
    // Thread records are reused, and each new thread of a record registers the same context again:
    // it keeps its entry, or 64 records would fill the list after a few generations of threads.
    // A record's context is registered only by its own host thread, so the check cannot race with
    // another registration of the same context.
    uint32_t seen = ppu_resv_scan_count();
    for (uint32_t i = 0; i < seen; ++i) {
        if (g_ppu_resv.slots[i].load(std::memory_order_acquire) == ctx) return;
    }
    int32_t n = g_ppu_resv.count.fetch_add(1, std::memory_order_acq_rel);
    if (n >= 0 && n < static_cast<int32_t>(PPU_RESV_SLOTS))
        g_ppu_resv.slots[n].store(ctx, std::memory_order_release);
}

void ppu_resv_break_word(uint32_t a) {
    uint32_t n = ppu_resv_scan_count();
    for (uint32_t i = 0; i < n; ++i) {
        PpuContext *ctx = g_ppu_resv.slots[i].load(std::memory_order_acquire);
        if (ctx == nullptr) continue;
        std::atomic_ref<uint64_t> word(ctx->reservation);
        uint64_t r = word.load(std::memory_order_relaxed);
        if (r < PPU_NO_RESERVATION && ((static_cast<uint32_t>(r) ^ a) & ~3u) == 0)
            word.store(PPU_NO_RESERVATION, std::memory_order_relaxed);
    }
}

PpuContext *ppu_resv_break_line_others(uint32_t a) {
    PpuContext *self = g_host_thread.current_context;
    uint32_t n = ppu_resv_scan_count();
    for (uint32_t i = 0; i < n; ++i) {
        PpuContext *ctx = g_ppu_resv.slots[i].load(std::memory_order_acquire);
        if (ctx == nullptr || ctx == self) continue;
        std::atomic_ref<uint64_t> word(ctx->reservation);
        uint64_t r = word.load(std::memory_order_relaxed);
        if (r < PPU_NO_RESERVATION && (static_cast<uint32_t>(r) ^ a) < 128)
            word.store(PPU_NO_RESERVATION, std::memory_order_relaxed);
    }
    return self;
}

// ---- Guest store sequence ---------------------------------------------------------------------------

namespace {

template <typename T, bool Release>
inline void guest_store_raw(uint32_t a, T v) {
    static_assert(!Release || sizeof(T) == 4, "release stores are of 32-bit words");
    if constexpr (Release) {
        vm_store32_release(a, v);
    } else {
        if constexpr (sizeof(T) == 1) vm_poke8(a, v);
        if constexpr (sizeof(T) == 2) vm_poke16(a, v);
        if constexpr (sizeof(T) == 4) vm_poke32(a, v);
        if constexpr (sizeof(T) == 8) vm_poke64(a, v);
    }
}

template <typename T, bool Release = false>
inline void guest_store(uint32_t a, T v) {
    if (vm_hle_write_watch_window(a)) vm_hle_write_watch(a, v, sizeof(T));
    if (spu_resv_is_reserved(a)) {
        spu_resv_lock();
        guest_store_raw<T, Release>(a, v);
        spu_resv_break(a);
        spu_resv_unlock();
    } else {
        guest_store_raw<T, Release>(a, v);
    }
    if constexpr (sizeof(T) >= 4) {
        if (g_ppu_resv.store_switch.load(std::memory_order_relaxed) == 1) ppu_resv_break_word(a);
    }
}

}  // namespace

void guest_store8(uint32_t a, uint8_t v) { guest_store<uint8_t>(a, v); }
void guest_store16(uint32_t a, uint16_t v) { guest_store<uint16_t>(a, v); }
void guest_store32(uint32_t a, uint32_t v) { guest_store<uint32_t>(a, v); }
void guest_store64(uint32_t a, uint64_t v) { guest_store<uint64_t>(a, v); }
void guest_store32_release(uint32_t a, uint32_t v) { guest_store<uint32_t, true>(a, v); }
