// Guest memory: the reservation, the page write generations and the store helpers. The load slow
// paths and every report of guest memory live in vm_slow.cpp.

#include "runtime/memory/vm.h"

#include "platform/platform_vm.h"
#include "runtime/diag/diag.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm_internal.h"
#include "runtime/spu/spu_hooks.h"

#include <mutex>

uint8_t *vm_base = nullptr;
VmHooks vm_hooks;
// Fast reads are on until the watches decide at start-up. No size limit.
VmSwitch vm_fast_read{1};
VmSwitch vm_size_limit{0};

namespace {

// What the page table was last built for: 0 never built, 1 the fast pages on, 2 every page off.
int g_load_pages_state = 0;
std::mutex g_load_pages_lock;

void vm_load_pages_build() {
    int want = vm_fast_read.value != 0 && vm_size_limit.value == 0 ? 1 : 2;
    if (vm_base == nullptr || want == g_load_pages_state) return;
    // Runs once or twice per process, over a million pages: by ranges of one value.
    const uint8_t on = want == 1 ? 1 : 0;
    auto fill = [](uint32_t first, uint32_t end, uint8_t v) {
        for (uint32_t p = first; p < end; p++) vm_page_load_fast(p).store(v, std::memory_order_relaxed);
    };
    fill(0, 0x10u, 0);
    fill(0x10u, GCM_CONTROL_REF >> 12, on);
    fill(GCM_CONTROL_REF >> 12, (GCM_CONTROL_REF >> 12) + 1, 0);
    fill((GCM_CONTROL_REF >> 12) + 1, 0xE0000u, on);
    fill(0xE0000u, static_cast<uint32_t>(VM_LOAD_TABLE_SIZE), 0);
    g_load_pages_state = want;
}

}  // namespace

VmSwitch &VmSwitch::operator=(uint32_t v) {
    // One lock for all switches: the gate bit always matches the values last assigned.
    std::lock_guard<std::mutex> guard(g_load_pages_lock);
    std::atomic_ref<uint32_t>(value).store(v, std::memory_order_release);
    vm_store_gate_set(VM_GATE_STORE_LIMIT, (vm_size_limit.value | spu_atomic_watch_line.value) != 0);
    vm_load_pages_build();
    return *this;
}

std::atomic<uint64_t> vm_page_gen[VM_PAGE_COUNT];
std::atomic<uint64_t> vm_page_store_key[VM_PAGE_COUNT];
std::atomic<uint8_t> vm_page_store_special[VM_PAGE_COUNT];
const VmWriteGen vm_write_gen{};
std::atomic<uint8_t> vm_block_no_access[(1u << (32 - VM_BLOCK_SHIFT)) / 8];

std::atomic<bool> vm_any_no_access{false};

void vm_block_mark_no_access(uint32_t a) {
    const uint32_t b = a >> VM_BLOCK_SHIFT;
    vm_block_no_access[b >> 3].fetch_or(static_cast<uint8_t>(1u << (b & 7)), std::memory_order_acq_rel);
    vm_any_no_access.store(true, std::memory_order_release);
}

bool vm_blocks_have_no_access(uint32_t first, uint32_t last) {
    uint32_t b = first;
    while (b <= last) {
        // Whole bytes of the map at once where the range covers them.
        if ((b & 7) == 0 && last - b >= 7) {
            if (vm_block_no_access[b >> 3].load(std::memory_order_acquire) != 0) return true;
            b += 8;
            continue;
        }
        if (vm_block_has_no_access(b)) return true;
        ++b;
    }
    return false;
}

// The counter is written by every new generation, the threshold only by snapshots and hook
// switches and read by every store: each on a line of its own, so new generations do not evict the
// line stores read.
alignas(64) std::atomic<uint64_t> vm_store_threshold{0};
namespace {
struct alignas(64) GenCounter {
    std::atomic<uint64_t> value{0};
};
GenCounter g_gen_counter;
}  // namespace

// seq_cst on both sides: a new generation that read no mark has its key stored before the mark is
// made, so the mark's own store of 0 comes later; one that did read it puts the 0 back itself.
void vm_page_mark_special(uint32_t p, uint8_t why) {
    // Already marked: its key is 0 and every page bump keeps it there. Lock-line loops mark the same
    // page over and over.
    if ((vm_page_store_special[p].load(std::memory_order_seq_cst) & why) == why &&
        vm_page_store_key[p].load(std::memory_order_seq_cst) == 0)
        return;
    vm_page_store_special[p].fetch_or(why, std::memory_order_seq_cst);
    vm_page_store_key[p].store(0, std::memory_order_seq_cst);
}

// Pages whose stores always take the full path. Set before anything can store.
static void vm_mark_special_pages() {
    vm_page_mark_special(0, VM_PAGE_NULL);
    vm_page_mark_special(GCM_CONTROL_PUT >> 12, VM_PAGE_DOORBELL);
    for (uint64_t a = 0xE0000000u; a < 0xF0000000u; a += 0x1000u) {
        uint32_t page = static_cast<uint32_t>(a);
        if (spu_raw_register_area(page) || spu_raw_register_area(page | 0xFFFu))
            vm_page_mark_special(page >> 12, VM_PAGE_RAW_SPU);
    }
}

bool vm_reserve() {
    static std::mutex reserve_lock;
    std::lock_guard<std::mutex> guard(reserve_lock);
    if (vm_base != nullptr) return true;
    uint8_t *p = platform_vm_reserve(VM_LOAD_TABLE_SIZE + VM_RESERVATION_SIZE);
    if (p == nullptr) return false;
    vm_mark_special_pages();
    {
        std::lock_guard<std::mutex> pages(g_load_pages_lock);
        vm_base = p + VM_LOAD_TABLE_SIZE;
        vm_load_pages_build();
    }
    vm_size_limit = 0;
    return true;
}

// ---- Page write generations (the contract is in vm.h) ---------------------------------------------

// Publishing raises the threshold's generation part (never lowers it, so a slow snapshot cannot
// undo a newer reader's) and keeps the hook bits. seq_cst: a store ordered after this snapshot
// reads the threshold after it, and so compares its page with at least this snapshot.
uint64_t vm_gen_snapshot() {
    uint64_t s = g_gen_counter.value.load(std::memory_order_seq_cst);
    uint64_t cur = vm_store_threshold.load(std::memory_order_relaxed);
    while ((cur & VM_GEN_MASK) < s &&
           !vm_store_threshold.compare_exchange_weak(cur, (cur & ~VM_GEN_MASK) | s, std::memory_order_seq_cst,
                                                     std::memory_order_relaxed)) {
    }
    return s;
}

// A new generation for page p. The counter is acq_rel so that a number taken later in the counter's
// order belongs to a bump that happens after every bump with an earlier number, and a number taken
// after a snapshot is above it. The page word only moves forward, so a racing store that took an
// older number cannot pull it back below a value a reader has already seen; release: a reader that
// acquires the new value also sees the data, which every caller stored before. The key follows the
// word (it never passes it), except that a marked page keeps key 0: the mark is tested before the
// key is raised, so another thread's store into a marked page never sees a raised key and skips the
// full path; the test after covers a page marked while this bump ran.
static void vm_page_bump(uint32_t p) {
    uint64_t g = g_gen_counter.value.fetch_add(1, std::memory_order_acq_rel) + 1;
    std::atomic<uint64_t> &word = vm_page_gen[p];
    uint64_t cur = word.load(std::memory_order_relaxed);
    while (cur < g &&
           !word.compare_exchange_weak(cur, g, std::memory_order_release, std::memory_order_relaxed)) {
    }
    if (vm_page_store_special[p].load(std::memory_order_seq_cst) != 0) return;
    std::atomic<uint64_t> &key = vm_page_store_key[p];
    uint64_t k = key.load(std::memory_order_relaxed);
    while (k < g && !key.compare_exchange_weak(k, g, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
    if (vm_page_store_special[p].load(std::memory_order_seq_cst) != 0) key.store(0, std::memory_order_seq_cst);
}

// What every store does for each page it touched, after its bytes are in memory: nothing while the
// page is already newer than every snapshot, else a new generation.
static inline void vm_page_touch(uint32_t p) {
    if (vm_page_gen[p].load(std::memory_order_relaxed) <=
        (vm_store_threshold.load(std::memory_order_seq_cst) & VM_GEN_MASK))
        vm_page_bump(p);
}

// Pages from a >> 12 to (a + size - 1) >> 12 in ascending order; none when the end wraps below the
// start (a range that crosses 0xFFFFFFFF).
static inline void vm_page_touch_range(uint32_t a, uint32_t size) {
    uint32_t first = a >> 12;
    uint32_t last = static_cast<uint32_t>(a + size - 1) >> 12;
    for (uint32_t p = first; p <= last && first <= last; ++p) vm_page_touch(p);
}

// ---- The full store path ---------------------------------------------------------------------------
template <typename T>
static inline void vm_store_raw(uint32_t a, T v) {
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    std::memcpy(vm_base + a, &v, sizeof(T));
}

// The limit test and the null-page guard of the store helpers; false when the store is dropped
// (a dropped store updates no generation and breaks no reservation).
template <typename T>
static inline bool vm_store_common(uint32_t a, uint32_t guard_value, uintptr_t caller) {
    constexpr uint32_t s = sizeof(T);
    if (vm_size_limit != 0 && static_cast<uint64_t>(a) + s > vm_size_limit) {
        vm_oob_report(a, s);
        return false;
    }
    if (a < 0x1000u) {
        if (vm_null_write(a, guard_value, s, caller)) return false;
    } else if (vm_null_sweep_active()) {
        if (vm_null_sweep_check(a)) return false;
    }
    return true;
}

// A 32-bit store to PUT is a release store: the game orders the command words before it with a sync,
// a fence the host store alone does not carry, and the walker takes PUT with an acquire load.
template <typename T>
static inline void vm_store_word(uint32_t a, T v) {
    if constexpr (sizeof(T) == 4) {
        if (a == GCM_CONTROL_PUT) return vm_store32_release(a, v);
    }
    vm_store_raw<T>(a, v);
}

// The store itself (under the reservation lock, with a break, when an SPU ever reserved the line),
// then the page generations.
template <typename T>
static inline void vm_store_commit(uint32_t a, T v) {
    if (spu_resv_is_reserved(a)) {
        spu_resv_lock();
        vm_store_word<T>(a, v);
        spu_resv_break(a);
        spu_resv_unlock();
    } else {
        vm_store_word<T>(a, v);
    }
    // After the data: a reader that sees the new generation sees the stored bytes.
    vm_page_touch_range(a, sizeof(T));
}

// Out of line and never inlined: the reports name the code that made the store by the return
// address, which is the caller of the inline helper.
__attribute__((noinline)) void vm_write8_full(uint32_t a, uint8_t b) {
    uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    vm_write_watch(a, b, 1, caller);
    if (!vm_store_common<uint8_t>(a, b, caller)) return;
    vm_trunc_track8(a, b);
    vm_store_commit<uint8_t>(a, b);
}

__attribute__((noinline)) void vm_write16_full(uint32_t a, uint16_t h) {
    uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    vm_write_watch(a, h, 2, caller);
    if (!vm_store_common<uint16_t>(a, h, caller)) return;
    vm_store_commit<uint16_t>(a, h);
}

__attribute__((noinline)) void vm_write32_full(uint32_t a, uint32_t w) {
    uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    vm_write_watch(a, w, 4, caller);
    if (!vm_store_common<uint32_t>(a, w, caller)) return;
    if (w > 0xFFFFFFu && vm_trunc_watch_on()) vm_trunc_clear32(a);
    vm_store_commit<uint32_t>(a, w);
    if (a == GCM_CONTROL_PUT) {
        if (auto doorbell = vm_hooks.put_stored.load(std::memory_order_acquire)) doorbell();
    }
    if (spu_raw_register_area(a)) spu_raw_mmio_write(a, w, 4);
}

__attribute__((noinline)) void vm_write64_full(uint32_t a, uint64_t v) {
    uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    uint32_t hi = static_cast<uint32_t>(v >> 32);
    vm_write_watch(a, hi, 4, caller);
    vm_write_watch(a + 4, static_cast<uint32_t>(v), 4, caller);
    if (!vm_store_common<uint64_t>(a, hi, caller)) return;
    vm_store_commit<uint64_t>(a, v);
}

namespace {

[[gnu::noinline]] void note_host_write_pages(uint32_t a, uint32_t len) {
    if ((a & 0xFFFF0000u) == 0x58200000u) trace_ring_event(1, a, len);
    uint32_t last = static_cast<uint32_t>(a + len - (len != 0 ? 1u : 0u)) >> 12;
    uint32_t first = a >> 12;
    if (first > last) return;
    for (uint32_t p = first; p <= last; ++p) vm_page_touch(p);
}

}  // namespace

// One page outside the traced window (every lock-line store, most DMA) has a road of its own: no
// loop and no frame while the page needs no new generation.
void vm_note_host_write(uint32_t a, uint32_t len) {
    const uint32_t first = a >> 12;
    if ((a & 0xFFFF0000u) != 0x58200000u && len != 0 && static_cast<uint32_t>(a + len - 1) >> 12 == first) [[likely]]
        return vm_page_touch(first);
    note_host_write_pages(a, len);
}
