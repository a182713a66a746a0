// User memory, memory containers, the mmapper, sys_vm and the guest address-space allocator.
//
// Guest pages are reserved at start-up and committed by the host on first touch, so "commit" here
// means only that guest memory exists. Every record table and both cursors live under one memory
// lock; slot allocation in every table therefore cannot hand one slot to two callers. All placement
// arithmetic is 64-bit so no sum can wrap below a window it was meant to step over, and cursors move
// only after a placement has succeeded.
#include "runtime/lv2/lv2_memory.h"

#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// sys_memory_allocate places blocks in this 256 MiB range, while the quota caps the live total at
// 213 MiB. The two limits are checked separately, so a request within the quota can still fail for
// lack of one free gap.
constexpr uint64_t USER_MEM_BASE = 0x10000000u;
constexpr uint64_t USER_MEM_END = 0x20000000u;
constexpr uint64_t USER_MEM_QUOTA = 0x0D500000u;
// Lies inside the user memory range, so sys_memory_allocate has to step over it.
constexpr uint64_t TLS_WINDOW_BASE = 0x10F00000u;
constexpr uint64_t TLS_WINDOW_END = 0x11000000u;
constexpr uint64_t GCM_WINDOW_BASE = GCM_CONTROL_BASE;
constexpr uint64_t GCM_WINDOW_END = GCM_WINDOW_BASE + 0x01000000u;
// Range of the guest_alloc cursor. The sys_vm window below sits inside it, which is why
// guest_alloc_locked jumps over that window.
constexpr uint64_t ALLOC_BASE = 0x40000000u;
constexpr uint64_t ALLOC_END = 0xC0000000u;
constexpr uint64_t VM_AREA_BASE = 0x60000000u;
constexpr uint64_t VM_AREA_END = 0x70000000u;

// Fixed table sizes. A full table fails the call: CELL_ENOMEM for allocations, regions and vm
// areas, CELL_EAGAIN for containers and handles.
constexpr uint32_t ALLOCATION_COUNT = 1024;
constexpr uint32_t CONTAINER_COUNT = 16;
constexpr uint32_t REGION_COUNT = 1024;
constexpr uint32_t HANDLE_COUNT = 64;
constexpr uint32_t VM_AREA_COUNT = 8;

// One live sys_memory block. The size is already rounded up to page_size, so addr + size is where
// the next block may begin.
struct MemoryAllocation {
    uint32_t used;
    uint32_t addr;
    uint32_t size;
    uint32_t page_size;
};

// Bookkeeping only: creating a container neither reserves guest memory nor counts against the user
// memory quota.
struct MemoryContainer {
    uint32_t used;
    uint32_t size;
    uint32_t used_amount;
};

// base 0 = free; [base, end) was placed by guest_alloc in one piece.
struct MmapperRegion {
    uint32_t base;
    uint32_t end;
    // Next address sys_mmapper_search_and_map may hand out. It starts at base and only moves up.
    uint32_t cursor;
};

// A handle holds a size, not storage of its own. The guest's id is the table index + 1, and mapped
// keeps only the latest address.
struct MmapperHandle {
    uint32_t used;
    uint32_t size;
    uint32_t mapped;
    uint64_t key;
};

struct VmArea {
    uint32_t used;
    uint32_t addr;
    // vsize is the address space taken and stays fixed, while psize is a plain counter that the
    // append and return calls change.
    uint32_t vsize;
    uint32_t psize;
};

struct MemoryState {
    std::mutex lock;
    MemoryAllocation allocs[ALLOCATION_COUNT];
    // Sum of the sizes of all used allocs. It must change together with the table under the lock.
    // It never exceeds USER_MEM_QUOTA, so quota minus live_total cannot wrap.
    uint64_t live_total;
    MemoryContainer containers[CONTAINER_COUNT];
    MmapperRegion regions[REGION_COUNT];
    MmapperHandle handles[HANDLE_COUNT];
    VmArea areas[VM_AREA_COUNT];
    // Valid before the registrars run: the system-call entry serves 330 and 337 on its own.
    uint64_t cursor = ALLOC_BASE;
    // Moves only up: unmapping an area frees its record but not its addresses, which come back
    // when lv2_vm_register resets this.
    uint64_t vm_cursor = VM_AREA_BASE;
    uint32_t committed_prints;
};

// Zero-initialised, so every record reads as free even before a registrar has run.
MemoryState g_mem{};

// Installed by the loader on the main thread, read by allocations on any guest thread later.
std::atomic<VmAllocVeto> g_alloc_veto{nullptr};

uint32_t lo32(uint64_t v) { return static_cast<uint32_t>(v); }

// Needs a power of two for a, since the mask works only then: 0x12345 with 0x10000 gives 0x22344,
// masked to 0x20000. Callers bound v first so that the sum stays within 64 bits.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The veto hook's answer for [f, g), never below f (a hook moving a range down would never settle).
uint64_t veto_start(uint64_t f, uint64_t g) {
    // The acquire pairs with the release store in vm_set_alloc_veto, so whatever the installing
    // thread wrote before setting the hook is visible when it is called here.
    VmAllocVeto veto = g_alloc_veto.load(std::memory_order_acquire);
    if (veto == nullptr) return f;
    return std::max(veto(f, g), f);
}

// An optional out pointer: 0 means "do not store", anything else must hold len guest bytes.
bool out_ok(uint32_t a, uint64_t len) { return a == 0 || vm_range_ok(a, len); }

// Bump allocator behind guest_alloc and the mmapper calls. The caller must hold g_mem.lock, which
// is not recursive. Returns 0 on failure with the cursor unmoved. Nothing placed here is given
// back one piece at a time.
uint32_t guest_alloc_locked(uint64_t size, uint64_t alignment) {
    if (!is_pow2(alignment) || size == 0 || alignment > ALLOC_END || size > ALLOC_END) return 0;
    // The size is rounded to the alignment too, so a 0x1000 byte request aligned to 0x100000 uses
    // up a whole 1 MiB.
    uint64_t sz = align_up(size, alignment);
    uint64_t f = align_up(g_mem.cursor, alignment);
    for (;;) {
        uint64_t g = f + sz;
        if (g > ALLOC_END) return 0;
        // h collects the lowest start that is still acceptable. It begins at the hook's answer,
        // and each window the range overlaps raises it to that window's end.
        uint64_t h = veto_start(f, g);
        // A range that merely reaches into a window is moved past it. With f = 0x4FFF0000 and sz =
        // 0x20000, g is 0x50010000, so h becomes 0x58000000. The next pass then hits the window
        // below and moves on to 0x59000000.
        if (f <= 0x57FFFFFFu && g > 0x50000000u && h <= 0x58000000u) h = 0x58000000u;
        if (f <= 0x58FFFFFFu && g > 0x58000000u && h <= 0x59000000u) h = 0x59000000u;
        if (f <= 0x6FFFFFFFu && g > VM_AREA_BASE && h <= VM_AREA_END) h = VM_AREA_END;
        if (f < GCM_WINDOW_END && g > GCM_WINDOW_BASE && h < GCM_WINDOW_END) h = GCM_WINDOW_END;
        // Nothing objected, so f stands. Otherwise every check runs again from the new start,
        // because stepping over one window can land in another. h is above f in that case, so the
        // loop always advances and ends at a fit or at ALLOC_END.
        if (h == f) break;
        f = align_up(h, alignment);
    }
    if (vm_base == nullptr) return 0;
    g_mem.cursor = f + sz;
    return static_cast<uint32_t>(f);
}

// Regions are handed out by guest_alloc in one piece, so a range inside one never wraps.
bool inside_region_locked(uint64_t a, uint64_t size) {
    for (const MmapperRegion &r : g_mem.regions) {
        // The whole range must fit in a single region. One that runs across two neighbouring
        // regions is refused even if both are reserved.
        if (r.base != 0 && a >= r.base && a + size <= r.end) return true;
    }
    return false;
}

// Fills table slots whose calls report success without reading arguments or writing any output.
uint64_t answer_zero(PpuContext *) { return CELL_OK; }

}  // namespace

void vm_set_alloc_veto(VmAllocVeto veto) {
    g_alloc_veto.store(veto, std::memory_order_release);
}

VmAllocVeto vm_alloc_veto() {
    return g_alloc_veto.load(std::memory_order_acquire);
}

// Entry for callers that do not hold the memory lock. Code in this unit that already holds it must
// use guest_alloc_locked, or it would deadlock.
uint32_t guest_alloc(uint64_t size, uint64_t alignment) {
    std::lock_guard<std::mutex> hold(g_mem.lock);
    return guest_alloc_locked(size, alignment);
}

// First-fit search from the bottom of user memory, so ranges released by sys_memory_free are used
// again, unlike those of guest_alloc.
uint64_t sys_memory_allocate(PpuContext *ctx) {
    uint64_t size = ctx->gpr[3];
    uint32_t flags = lo32(ctx->gpr[4]);
    uint32_t out = lo32(ctx->gpr[5]);
    // Bit 0x400 selects 1 MiB pages; without it pages are 64 KiB. The page is both the alignment
    // and the rounding unit.
    uint64_t page = (flags & 0x400u) ? 0x100000u : 0x10000u;
    // The order matters: size is bounded before align_up so the rounding cannot wrap 64 bits. The
    // rounded value is tested as well, since 0xFFFFFFFF passes the second test but rounds up to
    // 0x100000000.
    if (size == 0 || size > 0xFFFFFFFFu || align_up(size, page) > 0xFFFFFFFFu) {
        return lv2_result(CELL_EINVAL);
    }
    size = align_up(size, page);
    // Checked before anything is reserved, so a bad pointer cannot leave behind a block whose
    // address the guest never received.
    if (!out_ok(out, 4)) return lv2_result(CELL_EFAULT);

    uint64_t f = 0;
    {
        std::lock_guard<std::mutex> hold(g_mem.lock);
        // Charged with the rounded size. The check, the search and the record share one hold of
        // the lock, so two threads cannot both spend the same remaining quota or take the same
        // gap.
        if (USER_MEM_QUOTA - g_mem.live_total < size) return lv2_result(CELL_ENOMEM);
        MemoryAllocation *slot = nullptr;
        for (MemoryAllocation &a : g_mem.allocs) {
            if (!a.used) {
                slot = &a;
                break;
            }
        }
        if (slot == nullptr) return lv2_result(CELL_ENOMEM);
        uint64_t e = USER_MEM_BASE;
        for (;;) {
            f = align_up(e, page);
            uint64_t g = f + size;
            if (g > USER_MEM_END) return lv2_result(CELL_ENOMEM);
            // c works like h in guest_alloc_locked: it starts at the candidate, or at the hook's
            // answer, and is raised by every obstacle the candidate touches.
            uint64_t c = veto_start(f, g);
            if (f < GCM_WINDOW_END && g > GCM_WINDOW_BASE) c = std::max(c, GCM_WINDOW_END);
            // TLS_WINDOW_END is a multiple of both page sizes, so this left-hand test gives the
            // same answer as f < TLS_WINDOW_END.
            if (e + page - 1 < TLS_WINDOW_END && g > TLS_WINDOW_BASE) c = std::max(c, TLS_WINDOW_END);
            for (const MemoryAllocation &a : g_mem.allocs) {
                // Half-open overlap test, so blocks that only touch do not collide. A 0x20000 byte
                // candidate at 0x10000000 meets a 0x30000 byte block at 0x10010000, and the search
                // resumes at 0x10040000.
                if (a.used && a.addr < g && static_cast<uint64_t>(a.addr) + a.size > f) {
                    c = std::max(c, static_cast<uint64_t>(a.addr) + a.size);
                }
            }
            if (c == f) break;
            e = c;
        }
        if (f == 0 || !vm_range_ok(static_cast<uint32_t>(f), size)) return lv2_result(CELL_ENOMEM);
        // The range may have belonged to a freed block, and sys_memory_free leaves contents as
        // they were, so the zeroing has to happen here.
        std::memset(vm_base + f, 0, size);
        *slot = {1, static_cast<uint32_t>(f), static_cast<uint32_t>(size), static_cast<uint32_t>(page)};
        g_mem.live_total += size;
    }
    vm_note_host_write(static_cast<uint32_t>(f), static_cast<uint32_t>(size));
    std::fprintf(stderr, "[sys_memory] allocate(size=0x%X, flags=0x%X) -> 0x%08X\n",
                 static_cast<unsigned>(size), flags, static_cast<unsigned>(f));
    if (out != 0) vm_poke32(out, static_cast<uint32_t>(f));
    return CELL_OK;
}

// Takes only the exact start address of a block. An address inside one, or one already freed,
// gives CELL_EINVAL.
uint64_t sys_memory_free(PpuContext *ctx) {
    uint32_t addr = lo32(ctx->gpr[3]);
    std::lock_guard<std::mutex> hold(g_mem.lock);
    for (MemoryAllocation &a : g_mem.allocs) {
        if (a.used && a.addr == addr) {
            // Must come before the record is cleared, which would lose the size.
            g_mem.live_total -= a.size;
            a = {};
            return CELL_OK;
        }
    }
    return lv2_result(CELL_EINVAL);
}

uint64_t sys_memory_get_page_attribute(PpuContext *ctx) {
    uint32_t addr = lo32(ctx->gpr[3]);
    uint32_t out = lo32(ctx->gpr[4]);
    if (!out_ok(out, 24)) return lv2_result(CELL_EFAULT);
    // Default for addresses outside every live block. The call still succeeds for them and reports
    // 64 KiB pages.
    uint32_t page = 0x10000u;
    {
        std::lock_guard<std::mutex> hold(g_mem.lock);
        for (const MemoryAllocation &a : g_mem.allocs) {
            if (a.used && addr >= a.addr && addr - a.addr < a.size) {
                page = a.page_size;
                break;
            }
        }
    }
    if (out != 0) {
        // The record is 24 bytes: two 64-bit fields, then two 32-bit ones. Only the page size
        // depends on the address.
        vm_poke64(out, 0x40000u);
        vm_poke64(out + 8, 8u);
        vm_poke32(out + 16, page);
        vm_poke32(out + 20, 0u);
    }
    return CELL_OK;
}

uint64_t sys_memory_get_user_memory_size(PpuContext *ctx) {
    uint32_t out = lo32(ctx->gpr[3]);
    if (!out_ok(out, 8)) return lv2_result(CELL_EFAULT);
    std::fprintf(stderr, "[sys_memory] get_user_memory_size()\n");
    uint64_t live;
    {
        std::lock_guard<std::mutex> hold(g_mem.lock);
        live = g_mem.live_total;
    }
    if (out != 0) {
        vm_poke32(out, static_cast<uint32_t>(USER_MEM_QUOTA));
        // With one live block of 0x100000 bytes this reports 0x0D400000 available.
        vm_poke32(out + 4, static_cast<uint32_t>(USER_MEM_QUOTA - live));
    }
    return CELL_OK;
}

uint64_t sys_memory_container_create(PpuContext *ctx) {
    uint32_t out = lo32(ctx->gpr[3]);
    if (!out_ok(out, 4)) return lv2_result(CELL_EFAULT);
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> hold(g_mem.lock);
        for (uint32_t i = 0; i < CONTAINER_COUNT; ++i) {
            if (!g_mem.containers[i].used) {
                g_mem.containers[i] = {1, lo32(ctx->gpr[4]), 0};
                // Ids start at 1, which leaves 0 free to mean that no slot was found.
                id = i + 1;
                break;
            }
        }
    }
    if (id == 0) return lv2_result(CELL_EAGAIN);
    if (out != 0) vm_poke32(out, id);
    return CELL_OK;
}

uint64_t sys_memory_container_destroy(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    std::lock_guard<std::mutex> hold(g_mem.lock);
    // The full 64-bit id is range-checked before it is used as an index, so 0 cannot wrap to a
    // huge index and stray high bits are rejected.
    if (id < 1 || id > CONTAINER_COUNT || !g_mem.containers[id - 1].used) {
        return lv2_result(CELL_ESRCH);
    }
    g_mem.containers[id - 1] = {};
    return CELL_OK;
}

uint64_t sys_memory_container_get_size(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    uint32_t out = lo32(ctx->gpr[4]);
    MemoryContainer c;
    {
        std::lock_guard<std::mutex> hold(g_mem.lock);
        if (id < 1 || id > CONTAINER_COUNT || !g_mem.containers[id - 1].used) {
            return lv2_result(CELL_ESRCH);
        }
        // Copied under the lock so that both values come from the same container even if another
        // thread destroys it before the guest stores. The id is checked before the pointer, so an
        // unknown id gives CELL_ESRCH whatever r4 holds.
        c = g_mem.containers[id - 1];
    }
    if (!out_ok(out, 8)) return lv2_result(CELL_EFAULT);
    if (out != 0) {
        vm_poke32(out, c.size);
        vm_poke32(out + 4, c.used_amount);
    }
    return CELL_OK;
}

uint64_t sys_mmapper_allocate_address(PpuContext *ctx) {
    uint64_t size = ctx->gpr[3];
    // An alignment of 0 means the 64 KiB default.
    uint64_t alignment = ctx->gpr[5] == 0 ? 0x10000u : ctx->gpr[5];
    uint32_t out = lo32(ctx->gpr[6]);
    if (alignment > 0xFFFFFFFFu || !is_pow2(alignment)) return lv2_result(CELL_EINVAL);
    if (size == 0 || size > 0xFFFFFFFFu) return lv2_result(CELL_EINVAL);
    if (!out_ok(out, 4)) return lv2_result(CELL_EFAULT);
    uint32_t a = 0;
    {
        std::lock_guard<std::mutex> hold(g_mem.lock);
        MmapperRegion *slot = nullptr;
        // The record slot is found before the address space is taken, because guest_alloc_locked
        // cannot undo a placement if the table turns out to be full.
        for (MmapperRegion &r : g_mem.regions) {
            if (r.base == 0) {
                slot = &r;
                break;
            }
        }
        if (slot == nullptr) return lv2_result(CELL_ENOMEM);
        // Right after success g_mem.cursor is the end of this placement, including the rounding to
        // the alignment. Using it as the region's end is valid only while the lock is still held.
        a = guest_alloc_locked(size, alignment);
        if (a == 0) return lv2_result(CELL_ENOMEM);
        *slot = {a, static_cast<uint32_t>(g_mem.cursor), a};
    }
    if (out != 0) vm_poke32(out, a);
    return CELL_OK;
}

// Called with host arguments rather than a guest context: out_addr is a host pointer and the CELL
// code is returned without lv2_result's conversion.
uint32_t sys_mmapper_search_and_map(uint32_t start_addr, uint32_t size, uint32_t *out_addr) {
    if (out_addr == nullptr || size == 0) return CELL_EINVAL;
    std::lock_guard<std::mutex> hold(g_mem.lock);
    MmapperRegion *region = nullptr;
    for (MmapperRegion &r : g_mem.regions) {
        if (r.base == 0) continue;
        // A start of 0 accepts the first reserved region in table order; otherwise the region must
        // contain start_addr. Free space is then checked in that region alone.
        if (start_addr == 0 || (r.base <= start_addr && r.end > start_addr)) {
            region = &r;
            break;
        }
    }
    if (region == nullptr) return CELL_EINVAL;
    // Mappings are handed out in whole 1 MiB steps. With the cursor at 0x40000000, a size of
    // 0x180000 gets 0x40000000 and moves the cursor to 0x40200000. A higher start_addr skips the
    // space below it for good.
    uint64_t a = align_up(std::max<uint64_t>(start_addr, region->cursor), 0x100000u);
    uint64_t next = align_up(a + size, 0x100000u);
    if (next > region->end || vm_base == nullptr) return CELL_ENOMEM;
    region->cursor = static_cast<uint32_t>(next);
    *out_addr = static_cast<uint32_t>(a);
    return CELL_OK;
}

uint64_t sys_mmapper_allocate_handle(PpuContext *ctx) {
    uint64_t key = ctx->gpr[3];
    uint32_t out = lo32(ctx->gpr[6]);
    // A size whose 4 KiB round-up leaves 32 bits could never be mapped.
    if (ctx->gpr[4] > 0xFFFFF000u) return lv2_result(CELL_EINVAL);
    uint64_t size = align_up(ctx->gpr[4], 0x1000u);
    if (!out_ok(out, 4)) return lv2_result(CELL_EFAULT);
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> hold(g_mem.lock);
        for (uint32_t i = 0; i < HANDLE_COUNT; ++i) {
            if (!g_mem.handles[i].used) {
                // The key is stored but not searched for, so each successful call makes a new
                // handle even when a key repeats.
                g_mem.handles[i] = {1, static_cast<uint32_t>(size), 0, key};
                id = i + 1;
                break;
            }
        }
    }
    if (id == 0) return lv2_result(CELL_EAGAIN);
    if (out != 0) vm_poke32(out, id);
    return CELL_OK;
}

uint64_t sys_mmapper_map_handle(PpuContext *ctx) {
    uint64_t addr = ctx->gpr[3];
    uint64_t id = ctx->gpr[4];
    uint64_t size = 0;
    {
        std::lock_guard<std::mutex> hold(g_mem.lock);
        if (id < 1 || id > HANDLE_COUNT || !g_mem.handles[id - 1].used) {
            return lv2_result(CELL_ESRCH);
        }
        if (vm_base == nullptr) return lv2_result(CELL_EFAULT);
        // Kept in a local because it is needed again after the lock is released.
        size = g_mem.handles[id - 1].size;
        // Only a region reserved by allocate_address may receive a handle's memory: anywhere else
        // the zero fill below would wipe the executable, a stack or another subsystem's window.
        if (addr > 0xFFFFFFFFu || !inside_region_locked(addr, size)) return lv2_result(CELL_EINVAL);
        if (!vm_range_ok(static_cast<uint32_t>(addr), size)) return lv2_result(CELL_ENOMEM);
        g_mem.handles[id - 1].mapped = static_cast<uint32_t>(addr);
        // Mapping amounts to this zero fill, so mapping over a range already in use clears what
        // the guest had written there.
        std::memset(vm_base + addr, 0, size);
    }
    vm_note_host_write(static_cast<uint32_t>(addr), static_cast<uint32_t>(size));
    return CELL_OK;
}

uint64_t sys_mmapper_allocate_committed(PpuContext *ctx) {
    uint32_t out = lo32(ctx->gpr[3]);
    uint64_t size = ctx->gpr[4];
    if (size == 0) return lv2_result(CELL_EINVAL);
    if (!out_ok(out, 4)) return lv2_result(CELL_EFAULT);
    uint32_t a;
    bool print;
    {
        std::lock_guard<std::mutex> hold(g_mem.lock);
        // No region is recorded for this memory, so sys_mmapper_map_handle and
        // sys_mmapper_search_and_map do not accept its addresses.
        a = guest_alloc_locked(size, 4096);
        if (a == 0) return lv2_result(CELL_ENOMEM);
        // Only the first four calls are logged. The decision is made under the lock because the
        // counter is shared, and the printing waits until the lock is released.
        print = g_mem.committed_prints < 4;
        if (print) ++g_mem.committed_prints;
    }
    if (out != 0) vm_poke32(out, a);
    if (print) {
        std::fprintf(stderr, "[sys_memory] mmapper_allocate_memory size=0x%X -> 0x%08X\n",
                     static_cast<unsigned>(size), a);
    }
    return CELL_OK;
}

uint64_t sys_vm_memory_map(PpuContext *ctx) {
    uint64_t vsize = ctx->gpr[3];
    uint64_t psize = ctx->gpr[4];
    uint32_t out = lo32(ctx->gpr[8]);
    // Areas come in multiples of 32 MiB, up to 256 MiB, which is the entire sys_vm window.
    if (vsize == 0 || vsize % 0x2000000u != 0 || vsize > 0x10000000u) return lv2_result(CELL_EINVAL);
    if (psize == 0 || psize % 0x10000u != 0 || psize > 0xFFFFFFFFu) return lv2_result(CELL_EINVAL);
    if (!out_ok(out, 4)) return lv2_result(CELL_EFAULT);
    uint32_t addr;
    {
        std::lock_guard<std::mutex> hold(g_mem.lock);
        // Eight areas of the smallest size, 0x2000000 each, fill the window exactly, which matches
        // VM_AREA_COUNT.
        if (g_mem.vm_cursor + vsize > VM_AREA_END || vm_base == nullptr) return lv2_result(CELL_ENOMEM);
        VmArea *slot = nullptr;
        for (VmArea &v : g_mem.areas) {
            if (!v.used) {
                slot = &v;
                break;
            }
        }
        if (slot == nullptr) return lv2_result(CELL_ENOMEM);
        addr = static_cast<uint32_t>(g_mem.vm_cursor);
        *slot = {1, addr, static_cast<uint32_t>(vsize), static_cast<uint32_t>(psize)};
        g_mem.vm_cursor += vsize;
    }
    if (out != 0) vm_poke32(out, addr);
    std::fprintf(stderr, "[sys_vm] memory_map(vsize=0x%X, psize=0x%X) -> 0x%08X\n",
                 static_cast<unsigned>(vsize), static_cast<unsigned>(psize), addr);
    return CELL_OK;
}

// The area is found by its exact start address, and the guest memory in it is left untouched.
uint64_t sys_vm_unmap(PpuContext *ctx) {
    uint32_t addr = lo32(ctx->gpr[3]);
    {
        std::lock_guard<std::mutex> hold(g_mem.lock);
        VmArea *area = nullptr;
        for (VmArea &v : g_mem.areas) {
            if (v.used && v.addr == addr) {
                area = &v;
                break;
            }
        }
        if (area == nullptr) return lv2_result(CELL_EINVAL);
        *area = {};
    }
    std::fprintf(stderr, "[sys_vm] unmap(0x%08X)\n", addr);
    return CELL_OK;
}

namespace {

// Shared body of the append and return calls. Only the area's psize counter changes; no guest
// memory is moved, cleared or released.
uint64_t vm_change_memory(PpuContext *ctx, bool append) {
    uint32_t addr = lo32(ctx->gpr[3]);
    uint64_t size = ctx->gpr[4];
    std::lock_guard<std::mutex> hold(g_mem.lock);
    VmArea *area = nullptr;
    for (VmArea &v : g_mem.areas) {
        if (v.used && v.addr == addr) {
            area = &v;
            break;
        }
    }
    if (area == nullptr) return lv2_result(CELL_EINVAL);
    if (size == 0 || size % 0x10000u != 0) return lv2_result(CELL_EINVAL);
    if (append) {
        if (area->psize + size > 0xFFFFFFFFu) return lv2_result(CELL_EINVAL);
        area->psize += static_cast<uint32_t>(size);
    } else {
        // Returning everything is allowed and leaves 0; asking for more than psize is refused, so
        // the subtraction cannot wrap.
        if (area->psize < size) return lv2_result(CELL_EINVAL);
        area->psize -= static_cast<uint32_t>(size);
    }
    return CELL_OK;
}

}  // namespace

uint64_t sys_vm_append_memory(PpuContext *ctx) { return vm_change_memory(ctx, true); }

uint64_t sys_vm_return_memory(PpuContext *ctx) { return vm_change_memory(ctx, false); }

uint64_t sys_process_is_spu_lock_line_reservation_address(PpuContext *ctx) {
    uint32_t addr = lo32(ctx->gpr[3]);
    uint64_t flags = ctx->gpr[4];
    if (flags < 1 || flags > 3) return lv2_result(CELL_EINVAL);
    // The answer depends on the top four address bits, that is on the 256 MiB segment: 0x10F00000
    // falls in case 0x1.
    switch (addr >> 28) {
        case 0x0:
        case 0x1:
        case 0x2:
        case 0xC:
        case 0xE:
            return CELL_OK;
        case 0xD:
            return lv2_result(CELL_EPERM);
        case 0xF:
            // Bit 0 of flags decides here: 1 and 3 are refused, 2 is accepted.
            return (flags & 1) ? lv2_result(CELL_EPERM) : CELL_OK;
        // This segment is exactly the sys_vm window. Both outcomes are errors, but an address in a
        // mapped area gives CELL_EPERM and an unmapped one CELL_EINVAL.
        case 0x6: {
            std::lock_guard<std::mutex> hold(g_mem.lock);
            for (const VmArea &v : g_mem.areas) {
                if (v.used && addr >= v.addr && addr - v.addr < v.vsize) return lv2_result(CELL_EPERM);
            }
            return lv2_result(CELL_EINVAL);
        }
        default:
            return lv2_result(CELL_EINVAL);
    }
}

uint32_t prx_export_lookup(uint32_t) { return 0; }

// Returns the memory tables to their empty state and installs the handlers. With the cursor back
// at ALLOC_BASE, addresses handed out earlier can be handed out again. The vm areas and their
// cursor are left to lv2_vm_register.
void lv2_memory_register(Lv2SyscallHandler *table) {
    {
        std::lock_guard<std::mutex> hold(g_mem.lock);
        std::fill(std::begin(g_mem.allocs), std::end(g_mem.allocs), MemoryAllocation{});
        std::fill(std::begin(g_mem.containers), std::end(g_mem.containers), MemoryContainer{});
        std::fill(std::begin(g_mem.handles), std::end(g_mem.handles), MmapperHandle{});
        std::fill(std::begin(g_mem.regions), std::end(g_mem.regions), MmapperRegion{});
        g_mem.live_total = 0;
        g_mem.cursor = ALLOC_BASE;
        g_mem.committed_prints = 0;
    }
    table[14] = sys_process_is_spu_lock_line_reservation_address;
    table[348] = sys_memory_allocate;
    table[349] = sys_memory_free;
    table[352] = sys_memory_get_user_memory_size;
    table[351] = sys_memory_get_page_attribute;
    table[324] = sys_memory_container_create;
    table[325] = sys_memory_container_destroy;
    table[343] = sys_memory_container_get_size;
    table[330] = sys_mmapper_allocate_address;
    table[331] = answer_zero;
    table[332] = sys_mmapper_allocate_handle;
    table[334] = sys_mmapper_map_handle;
    table[341] = sys_mmapper_allocate_committed;
    table[342] = answer_zero;
}

void lv2_vm_register(Lv2SyscallHandler *table) {
    {
        std::lock_guard<std::mutex> hold(g_mem.lock);
        std::fill(std::begin(g_mem.areas), std::end(g_mem.areas), VmArea{});
        g_mem.vm_cursor = VM_AREA_BASE;
    }
    table[300] = sys_vm_memory_map;
    // Calls 300 and 313 share one handler, so both take the same registers, with the out pointer
    // in r8.
    table[313] = sys_vm_memory_map;
    table[301] = sys_vm_unmap;
    table[302] = sys_vm_append_memory;
    table[303] = sys_vm_return_memory;
    // Calls 304 to 310 inclusive report success and write nothing to the guest.
    for (uint32_t n = 304; n <= 310; ++n) table[n] = answer_zero;
}
