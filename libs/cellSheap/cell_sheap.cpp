// cellSheap heaps as 8 static records over caller-given guest blocks. The firmware's version runs
// without locks; here one lock covers the records and every call holds it throughout, so a
// finalise racing an allocate cannot hand out a block of a record being reused.
//
// Offsets are computed in 64 bits: an alignment near 2^31 or a size near 2^32 must not wrap a
// block back inside the heap.
#include "libs/cellSheap/cell_sheap.h"

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct SheapBlock {
    uint32_t addr;  // guest address
    uint32_t length;
};

struct SheapRecord {
    uint32_t used;
    uint32_t base;   // guest address of the heap
    uint32_t size;   // bytes
    uint32_t align;  // a power of two
    uint32_t bump;   // end of the last handed-out block, from base
    SheapBlock blocks[SHEAP_MAX_BLOCKS];
    uint32_t block_count;
};

struct SheapState {
    std::mutex lock;
    SheapRecord heaps[SHEAP_HEAP_COUNT];
};

SheapState s_sheap;

uint64_t code(uint32_t c) { return c; }

uint64_t sheap_round_up(uint64_t v, uint32_t align) { return (v + align - 1) & ~static_cast<uint64_t>(align - 1); }

// The live record of a heap id, or null. Caller holds the lock.
SheapRecord *sheap_heap(uint64_t id) {
    if (id >= SHEAP_HEAP_COUNT || !s_sheap.heaps[id].used) return nullptr;
    return &s_sheap.heaps[id];
}

}  // namespace

uint64_t cellSheapInitialize_hle(uint64_t attr, uint64_t id_out, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t, uint64_t) {
    std::printf("[cellSheap] Initialize()\n");
    uint32_t a = static_cast<uint32_t>(attr), out = static_cast<uint32_t>(id_out);
    if (a == 0 || !vm_range_ok(a, 12)) return code(CELL_SHEAP_ERROR_INVAL);
    uint32_t base = vm_peek32(a), size = vm_peek32(a + 4), align = vm_peek32(a + 8);
    if (size == 0 || out == 0 || !vm_range_ok(out, 4)) return code(CELL_SHEAP_ERROR_INVAL);
    // The whole heap must be guest memory: its blocks are handed to the guest as addresses.
    if (base == 0 || !vm_range_ok(base, size)) return code(CELL_SHEAP_ERROR_INVAL);
    if (align == 0) align = SHEAP_DEFAULT_ALIGN;
    if ((align & (align - 1)) != 0) return code(CELL_SHEAP_ERROR_ALIGN);

    std::lock_guard<std::mutex> g(s_sheap.lock);
    uint32_t i = 0;
    while (i < SHEAP_HEAP_COUNT && s_sheap.heaps[i].used) i++;
    if (i == SHEAP_HEAP_COUNT) return code(CELL_SHEAP_ERROR_NOSLOT);
    SheapRecord &h = s_sheap.heaps[i];
    std::memset(&h, 0, sizeof h);
    h.used = 1;
    h.base = base;
    h.size = size;
    h.align = align;
    guest_store32(out, i);
    return 0;
}

uint64_t cellSheapFinalize_hle(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    std::printf("[cellSheap] Finalize(%u)\n", static_cast<uint32_t>(id));
    std::lock_guard<std::mutex> g(s_sheap.lock);
    SheapRecord *h = sheap_heap(id);
    if (h == nullptr) return code(CELL_SHEAP_ERROR_INVAL);
    h->used = 0;
    return 0;
}

uint64_t cellSheapAllocate_hle(uint64_t id, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_sheap.lock);
    SheapRecord *h = sheap_heap(id);
    if (h == nullptr || size > h->size) return 0;
    uint64_t start = sheap_round_up(h->bump, h->align);
    uint64_t length = sheap_round_up(size, h->align);
    if (start + length > h->size || length > 0xFFFFFFFFull) return 0;
    if (h->block_count == SHEAP_MAX_BLOCKS) return 0;
    uint32_t addr = h->base + static_cast<uint32_t>(start);
    h->blocks[h->block_count++] = SheapBlock{addr, static_cast<uint32_t>(length)};
    h->bump = static_cast<uint32_t>(start + length);
    return addr;
}

uint64_t cellSheapFree_hle(uint64_t id, uint64_t address, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t) {
    uint32_t addr = static_cast<uint32_t>(address);
    if (addr == 0) return code(CELL_SHEAP_ERROR_INVAL);
    std::lock_guard<std::mutex> g(s_sheap.lock);
    SheapRecord *h = sheap_heap(id);
    if (h == nullptr) return code(CELL_SHEAP_ERROR_INVAL);
    for (uint32_t b = 0; b < h->block_count; b++) {
        if (h->blocks[b].addr != addr) continue;
        std::memmove(&h->blocks[b], &h->blocks[b + 1], (h->block_count - b - 1) * sizeof(SheapBlock));
        h->block_count--;
        return 0;
    }
    return code(CELL_SHEAP_ERROR_INVAL);
}

uint64_t cellSheapQueryFree_hle(uint64_t id, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    uint32_t o = static_cast<uint32_t>(out);
    if (o == 0 || !vm_range_ok(o, 4)) return code(CELL_SHEAP_ERROR_INVAL);
    std::lock_guard<std::mutex> g(s_sheap.lock);
    SheapRecord *h = sheap_heap(id);
    if (h == nullptr) return code(CELL_SHEAP_ERROR_INVAL);
    uint64_t used = sheap_round_up(h->bump, h->align);
    guest_store32(o, used > h->size ? 0 : static_cast<uint32_t>(h->size - used));
    return 0;
}
