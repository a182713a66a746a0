// Guest memory: one flat 32-bit big-endian address space mapped onto one host reservation, and the
// helpers through which everything reads and writes it.
//
// Loads: an inline fast path (below) plus one slow path per width. Stores: always through the store
// helpers, which run the write watches, the null-page guard, page write generations, SPU reservation
// breaks, the RSX doorbell and the raw-SPU register windows. Firmware code writes results through the
// guest store sequence instead (resv.h). Any thread may call everything here.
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

// Guest address 0 on the host; null until vm_reserve succeeds.
extern uint8_t *vm_base;
// Non-zero: loads may take the inline fast path. Cleared while a read watch is set.
extern uint32_t vm_fast_read;
// Optional upper bound on guest addresses; 0 means none (always 0 in this system).
extern uint32_t vm_size_limit;

// Page write generations, one per 4 KiB guest page. A page gets a new value from one process-wide
// counter after every store into it; readers compare with the value they saw last. 64-bit and
// atomic: a counter that wrapped, or moved backwards under racing stores, would hide a change.
constexpr uint32_t VM_PAGE_COUNT = 1u << 20;
extern std::atomic<uint64_t> vm_page_gen[VM_PAGE_COUNT];
extern std::atomic<uint64_t> vm_write_gen;

// Reserves the guest address space (once; later calls do nothing). False when the host refuses;
// start-up then prints "ERROR: could not allocate the guest address space\n" and ends with 1.
bool vm_reserve();

// Slow paths, taking the effective address (only its low 32 bits count).
uint8_t vm_read8_slow(uint64_t ea);
uint16_t vm_read16_slow(uint64_t ea);
uint32_t vm_read32_slow(uint64_t ea);
uint64_t vm_read64_slow(uint64_t ea);

// The inline fast path: 0x10000 <= a <= 0xEFFFFFFF (only the first byte is tested), fast reads on,
// not exactly the REF word, and inside the size limit. No alignment requirement.
inline bool vm_fast_path(uint32_t a, uint32_t size) {
    return static_cast<uint32_t>(a - 0x10000u) <= 0xEFFEFFFFu && vm_fast_read != 0 &&
           a != GCM_CONTROL_REF &&
           (vm_size_limit == 0 || static_cast<uint64_t>(a) + size <= vm_size_limit);
}

inline uint8_t vm_read8(uint64_t ea) {
    uint32_t a = static_cast<uint32_t>(ea);
    if (vm_fast_path(a, 1)) return vm_base[a];
    return vm_read8_slow(a);
}

inline uint16_t vm_read16(uint64_t ea) {
    uint32_t a = static_cast<uint32_t>(ea);
    if (vm_fast_path(a, 2)) {
        uint16_t v;
        std::memcpy(&v, vm_base + a, 2);
        return __builtin_bswap16(v);
    }
    return vm_read16_slow(a);
}

inline uint32_t vm_read32(uint64_t ea) {
    uint32_t a = static_cast<uint32_t>(ea);
    if (vm_fast_path(a, 4)) {
        uint32_t v;
        std::memcpy(&v, vm_base + a, 4);
        return __builtin_bswap32(v);
    }
    return vm_read32_slow(a);
}

inline uint64_t vm_read64(uint64_t ea) {
    uint32_t a = static_cast<uint32_t>(ea);
    if (vm_fast_path(a, 8)) {
        uint64_t v;
        std::memcpy(&v, vm_base + a, 8);
        return __builtin_bswap64(v);
    }
    return vm_read64_slow(a);
}

// Store helpers: the low 8/16/32/64 bits of v, big-endian, at the effective address.
void vm_write8(uint64_t ea, uint64_t v);
void vm_write16(uint64_t ea, uint64_t v);
void vm_write32(uint64_t ea, uint64_t v);
void vm_write64(uint64_t ea, uint64_t v);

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

// Whether [a, a + len) is a range of guest addresses firmware code may touch through vm_base: guest
// memory exists, the range does not wrap past 2^32, and it lies below a non-zero size limit. Every
// guest pointer and size a host function receives is checked with this before the host touches it.
inline bool vm_range_ok(uint32_t a, uint64_t len) {
    if (vm_base == nullptr) return false;
    // A length near 2^64 would wrap the sum back into range.
    if (len > 0x100000000ull) return false;
    uint64_t end = static_cast<uint64_t>(a) + len;
    if (end > 0x100000000ull) return false;
    return vm_size_limit == 0 || end <= vm_size_limit;
}
