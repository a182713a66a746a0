// Heaps: one power-of-two bin allocator over the guest pool [0x50000000, 0x58000000) serves every
// heap id and the malloc family; heap records only hand out ids.
//
// A block of bin i is 2^i bytes; the guest gets p, aligned and at least 16 bytes above the block's
// start, with the header {magic, bin, p - block} in the 12 bytes below p. Freed blocks go on their
// bin's list (linked through their first word) and are reused only for the same bin; the pool never
// shrinks. The bump cursor advances only when a block fits, so a request too large for what is left
// does not spend the rest of the pool.
#include "libs/sysPrxForUser/sys_prx.h"
#include "libs/sysPrxForUser/sys_prx_internal.h"
#include "runtime/memory/guest_text.h"

#include "runtime/env_switch.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t MIN_BIN = 4;
constexpr uint32_t MAX_BIN = 31;
constexpr uint32_t HEADER_GAP = 16;  // p lies at least this far above the block's start
constexpr uint32_t DEBUG_LINES = 400;
constexpr uint32_t HEAP_IDS_RET_FIRST = 0x100;

struct HeapRecord {
    uint32_t used;
    uint32_t id;
};

// Free lists, cursor and records change under g_sysprx_lock only.
struct HeapState {
    uint32_t free_head[MAX_BIN + 1];  // guest address of the first free block, 0 = empty
    uint64_t cursor;                  // next bump block; 0 = not started
    HeapRecord records[SYSPRX_HEAP_RECORDS];
    uint32_t next_id;  // 0 stands for 1: ids start at 1
};
HeapState s_heap;
std::atomic<uint32_t> s_ret_ids{HEAP_IDS_RET_FIRST};
std::atomic<uint32_t> s_alloc_lines;
std::atomic<uint32_t> s_free_lines;
std::atomic<int> s_heap_dbg{-1};

bool heap_debug() { return env_switch_present(&s_heap_dbg, "SYS_HEAP_DBG"); }

// Whether p is a live block of the pool, with its bin and block start. Checks everything a forged
// or stale header could get wrong, so a free never links memory outside the pool.
bool heap_block(uint32_t p, uint32_t *bin, uint32_t *block) {
    if (vm_base == nullptr || p < SYSPRX_HEAP_BASE || p >= SYSPRX_HEAP_END) return false;
    if (vm_peek32(p - 12) != SYSPRX_HEAP_MAGIC) return false;
    uint32_t b = vm_peek32(p - 8);
    uint32_t dist = vm_peek32(p - 4);
    if (b < MIN_BIN || b > MAX_BIN || dist < HEADER_GAP || dist > (1ull << b)) return false;
    uint64_t start = p - static_cast<uint64_t>(dist);
    if (start < SYSPRX_HEAP_BASE || start + (1ull << b) > SYSPRX_HEAP_END) return false;
    *bin = b;
    *block = static_cast<uint32_t>(start);
    return true;
}

// A free block's link, trusted only when it names a block that can lie in the pool; guest code
// that wrote into a freed block otherwise cuts the list there.
uint32_t heap_next_link(uint32_t block, uint32_t bin) {
    uint32_t next = vm_peek32(block);
    if (next == 0) return 0;
    if (next < SYSPRX_HEAP_BASE || static_cast<uint64_t>(next) + (1ull << bin) > SYSPRX_HEAP_END) return 0;
    return next;
}

}  // namespace

uint32_t sysprx_heap_alloc(uint64_t size, uint64_t alignment) {
    if (!vm_range_ok(SYSPRX_HEAP_BASE, SYSPRX_HEAP_END - SYSPRX_HEAP_BASE)) return 0;
    uint64_t a = 16;
    if (alignment >= 17) {
        // Not a power of two: the next one up, which satisfies the request too.
        a = 1;
        while (a < alignment) a <<= 1;
    }
    uint64_t need = size + a + HEADER_GAP;
    uint32_t bin = MIN_BIN;
    while (bin < MAX_BIN && (1ull << bin) < need) ++bin;
    uint64_t block_size = 1ull << bin;
    if (block_size < need) return 0;

    uint32_t block = 0;
    {
        std::lock_guard<std::mutex> hold(g_sysprx_lock);
        if (s_heap.free_head[bin] != 0) {
            block = s_heap.free_head[bin];
            s_heap.free_head[bin] = heap_next_link(block, bin);
        } else {
            uint64_t at = s_heap.cursor != 0 ? s_heap.cursor : SYSPRX_HEAP_BASE;
            if (at + block_size > SYSPRX_HEAP_END) return 0;
            s_heap.cursor = at + block_size;
            block = static_cast<uint32_t>(at);
        }
    }
    uint64_t p64 = (static_cast<uint64_t>(block) + HEADER_GAP + a - 1) & ~(a - 1);
    uint32_t p = static_cast<uint32_t>(p64);
    guest_store32(p - 4, p - block);
    guest_store32(p - 8, bin);
    guest_store32(p - 12, SYSPRX_HEAP_MAGIC);
    if (heap_debug() && s_alloc_lines.fetch_add(1, std::memory_order_relaxed) < DEBUG_LINES)
        std::fprintf(stderr, "[heap] alloc size=%u align=%u -> 0x%08X (raw 0x%08X, bin %u)%c",
                     static_cast<uint32_t>(size), static_cast<uint32_t>(a), p, block, bin, '\n');
    return p;
}

void sysprx_heap_free(uint32_t p) {
    uint32_t bin = 0, block = 0;
    {
        // The header is checked and cleared under the lock: two racing frees of one block must not
        // both push it.
        std::lock_guard<std::mutex> hold(g_sysprx_lock);
        if (!heap_block(p, &bin, &block)) return;
        guest_store32(p - 12, 0);
        guest_store32(block, s_heap.free_head[bin]);
        s_heap.free_head[bin] = block;
    }
    if (heap_debug() && s_free_lines.fetch_add(1, std::memory_order_relaxed) < DEBUG_LINES)
        std::fprintf(stderr, "[heap] free  0x%08X (bin %u)%c", p, bin, '\n');
}

// ---- Heap records ----

uint64_t sys_heap_create_heap(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    std::printf("[sysPrxForUser] sys_heap_create_heap(size=%u)\n", hle_lo32(r5));
    uint32_t out = hle_lo32(r3);
    if (!sysprx_addr_ok(out) || !vm_range_ok(out, 4)) return SYSPRX_EFAULT;
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> hold(g_sysprx_lock);
        for (HeapRecord &r : s_heap.records) {
            if (r.used != 0) continue;
            id = s_heap.next_id == 0 ? 1 : s_heap.next_id;
            s_heap.next_id = id + 1;
            r.used = 1;
            r.id = id;
            break;
        }
    }
    if (id == 0) return SYSPRX_EAGAIN;
    guest_store32(out, id);
    return 0;
}

uint64_t sys_heap_destroy_heap(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    uint32_t id = hle_lo32(r3);
    std::printf("[sysPrxForUser] sys_heap_destroy_heap(id=%u)\n", id);
    std::lock_guard<std::mutex> hold(g_sysprx_lock);
    for (HeapRecord &r : s_heap.records) {
        if (r.used != 0 && r.id == id) {
            r.used = 0;
            return 0;
        }
    }
    return SYSPRX_ESRCH;
}

uint64_t _sys_heap_delete_heap(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                               uint64_t r9, uint64_t r10) {
    return sys_heap_destroy_heap(r3, r4, r5, r6, r7, r8, r9, r10);
}

uint64_t sys_heap_create_heap_ret(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    return s_ret_ids.fetch_add(1, std::memory_order_relaxed);
}

uint64_t _sys_heap_create_heap(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    return s_ret_ids.fetch_add(1, std::memory_order_relaxed);
}

// ---- Allocation entry points (the heap argument is not used: one pool) ----

uint64_t sys_heap_malloc(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return sysprx_heap_alloc(hle_lo32(r4), 16);
}

uint64_t _sys_heap_malloc(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return sysprx_heap_alloc(hle_lo32(r4), 16);
}

uint64_t sys_heap_memalign(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    return sysprx_heap_alloc(hle_lo32(r5), hle_lo32(r4));
}

uint64_t _sys_heap_memalign(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    return sysprx_heap_alloc(hle_lo32(r5), hle_lo32(r4));
}

uint64_t sys_heap_free(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    sysprx_heap_free(hle_lo32(r4));
    return 0;
}

uint64_t _sys_heap_free(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    sysprx_heap_free(hle_lo32(r4));
    return 0;
}

uint64_t _sys_malloc(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return sysprx_heap_alloc(hle_lo32(r3), 16);
}

uint64_t _sys_memalign(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return sysprx_heap_alloc(hle_lo32(r4), hle_lo32(r3));
}

uint64_t _sys_free(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    sysprx_heap_free(hle_lo32(r3));
    return 0;
}

// Copies min(what the old block can hold from p on, size) bytes, byte-exact. A p that is not a live
// pool block (foreign memory, freed or forged) is copied for size bytes, cut at the window end, and
// is not freed afterwards: a freed p may be the very block the new allocation just took, whose fresh
// header a free would accept.
uint64_t _sys_realloc(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t p = hle_lo32(r3), size = hle_lo32(r4);
    if (p == 0) return sysprx_heap_alloc(size, 16);
    if (size == 0) {
        sysprx_heap_free(p);
        return 0;
    }
    uint64_t copy = size;
    uint32_t bin = 0, block = 0;
    bool live = heap_block(p, &bin, &block);
    if (live) {
        uint64_t usable = static_cast<uint64_t>(block) + (1ull << bin) - p;
        if (usable < copy) copy = usable;
    } else {
        // Not ours: as much of the old block as the guest may read, short of a guard page.
        if (copy > sysprx_window_left(p)) copy = sysprx_window_left(p);
        copy = vm_accessible_prefix(p, copy);
    }
    uint32_t q = sysprx_heap_alloc(size, 16);
    if (q == 0) return 0;
    vm_bulk_write(q, copy, [&](uint8_t *dst) { std::memmove(dst, vm_base + p, copy); });
    if (live) sysprx_heap_free(p);
    return q;
}
