// Guest memory: one flat 32-bit big-endian address space mapped onto one host reservation, and the
// helpers through which everything reads and writes it.
//
// Loads: an inline fast path (below) plus one slow path per width. Stores: always through the store
// helpers, which run the write watches, the null-page guard, page write generations, SPU reservation
// breaks, the RSX doorbell and the raw-SPU register windows (a short inline path when none of them
// can apply, the full path otherwise). Firmware code writes results through the guest store
// sequence instead (resv.h). Any thread may call everything here.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

// 4 GiB plus 64 KiB: an access of up to 64 KiB that starts at any 32-bit address stays inside.
constexpr uint64_t VM_RESERVATION_SIZE = 0x100010000ull;

// The RSX control area (fixed in this system) and the two words of it the helpers watch.
constexpr uint32_t GCM_CONTROL_BASE = 0x20000000u;
constexpr uint32_t GCM_CONTROL_PUT = GCM_CONTROL_BASE + 0x2000;
constexpr uint32_t GCM_CONTROL_REF = GCM_CONTROL_BASE + 0x2008;

// What the guest store and load paths call of the GCM front end above them, filled by cellGcmSys
// when it initialises and at registration, and by the RSX front end when it creates the kick event
// or queues its first fence: the doorbell rung after every store to PUT, and the poll run before a
// 32-bit load reads REF with GCM_REFPOLL on (the REF publication). Null: nothing.
struct VmHooks {
    std::atomic<void (*)()> put_stored;
    std::atomic<void (*)()> ref_polled;
};
extern VmHooks vm_hooks;

// Guest address 0 on the host; null until vm_reserve succeeds.
extern uint8_t *vm_base;
// A switch of the memory helpers. Its users read and assign it as a plain 32-bit value; every
// assignment also brings what the inline paths test in its place up to date (the page table of fast
// loads, the store threshold's gate bit), so that their single tests stay exact.
struct VmSwitch {
    uint32_t value;
    VmSwitch &operator=(uint32_t v);
    operator uint32_t() const { return value; }
};
// Non-zero: loads may take the inline fast path. Cleared while a read watch is set.
extern VmSwitch vm_fast_read;
// Optional upper bound on guest addresses; 0 means none (always 0 in this system).
extern VmSwitch vm_size_limit;
// The SPU runtime's atomic watch line (128-byte aligned guest address, 0 = none; diag.h).
extern VmSwitch spu_atomic_watch_line;

// ---- Page write generations ---------------------------------------------------------------------
//
// One 64-bit word per 4 KiB guest page (vm_page_gen) and one process-wide counter. Readers (the
// renderer's caches) take a snapshot of the counter, keep it with what they read, and later ask
// whether a page changed since by comparing the page's word with the snapshot.
//
// The contract, for every page p and every snapshot S:
//  1. A snapshot is taken only through vm_gen_snapshot() (vm_write_gen.load() is the same call).
//  2. A store helper or vm_note_host_write touching p that happens after the snapshot was taken
//     (ordered after it by any synchronisation) leaves vm_page_gen[p] > S. A reader that sees the
//     stored bytes through that synchronisation (or later) also sees a word > S; a reader that
//     acquire-loads a word > S written by the store sees the bytes of that store.
//  3. Stores and host writes that happened before the snapshot leave vm_page_gen[p] <= S: a page
//     nobody wrote since the snapshot never looks changed.
//  4. vm_page_gen[p] and the counter never move back; 0 means never written.
//  5. A store that races with the snapshot (neither ordered before the other) may be treated as
//     either. The renderer reads guest data the guest orders against the command stream (PUT, the
//     REF and label words); a store racing with the reader's own read of the bytes is a guest race,
//     and the reader may keep what it read until the next store to that page after a later snapshot.
// Only inequality with a snapshot is meaningful: stores do not get one number each. A store reads
// its page's key and the store threshold (a line every storing thread shares read-only); only the
// first store to a page after a snapshot that saw the page writes anything shared (the counter and
// the page's words). Words are 64-bit, so the counter cannot wrap (it uses 56 bits of the
// threshold: at a billion new generations a second that is two years), and a wrapped value would
// hide a change.
constexpr uint32_t VM_PAGE_COUNT = 1u << 20;
extern std::atomic<uint64_t> vm_page_gen[VM_PAGE_COUNT];

// Takes a snapshot: the current counter value, also published as the newest any reader has taken.
uint64_t vm_gen_snapshot();

// The counter as readers see it: its load is a snapshot, so code that records "vm_write_gen" keeps
// the contract above without knowing about publishing.
struct VmWriteGen {
    uint64_t load(std::memory_order = std::memory_order_seq_cst) const { return vm_gen_snapshot(); }
    operator uint64_t() const { return vm_gen_snapshot(); }
};
extern const VmWriteGen vm_write_gen;

// ---- What the short store path tests -----------------------------------------------------------
//
// The store threshold: the newest published snapshot in the low 56 bits, and one bit per store hook
// that is on (for the whole process or a while) above them. Each page has a store key: its
// generation for an ordinary page, 0 for a page whose stores always take the full path. A store takes
// the short path when its page's key is above the threshold (the page is newer than every snapshot,
// so it needs no new generation, and no hook is on: no write watch, no size limit, no SPU atomic
// watch line) and it stays inside one page.
constexpr uint64_t VM_GEN_MASK = (1ull << 56) - 1;
constexpr uint64_t VM_GATE_WRITE_WATCH = 1ull << 56;  // PPU_WVAL / PPU_WWATCH (decided with vm_fast_read)
constexpr uint64_t VM_GATE_TRUNC = 1ull << 57;        // the persistent-truncation watch (PT)
constexpr uint64_t VM_GATE_NULL_SWEEP = 1ull << 58;   // a null-page sweep is running
constexpr uint64_t VM_GATE_STORE_LIMIT = 1ull << 59;  // vm_size_limit or spu_atomic_watch_line is set
extern std::atomic<uint64_t> vm_store_threshold;
extern std::atomic<uint64_t> vm_page_store_key[VM_PAGE_COUNT];

inline void vm_store_gate_set(uint64_t bit, bool on) {
    if (on)
        vm_store_threshold.fetch_or(bit, std::memory_order_seq_cst);
    else
        vm_store_threshold.fetch_and(~bit, std::memory_order_seq_cst);
}
inline bool vm_store_gate_on(uint64_t bit) {
    return (vm_store_threshold.load(std::memory_order_relaxed) & bit) != 0;
}

// Why a page's stores always take the full path (bits of vm_page_store_special; set, never cleared:
// the reservation bit is a filter, a clear bit proves no SPU ever reserved a line there).
constexpr uint8_t VM_PAGE_NULL = 1u;      // the null page (store guard)
constexpr uint8_t VM_PAGE_DOORBELL = 2u;  // the RSX control page that holds PUT
constexpr uint8_t VM_PAGE_RAW_SPU = 4u;   // a raw-SPU register area
constexpr uint8_t VM_PAGE_SPU_LINE = 8u;  // a line of the page was reserved by an SPU
extern std::atomic<uint8_t> vm_page_store_special[VM_PAGE_COUNT];
// Marks page p (any thread, any time): its key becomes 0 for good, so stores into it made after the
// call take the full path.
void vm_page_mark_special(uint32_t p, uint8_t why);

// Reserves the guest address space (once; later calls do nothing). False when the host refuses;
// start-up then prints "ERROR: could not allocate the guest address space\n" and ends with 1.
bool vm_reserve();

// Slow paths, taking the effective address (only its low 32 bits count). Cold: the compiler then
// treats each call as the rare path it is, so the values lifted code keeps in registers around a
// load stay there on the fast path and are saved only around the call.
[[gnu::cold]] uint8_t vm_read8_slow(uint64_t ea);
[[gnu::cold]] uint16_t vm_read16_slow(uint64_t ea);
[[gnu::cold]] uint32_t vm_read32_slow(uint64_t ea);
[[gnu::cold]] uint64_t vm_read64_slow(uint64_t ea);

// A raw SPU's register area (0xE0000000 + n * 0x100000, n < 6, offsets 0x40000 and above): its loads
// pop mailboxes and read live SPU state, so they always take the slow path.
[[gnu::always_inline]] inline bool vm_raw_spu_registers(uint32_t a) {
    return a - 0xE0000000u < 0x600000u && (a & 0xC0000u) != 0;
}

// The inline fast path: 0x10000 <= a <= 0xEFFFFFFF (only the first byte is tested) outside the raw
// SPU register areas, fast reads on, not exactly the REF word, and inside the size limit. No alignment
// requirement. The load and store helpers are always inlined: in the very large functions of lifted
// code the compiler's size limits would otherwise turn some of them into calls of an out-of-line copy.
[[gnu::always_inline]] inline bool vm_fast_path(uint32_t a, uint32_t size) {
    return static_cast<uint32_t>(a - 0x10000u) <= 0xEFFEFFFFu && !vm_raw_spu_registers(a) && vm_fast_read != 0 &&
           a != GCM_CONTROL_REF &&
           (vm_size_limit == 0 || static_cast<uint64_t>(a) + size <= vm_size_limit);
}

// The page table of fast loads: one byte per 4 KiB page, read by every load, 1 when vm_fast_path
// holds for every load that starts in the page (fast reads on, no size limit, the page between the
// null region and 0xE0000000 and not the RSX control page that holds REF), 0 otherwise. It lies in
// the reservation right below guest address 0, so that a load finds it from vm_base, which it loads
// anyway. Rebuilt whenever vm_fast_read or vm_size_limit is assigned once guest memory exists.
constexpr uint64_t VM_LOAD_TABLE_SIZE = 1ull << 20;
[[gnu::always_inline]] inline std::atomic_ref<uint8_t> vm_page_load_fast(uint32_t page) {
    return std::atomic_ref<uint8_t>(vm_base[static_cast<int64_t>(page) - static_cast<int64_t>(VM_LOAD_TABLE_SIZE)]);
}

// vm_fast_path as the loads test it: one byte of the page table in the common case, the full test
// for the pages it does not cover (their answer can still be yes: most of the REF page, the area
// above 0xE0000000 outside the raw-SPU registers).
[[gnu::always_inline]] inline bool vm_load_is_fast(uint32_t a, uint32_t size) {
    if (__builtin_expect(vm_page_load_fast(a >> 12).load(std::memory_order_relaxed) != 0, 1)) return true;
    return vm_fast_path(a, size);
}

[[gnu::always_inline]] inline uint8_t vm_read8(uint64_t ea) {
    uint32_t a = static_cast<uint32_t>(ea);
    if (vm_load_is_fast(a, 1)) return vm_base[a];
    return vm_read8_slow(a);
}

[[gnu::always_inline]] inline uint16_t vm_read16(uint64_t ea) {
    uint32_t a = static_cast<uint32_t>(ea);
    if (vm_load_is_fast(a, 2)) {
        uint16_t v;
        std::memcpy(&v, vm_base + a, 2);
        return __builtin_bswap16(v);
    }
    return vm_read16_slow(a);
}

[[gnu::always_inline]] inline uint32_t vm_read32(uint64_t ea) {
    uint32_t a = static_cast<uint32_t>(ea);
    if (vm_load_is_fast(a, 4)) {
        uint32_t v;
        std::memcpy(&v, vm_base + a, 4);
        return __builtin_bswap32(v);
    }
    return vm_read32_slow(a);
}

[[gnu::always_inline]] inline uint64_t vm_read64(uint64_t ea) {
    uint32_t a = static_cast<uint32_t>(ea);
    if (vm_load_is_fast(a, 8)) {
        uint64_t v;
        std::memcpy(&v, vm_base + a, 8);
        return __builtin_bswap64(v);
    }
    return vm_read64_slow(a);
}

// Store helpers: the low 8/16/32/64 bits of v, big-endian, at the effective address, with every
// rule of the store helpers. The inline part is the common case, decided by what the hooks set
// where they are switched on (vm_store_is_short): then every rule reduces to the store itself.
// Everything else goes to the full path, out of line (vm.cpp), which runs each rule in order,
// including the first store to a page after a snapshot, which gives the page its new generation.
// Cold, as the load slow paths are.
[[gnu::cold]] void vm_write8_full(uint32_t a, uint8_t v);
[[gnu::cold]] void vm_write16_full(uint32_t a, uint16_t v);
[[gnu::cold]] void vm_write32_full(uint32_t a, uint32_t v);
[[gnu::cold]] void vm_write64_full(uint32_t a, uint64_t v);

template <uint32_t SIZE>
[[gnu::always_inline]] inline bool vm_store_is_short(uint32_t a) {
    // Acquire: a store skipped on this key is ordered after the bump's page word that preceded it,
    // which is what lets a reader that sees the bytes also see a newer word (free on x86).
    if (__builtin_expect(vm_page_store_key[a >> 12].load(std::memory_order_acquire) <=
                             vm_store_threshold.load(std::memory_order_relaxed),
                         0))
        return false;
    if constexpr (SIZE > 1) return __builtin_expect((a & 0xFFFu) <= 0x1000u - SIZE, 1);
    return true;
}

[[gnu::always_inline]] inline void vm_write8(uint64_t ea, uint64_t v) {
    uint32_t a = static_cast<uint32_t>(ea);
    if (!vm_store_is_short<1>(a)) return vm_write8_full(a, static_cast<uint8_t>(v));
    vm_base[a] = static_cast<uint8_t>(v);
}

[[gnu::always_inline]] inline void vm_write16(uint64_t ea, uint64_t v) {
    uint32_t a = static_cast<uint32_t>(ea);
    if (!vm_store_is_short<2>(a)) return vm_write16_full(a, static_cast<uint16_t>(v));
    uint16_t be = __builtin_bswap16(static_cast<uint16_t>(v));
    std::memcpy(vm_base + a, &be, 2);
}

[[gnu::always_inline]] inline void vm_write32(uint64_t ea, uint64_t v) {
    uint32_t a = static_cast<uint32_t>(ea);
    if (!vm_store_is_short<4>(a)) return vm_write32_full(a, static_cast<uint32_t>(v));
    uint32_t be = __builtin_bswap32(static_cast<uint32_t>(v));
    std::memcpy(vm_base + a, &be, 4);
}

[[gnu::always_inline]] inline void vm_write64(uint64_t ea, uint64_t v) {
    uint32_t a = static_cast<uint32_t>(ea);
    if (!vm_store_is_short<8>(a)) return vm_write64_full(a, v);
    uint64_t be = __builtin_bswap64(v);
    std::memcpy(vm_base + a, &be, 8);
}

// Host code wrote len bytes at guest address a directly through vm_base: give each touched page a
// new write generation (len 0 still marks the page of a; a range that wraps past 0xFFFFFFFF marks
// nothing).
void vm_note_host_write(uint32_t a, uint32_t len);

// Plain big-endian access at vm_base + a, with no hook of any kind. For firmware code whose results
// are specified as plain stores, and for reading guest structures. Callers check vm_base.
inline uint8_t vm_peek8(uint32_t a) { return vm_base[a]; }
inline uint16_t vm_peek16(uint32_t a) {
    uint16_t v;
    std::memcpy(&v, vm_base + a, 2);
    return __builtin_bswap16(v);
}
inline uint32_t vm_peek32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, vm_base + a, 4);
    return __builtin_bswap32(v);
}
inline uint64_t vm_peek64(uint32_t a) {
    uint64_t v;
    std::memcpy(&v, vm_base + a, 8);
    return __builtin_bswap64(v);
}
inline void vm_poke8(uint32_t a, uint8_t v) { vm_base[a] = v; }
inline void vm_poke16(uint32_t a, uint16_t v) {
    v = __builtin_bswap16(v);
    std::memcpy(vm_base + a, &v, 2);
}
inline void vm_poke32(uint32_t a, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(vm_base + a, &v, 4);
}
inline void vm_poke64(uint32_t a, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(vm_base + a, &v, 8);
}

// Atomic big-endian access at vm_base + a (a aligned to the size), with no hook of any kind, for the
// guest words two of the runner's own threads meet on without a lock they share: a store that
// publishes with release order and the loads that take it with acquire order (as the lock-line
// commit's compare-and-swap and the PPU's load-reserve do), so that what the storing thread wrote
// before is seen by the loading one, in a way the host's memory model, and the race checker, can
// follow. Like the plain ones above they take any 32-bit address, whose access stays inside the
// reservation; callers check vm_base. Builtins rather than std::atomic_ref: an inlined library frame
// would stand on top of the sanitizer's stack and hide these names from its suppressions.
inline uint8_t vm_load8_acquire(uint32_t a) {
    return __atomic_load_n(vm_base + a, __ATOMIC_ACQUIRE);
}
inline uint16_t vm_load16_acquire(uint32_t a) {
    return __builtin_bswap16(__atomic_load_n(reinterpret_cast<const uint16_t *>(vm_base + a), __ATOMIC_ACQUIRE));
}
inline uint32_t vm_load32_acquire(uint32_t a) {
    return __builtin_bswap32(__atomic_load_n(reinterpret_cast<const uint32_t *>(vm_base + a), __ATOMIC_ACQUIRE));
}
inline void vm_store32_release(uint32_t a, uint32_t v) {
    __atomic_store_n(reinterpret_cast<uint32_t *>(vm_base + a), __builtin_bswap32(v), __ATOMIC_RELEASE);
}

// Guest memory is committed on first touch, but a page may be made inaccessible (guard pages of
// guest stacks). One bit per 4 KiB page says "the host may not touch this page"; every range check
// below refuses a range that touches such a page, so a guest pointer into a guard page gets the
// library's error code instead of faulting the host. (Per page, not per larger block: a thread's
// guard page sits right above the top of the stack below it, where that thread's records live.)
constexpr uint32_t VM_BLOCK_SHIFT = 12;
extern std::atomic<uint8_t> vm_block_no_access[(1u << (32 - VM_BLOCK_SHIFT)) / 8];
// Set by the first mark: until then no range check reads the bitmap.
extern std::atomic<bool> vm_any_no_access;
// Marks the page of a (any thread, any time; never cleared).
void vm_block_mark_no_access(uint32_t a);
inline bool vm_block_has_no_access(uint32_t block) {
    return ((vm_block_no_access[block >> 3].load(std::memory_order_acquire) >> (block & 7)) & 1) != 0;
}
// Whether a page of [first, last] (page numbers) is marked.
bool vm_blocks_have_no_access(uint32_t first, uint32_t last);

// Whether [a, a + len) is a range of guest addresses firmware code may touch through vm_base: guest
// memory exists, the range does not wrap past 2^32, it lies below a non-zero size limit, and none
// of its pages is one the host may not touch. Every guest pointer and size a host function receives
// is checked with this before the host touches it.
inline bool vm_range_ok(uint32_t a, uint64_t len) {
    if (vm_base == nullptr) return false;
    // A length near 2^64 would wrap the sum back into range.
    if (len > 0x100000000ull) return false;
    uint64_t end = static_cast<uint64_t>(a) + len;
    if (end > 0x100000000ull) return false;
    if (vm_size_limit != 0 && end > vm_size_limit) return false;
    if (len == 0 || !vm_any_no_access.load(std::memory_order_acquire)) return true;
    return !vm_blocks_have_no_access(a >> VM_BLOCK_SHIFT, static_cast<uint32_t>((end - 1) >> VM_BLOCK_SHIFT));
}

// vm_range_ok where len 0 still tests the page of a.
inline bool vm_range_accessible(uint32_t a, uint64_t len) {
    return vm_range_ok(a, len == 0 ? 1 : len);
}

// A guest record firmware reads or writes: an accessible range (no stack guard page in it) that also
// starts above the null page (the first 4 KiB, where no record lives), so a bad address is refused
// before anything is touched.
inline bool vm_record_ok(uint32_t a, uint64_t len) {
    return a >= 0x1000 && vm_range_accessible(a, len);
}
