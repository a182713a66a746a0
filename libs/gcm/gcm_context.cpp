// cellGcmInit, the system command-buffer context and the map calls.
//
// The IO map is two page tables of 1 MiB pages (guest page -> IO page and back) plus the mapping
// slots the map calls fill; it is the RSX's (gpu/rsx/gcm_iomap.h), and this library is its only
// writer. The walker, the 2D engine and the renderer read the tables and GcmConfig from other
// threads without a lock, so every entry and every configuration word is one atomic value: a reader
// sees the old or the new entry, never half of one. The writers (Init and the map calls) are
// serialised among themselves, so two racing calls cannot take the same slot.
#include "libs/gcm/gcm_context.h"

#include "libs/gcm/gcm_hle.h"

#include "gpu/rsx/gcm_resync.h"
#include "gpu/rsx/gcm_walker.h"
#include "gpu/rsx/rsx_engine.h"
#include "gpu/rsx/rsx_fetch.h"
#include "gpu/rsx/rsx_switches.h"
#include "libs/gcm/gcm_fifo.h"
#include "libs/gcm/gcm_flip.h"
#include "libs/gcm/gcm_hooks.h"
#include "libs/gcm/gcm_internal.h"
#include "runtime/env_switch.h"
#include "runtime/hle/hle_overrides.h"
#include "runtime/memory/resv.h"
#include "runtime/spu/spu_hooks.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

constexpr uint32_t GCM_MEMORY_FREQUENCY = 650000000u;
constexpr uint32_t GCM_CORE_FREQUENCY = 500000000u;

// 256 MiB, or IO pages 0 to 255 of 1 MiB each. The page searches below end at 255 for the same
// reason.
constexpr uint32_t GCM_MAX_IO_MAP = 0x10000000u;

// Command buffers smaller than this get this size.
constexpr uint32_t GCM_MIN_COMMAND_SIZE = 0x10000u;
// Used when cellGcmSetupContext has to allocate the IO area itself and was given a size of zero.
constexpr uint32_t GCM_DEFAULT_IO_SIZE = 0x100000u;
constexpr uint32_t GCM_IO_ALIGNMENT = 0x100000u;
constexpr uint32_t GCM_CONTEXT_SIZE = 16;
constexpr uint32_t GCM_DESCRIPTOR_SIZE = 8;

// What cellGcmGetConfiguration reports; the local address is the RSX's (g_gcm_iomap), since the
// resolvers add it.
struct GcmConfig {
    // Each word is atomic alone, not as a group: a reader that loads several of them during Init
    // or Terminate can get some old and some new values.
    std::atomic<uint32_t> io_address;
    std::atomic<uint32_t> local_size;
    std::atomic<uint32_t> io_size;
    std::atomic<uint32_t> memory_frequency;
    std::atomic<uint32_t> core_frequency;
    // Set last by Init and cleared first by Terminate. While it is 1 a second Init fails, and
    // while it is 0 MapMainMemory and the auto-map in address_to_offset refuse.
    std::atomic<uint8_t> initialised;
};

GcmConfig s_config;
// Bytes claimed through cellGcmReserveIoMapSize. It is a running total that the Reserve and
// Unreserve calls check against; Init and Terminate set it back to 0.
std::atomic<uint32_t> s_reserved_io_size;
// Not recursive. Functions ending in _locked, and the small slot and page helpers, expect the
// caller to hold it; address_to_offset and unmap_slot take it themselves, so calling them with it
// held would deadlock.
std::mutex s_map_lock;
// Both set by cellGcmSetupContext: the game's gCellGcmCurrentContext variable and the context the
// system allocated. Kept across Init and Terminate.
std::atomic<uint32_t> s_current_context_var;
std::atomic<uint32_t> s_system_context;
// Set by cellGcm_syscall_bringup and left alone by Terminate, so it outlives an Init and Terminate
// cycle.
std::atomic<uint32_t> s_syscall_walker;

// Environment switches cached after their first use. The value -1 means not read yet, which is
// what gcm_reset_switches_for_test puts back to force a new read.
struct ContextSwitches {
    std::atomic<int> repoint{-1};
    std::atomic<int> a2o_dbg{-1};  // -1 unread, else the count
    std::atomic<int> a2o_faildbg{-1};
};
ContextSwitches s_switches;

// Counts how often the diagnostic lines of address_to_offset have come up, so that each kind stops
// after its limit.
struct ContextLog {
    std::atomic<uint32_t> a2o_calls;
    std::atomic<uint32_t> a2o_failures;
};
ContextLog s_log;

// Entries are filled with the unmapped marker and not with 0, because 0 is a real page number:
// Init maps its region from IO page 0 upwards.
void tables_clear() {
    for (uint32_t i = 0; i < GCM_PAGE_ENTRIES; i++) {
        gcm_page_set(g_gcm_iomap.ea_to_io, i, GCM_PAGE_UNMAPPED);
        gcm_page_set(g_gcm_iomap.io_to_ea, i, GCM_PAGE_UNMAPPED);
    }
}

void slots_clear() {
    for (GcmIoMapping &slot : g_gcm_iomap.slots) {
        slot.used.store(0, std::memory_order_release);
        slot.address.store(0, std::memory_order_relaxed);
        slot.io_offset.store(0, std::memory_order_relaxed);
        slot.size.store(0, std::memory_order_relaxed);
    }
}

// Publishes a slot: used is written last with release order, so a reader that loads used with
// acquire and sees 1 also sees the matching address, offset and size. The caller holds s_map_lock
// and raises mapping_count itself.
void slot_fill(GcmIoMapping &slot, uint32_t address, uint32_t io_offset, uint32_t size) {
    slot.address.store(address, std::memory_order_relaxed);
    slot.io_offset.store(io_offset, std::memory_order_relaxed);
    slot.size.store(size, std::memory_order_relaxed);
    slot.used.store(1, std::memory_order_release);
}

// Returns the first unused slot without claiming it. The lock must stay held until slot_fill marks
// it used, or a second caller would get the same one; nullptr means that all are taken.
GcmIoMapping *free_slot() {
    for (GcmIoMapping &slot : g_gcm_iomap.slots) {
        if (slot.used.load(std::memory_order_acquire) == 0) return &slot;
    }
    return nullptr;
}

// Both tables for pages ea >> 20 .. and io >> 20 .., as many as the byte count covers.
void map_pages(uint32_t ea, uint32_t io, uint64_t bytes) {
    // Rounds up to whole pages, so 0x180000 bytes cover 2 pages. The 64-bit sum keeps a size close
    // to 4 GiB from wrapping to a small count.
    uint64_t pages = (bytes + GCM_PAGE_SIZE - 1) >> GCM_PAGE_SHIFT;
    uint32_t ea_page = ea >> GCM_PAGE_SHIFT, io_page = io >> GCM_PAGE_SHIFT;
    // The run is cut off where either table ends, so a range that is too long maps its leading
    // part and drops the rest.
    for (uint64_t i = 0; i < pages && ea_page + i < GCM_PAGE_ENTRIES && io_page + i < GCM_PAGE_ENTRIES; i++) {
        gcm_page_set(g_gcm_iomap.ea_to_io, static_cast<uint32_t>(ea_page + i), static_cast<uint16_t>(io_page + i));
        gcm_page_set(g_gcm_iomap.io_to_ea, static_cast<uint32_t>(io_page + i), static_cast<uint16_t>(ea_page + i));
    }
}

// Takes page numbers, not addresses, and clears both directions together. The run has to be
// contiguous in guest and in IO space, as map_pages lays it out.
void unmap_pages(uint32_t ea_page, uint32_t io_page, uint32_t pages) {
    for (uint32_t i = 0; i < pages; i++) {
        gcm_page_set(g_gcm_iomap.ea_to_io, ea_page + i, GCM_PAGE_UNMAPPED);
        gcm_page_set(g_gcm_iomap.io_to_ea, io_page + i, GCM_PAGE_UNMAPPED);
    }
}

// Brings the library from reset to a usable state; the caller holds s_map_lock. The command size
// is only logged here, as the command buffer is laid out by cellGcmSetupContext.
uint32_t init_locked(uint32_t cmd_size, uint32_t io_size, uint32_t io_addr) {
    std::printf("[cellGcmSys] Init(cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%08X)\n", cmd_size, io_size, io_addr);
    // A repeated Init fails before anything is touched, so existing mappings and the FIFO position
    // survive it.
    if (s_config.initialised.load(std::memory_order_acquire) != 0) {
        std::puts("[cellGcmSys] WARNING: already initialized");
        return GCM_ERROR_FAILURE;
    }

    gcm_flip_reset_for_init();
    slots_clear();
    gcm_tables_reset();

    g_gcm_iomap.local_address.store(GCM_LOCAL_ADDRESS, std::memory_order_release);
    s_config.local_size.store(GCM_LOCAL_SIZE, std::memory_order_release);
    s_config.io_address.store(io_addr, std::memory_order_release);
    s_config.io_size.store(io_size, std::memory_order_release);
    s_config.memory_frequency.store(GCM_MEMORY_FREQUENCY, std::memory_order_release);
    s_config.core_frequency.store(GCM_CORE_FREQUENCY, std::memory_order_release);
    g_gcm_iomap.mapping_count.store(0, std::memory_order_release);
    // The tables must be emptied before the IO region is entered below, since clearing them
    // afterwards would erase its pages.
    tables_clear();
    s_reserved_io_size.store(0, std::memory_order_release);

    if (io_addr != 0 && io_size != 0) {
        // The IO region starts at IO offset 0. Pages of a region running past 4 GiB have no guest
        // page to map to; they stay unmapped rather than resolving to wrapped-around addresses.
        uint64_t pages = (static_cast<uint64_t>(io_size) + GCM_PAGE_SIZE - 1) >> GCM_PAGE_SHIFT;
        // With io_addr 0xFFF00000 and io_size 0x200000, first is 0xFFF and pages is 2: IO page 0
        // maps to guest page 0xFFF, and the second page would be 0x1000, past 4 GiB, so the loop
        // stops.
        uint32_t first = io_addr >> GCM_PAGE_SHIFT;
        for (uint64_t i = 0; i < pages && first + i < GCM_ADDRESS_PAGES; i++) {
            gcm_page_set(g_gcm_iomap.ea_to_io, static_cast<uint32_t>(first + i), static_cast<uint16_t>(i));
            gcm_page_set(g_gcm_iomap.io_to_ea, static_cast<uint32_t>(i), static_cast<uint16_t>(first + i));
        }
        // The region takes slot 0, which is known to be free after slots_clear, and counts as an
        // ordinary mapping: the unmap calls can find it and it lowers the maximum map size.
        slot_fill(g_gcm_iomap.slots[0], io_addr, 0, io_size);
        g_gcm_iomap.mapping_count.store(1, std::memory_order_release);
    }

    // Equal put and get values mean an empty FIFO, so nothing is pending when the game starts to
    // write commands.
    gcm_control_store(GCM_PUT_OFFSET, 0);
    gcm_control_store(GCM_GET_OFFSET, 0);
    gcm_control_store(GCM_REF_OFFSET, 0);

    // Ranges noted earlier are dropped before the hook goes in; the other order could throw away a
    // write noted by the new hook.
    gcm_spu_push_ranges_clear();
    spu_put_hook.store(gcm_note_spu_write, std::memory_order_release);

    // Stored last with release order: a thread that sees 1 through an acquire load also sees the
    // configuration, tables and slots written above.
    s_config.initialised.store(1, std::memory_order_release);
    return GCM_OK;
}

// Reads the A2O_DBG setting once and caches it. Negative input is turned into 0, since a cached
// negative value would count as unread and be fetched again on every call.
uint32_t a2o_dbg_count() {
    int v = s_switches.a2o_dbg.load(std::memory_order_relaxed);
    if (v < 0) {
        v = static_cast<int>(env_number("A2O_DBG", 0, 10));
        if (v < 0) v = 0;
        s_switches.a2o_dbg.store(v, std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(v);
}

// 0 on success with the offset in *offset; else the code (the out word gets 0).
uint32_t address_to_offset(uint32_t ea, uint32_t *offset) {
    // The call counter moves only while the switch is on and guest memory exists, so the first n
    // calls counted are those that can be logged.
    if (uint32_t n = a2o_dbg_count(); n != 0 && vm_base != nullptr &&
                                      s_log.a2o_calls.fetch_add(1, std::memory_order_relaxed) < n) {
        uint32_t nonzero = 0;
        // Samples every 13th byte: the last offset is 13 * 78 = 1014, which stays inside the first
        // 1 KiB.
        for (uint32_t k = 0; k < 79; k++) nonzero += vm_peek8(ea + 13 * k) != 0 ? 1 : 0;
        std::fprintf(stderr, "[A2O] ea=0x%08X  (first 1KB nonzero=%u/79)\n", ea, nonzero);
    }
    // The lookup goes from local memory to the page table, then to the configured IO window, and
    // only then maps a new page. The first three steps take no lock, so repeated lookups of known
    // addresses do not wait for the writers.
    uint32_t local = g_gcm_iomap.local_address.load(std::memory_order_acquire);
    uint32_t local_size = s_config.local_size.load(std::memory_order_acquire);
    // Testing the lower bound first keeps the subtraction from wrapping, and comparing the
    // difference avoids an overflowing end address. With a local size of 0, as after Terminate, no
    // address matches.
    if (ea >= local && ea - local < local_size) {
        uint32_t off = ea - local;
        // Marks the 1 MiB page of local memory that was asked for. The bound keeps the index at
        // 1023 or below, as 0x3FFFFFFF >> 20 is 0x3FF.
        if (off <= 0x3FFFFFFFu) g_gcm_iomap.local_marks[off >> GCM_PAGE_SHIFT].store(1, std::memory_order_release);
        *offset = off;
        return GCM_OK;
    }
    // The page number is replaced and the low 20 bits are kept. For ea 0x20345678 whose guest page
    // 0x203 maps to IO page 5, the offset is 0x00545678.
    if (uint16_t page = gcm_io_page_of(ea); page != GCM_PAGE_UNMAPPED) {
        *offset = (ea & GCM_PAGE_MASK) | static_cast<uint32_t>(page) << GCM_PAGE_SHIFT;
        return GCM_OK;
    }
    uint32_t io_addr = s_config.io_address.load(std::memory_order_acquire);
    uint32_t io_size = s_config.io_size.load(std::memory_order_acquire);
    // Covers addresses inside the configured window whose table entry is unmapped. The end is
    // computed in 64 bits, so a window that ends exactly at 4 GiB does not wrap to 0; a window of
    // size 0 matches nothing.
    if (ea >= io_addr && static_cast<uint64_t>(ea) < static_cast<uint64_t>(io_addr) + io_size) {
        *offset = ea - io_addr;
        return GCM_OK;
    }

    *offset = 0;
    // The first MiB holds null and small bad pointers, and auto-mapping it would turn them into
    // valid offsets. A page 0 that was mapped explicitly has already been answered above.
    if (ea <= 0xFFFFFu) {
        std::printf("[cellGcmSys] AddressToOffset REFUSED: ea 0x%08X is not a mappable address (page 0)\n", ea);
        return GCM_ERROR_INVALID_VALUE;
    }
    // Auto-mapping is limited to addresses below local memory. An address at or above it that
    // failed the range test has no main memory page to map.
    uint32_t limit = local != 0 ? local : 0x40000000u;
    if (ea >= limit || s_config.initialised.load(std::memory_order_acquire) == 0) {
        std::printf("[cellGcmSys] WARNING: AddressToOffset failed for 0x%08X\n", ea);
        if (env_switch_present(&s_switches.a2o_faildbg, "A2O_FAILDBG") &&
            s_log.a2o_failures.fetch_add(1, std::memory_order_relaxed) < 12)
            std::fprintf(stderr, "[A2O] FAILED ea=0x%08X (not in local or IO space)%c", ea, '\n');
        return GCM_ERROR_FAILURE;
    }

    // From here on the tables change, so the search for a page and its claim have to happen under
    // one hold of the lock.
    std::lock_guard<std::mutex> hold(s_map_lock);
    // Another thread may have mapped the page meanwhile.
    if (uint16_t page = gcm_io_page_of(ea); page != GCM_PAGE_UNMAPPED) {
        *offset = (ea & GCM_PAGE_MASK) | static_cast<uint32_t>(page) << GCM_PAGE_SHIFT;
        return GCM_OK;
    }
    uint32_t page = 0;
    // Here 0 stands for nothing found, which works because the search starts at 1 and never hands
    // out IO page 0.
    for (uint32_t p = 1; p <= 255 && page == 0; p++) {
        if (gcm_page_get(g_gcm_iomap.io_to_ea, p) == GCM_PAGE_UNMAPPED) page = p;
    }
    if (page == 0) {
        std::printf("[cellGcmSys] AddressToOffset: no free IO page to auto-map ea 0x%08X\n", ea);
        return GCM_ERROR_FAILURE;
    }
    // Both directions are written, since offset lookups read one table and IoOffsetToAddress reads
    // the other. If IO page 1 is the first free one, ea 0x01234567 enters guest page 0x012 and
    // gets offset 0x00134567.
    gcm_page_set(g_gcm_iomap.ea_to_io, ea >> GCM_PAGE_SHIFT, static_cast<uint16_t>(page));
    gcm_page_set(g_gcm_iomap.io_to_ea, page, static_cast<uint16_t>(ea >> GCM_PAGE_SHIFT));
    // The slot records the whole 1 MiB page and its base address, so the unmap calls can release
    // it later. Running out of slots does not fail the call: the table entries stand and the
    // offset is still returned.
    if (GcmIoMapping *slot = free_slot()) {
        slot_fill(*slot, ea & 0xFFF00000u, page << GCM_PAGE_SHIFT, 0x100000u);
        g_gcm_iomap.mapping_count.fetch_add(1, std::memory_order_acq_rel);
    } else {
        std::printf("[cellGcmSys] WARNING: auto-map has no free IO mapping slot; the FIFO will not be able to walk "
                    "io 0x%08X\n",
                    page << GCM_PAGE_SHIFT);
    }
    std::printf("[cellGcmSys] AddressToOffset: auto-mapped ea 0x%08X -> io 0x%08X\n", ea & 0xFFF00000u,
                page << GCM_PAGE_SHIFT);
    *offset = (ea & GCM_PAGE_MASK) | page << GCM_PAGE_SHIFT;
    return GCM_OK;
}

// The first run of count free IO pages in 1..255, as an IO offset; false when none.
bool find_free_io_run(uint64_t count, uint32_t *io) {
    // Length of the free stretch that ends at the current page; a page in use sets it back to 0.
    uint64_t run = 0;
    for (uint32_t p = 1; p <= 255; p++) {
        run = gcm_page_get(g_gcm_iomap.io_to_ea, p) == GCM_PAGE_UNMAPPED ? run + 1 : 0;
        // The start is counted back from the last page. With page 1 in use, pages 2 to 4 free and
        // count 3, the match comes at p = 4 and gives (4 + 1 - 3) << 20 = 0x200000. A count of 0
        // never matches.
        if (run != 0 && run == count) {
            *io = (p + 1 - static_cast<uint32_t>(count)) << GCM_PAGE_SHIFT;
            return true;
        }
    }
    return false;
}

// Records one mapping at an IO offset chosen by the caller, who must hold s_map_lock. All refusals
// come before the first write, so a failed call leaves slots and tables as they were.
uint32_t map_ea_io_locked(uint32_t ea, uint32_t io, uint32_t size) {
    std::printf("[cellGcmSys] MapEaIoAddress(ea=0x%08X, io=0x%08X, size=0x%X)\n", ea, io, size);
    if ((ea & GCM_PAGE_MASK) != 0 || (io & GCM_PAGE_MASK) != 0) {
        std::printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X / io 0x%08X not 1MB aligned\n", ea, io);
        return GCM_ERROR_INVALID_ALIGNMENT;
    }
    if (size == 0 || (size & GCM_PAGE_MASK) != 0) {
        std::printf("[cellGcmSys] MapEaIoAddress REFUSED: size 0x%X is not a non-zero multiple of 1MB\n", size);
        return GCM_ERROR_INVALID_ALIGNMENT;
    }
    // This test compares start addresses alone; cellGcmMapEaIoAddressWithFlags_hle compares whole
    // ranges before it calls here.
    for (const GcmIoMapping &slot : g_gcm_iomap.slots) {
        if (slot.used.load(std::memory_order_acquire) != 0 && slot.address.load(std::memory_order_relaxed) == ea) {
            std::printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X is already mapped\n", ea);
            return GCM_ERROR_ADDRESS_OVERWRAP;
        }
    }
    GcmIoMapping *slot = free_slot();
    if (slot == nullptr) {
        std::puts("[cellGcmSys] MapEaIoAddress REFUSED: no free IO mapping slots");
        return GCM_ERROR_FAILURE;
    }
    // The size is a non-zero multiple of 1 MiB by now, so the slot and the pages entered by
    // map_pages describe exactly the same range.
    slot_fill(*slot, ea, io, size);
    g_gcm_iomap.mapping_count.fetch_add(1, std::memory_order_acq_rel);
    map_pages(ea, io, size);
    return GCM_OK;
}

// Unmaps the first used slot whose guest address (by_io false) or IO offset (true) is key.
uint32_t unmap_slot(uint32_t key, bool by_io) {
    // Held over search and release, so that no other writer can reuse the slot halfway through.
    std::lock_guard<std::mutex> hold(s_map_lock);
    for (GcmIoMapping &slot : g_gcm_iomap.slots) {
        if (slot.used.load(std::memory_order_acquire) == 0) continue;
        uint32_t ea = slot.address.load(std::memory_order_relaxed);
        uint32_t io = slot.io_offset.load(std::memory_order_relaxed);
        // The key has to be the start of a mapping; an address or offset further inside one is not
        // found and ends in GCM_ERROR_FAILURE.
        if ((by_io ? io : ea) != key) continue;
        if (by_io) {
            std::printf("[cellGcmSys] UnmapIoAddress(io=0x%08X)\n", key);
        } else {
            std::printf("[cellGcmSys] UnmapEaIoAddress(ea=0x%08X)\n", key);
        }
        uint32_t size = slot.size.load(std::memory_order_relaxed);
        // The pages are taken from the slot's own address and offset, so both tables are cleared
        // whichever kind of key was given.
        if (size >= GCM_PAGE_SIZE) unmap_pages(ea >> GCM_PAGE_SHIFT, io >> GCM_PAGE_SHIFT, size >> GCM_PAGE_SHIFT);
        // Only the used flag is dropped. Address, offset and size keep their old values until the
        // next slot_fill, so they mean nothing without checking used first.
        slot.used.store(0, std::memory_order_release);
        g_gcm_iomap.mapping_count.fetch_sub(1, std::memory_order_acq_rel);
        return GCM_OK;
    }
    return GCM_ERROR_FAILURE;
}

// Summed in 64 bits because slot sizes are 32-bit values whose total may pass 4 GiB.
uint64_t used_slot_bytes() {
    uint64_t sum = 0;
    for (const GcmIoMapping &slot : g_gcm_iomap.slots) {
        if (slot.used.load(std::memory_order_acquire) != 0) sum += slot.size.load(std::memory_order_relaxed);
    }
    return sum;
}

// IO space left after all used slots, with 0 instead of a wrapped value when they exceed the
// limit. Slots of 0x100000 and 0x400000 bytes leave 0x0FB00000.
uint32_t max_io_map_size() {
    uint64_t used = used_slot_bytes();
    return used > GCM_MAX_IO_MAP ? 0u : static_cast<uint32_t>(GCM_MAX_IO_MAP - used);
}

}  // namespace

// Takes the lock around init_locked and returns its plain code; the firmware row below passes that
// through gcm_code for the guest.
uint32_t cellGcmInit(uint32_t cmd_size, uint32_t io_size, uint32_t io_addr) {
    gcm_register();
    std::lock_guard<std::mutex> hold(s_map_lock);
    return init_locked(cmd_size, io_size, io_addr);
}

uint64_t cellGcmInit_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t) {
    return gcm_code(cellGcmInit(hle_lo32(r3), hle_lo32(r4), hle_lo32(r5)));
}

// Runs Init and builds the four-word context the game writes commands through: begin, end, current
// and callback. Memory comes from alloc and guest writes go through store, so a caller can supply
// its own. Returns the context address, or 0 when the IO area or the context could not be
// allocated.
uint32_t cellGcmSetupContext(uint32_t current_ctx_var, uint32_t cmd_size, uint64_t io_size, uint64_t io_addr,
                             GcmAllocFn alloc, GcmStoreFn store) {
    // Guest arguments arrive in 64-bit registers; only their low words are guest values.
    uint32_t io_size32 = static_cast<uint32_t>(io_size);
    uint32_t io_addr32 = static_cast<uint32_t>(io_addr);
    uint32_t command_size = cmd_size < GCM_MIN_COMMAND_SIZE + 1 ? GCM_MIN_COMMAND_SIZE : cmd_size;

    // A given address is used as it is. Without an allocator Init still runs, but there is nowhere
    // to put a context, so the answer is 0.
    if (io_addr32 != 0 || alloc == nullptr) {
        cellGcmInit(command_size, io_size32, io_addr32);
        if (alloc == nullptr) return 0;
    } else {
        // A zero IO size still gets a 1 MiB area, and Init maps what was allocated: mapping nothing
        // would leave the command buffer outside the IO map, unreachable for the walker.
        if (io_size32 == 0) io_size32 = GCM_DEFAULT_IO_SIZE;
        // Init maps whole 1 MiB pages starting at the page that contains this address; an
        // unaligned start would not lie at IO offset 0.
        io_addr32 = alloc(io_size32, GCM_IO_ALIGNMENT);
        // Without an IO area the context's buffer would start at guest address 0.
        if (io_addr32 == 0) return 0;
        // The system path ignores Init's answer: a second setup still gets a fresh context.
        cellGcmInit(command_size, io_size32, io_addr32);
    }

    uint32_t context = alloc(GCM_CONTEXT_SIZE, GCM_CONTEXT_SIZE);
    // Without a store function the context stays unwritten, and it is not recorded for
    // cellGcmSetDefaultCommandBuffer either.
    if (context == 0 || store == nullptr) return context;
    // Current starts equal to begin, meaning an empty buffer. For an IO area at 0x20000000 and a
    // requested command size of 0x8000, which is raised to 0x10000, the words are 0x20000000,
    // 0x20010000 and 0x20000000.
    store(context + 0, io_addr32);
    store(context + 4, io_addr32 + command_size);
    store(context + 8, io_addr32);

    // A guest function pointer refers to a descriptor holding the code address and the TOC value,
    // not to the code itself, so the callback needs these two words. If the allocation fails, the
    // callback word becomes 0.
    uint32_t descriptor = alloc(GCM_DESCRIPTOR_SIZE, GCM_DESCRIPTOR_SIZE);
    if (descriptor != 0) {
        store(descriptor + 0, GCM_CONTROL_BASE + GCM_WRAP_CALLBACK_OFFSET);
        store(descriptor + 4, 0);
    }
    store(context + 12, descriptor);

    // Done after the context is filled, so the game's variable never points to a half-written one.
    // A variable address of 0 skips the write.
    if (current_ctx_var != 0) store(current_ctx_var, context);

    s_current_context_var.store(current_ctx_var, std::memory_order_release);
    s_system_context.store(context, std::memory_order_release);
    return context;
}

// Undoes Init under the same lock. The initialised flag drops first, so calls that test it begin
// to refuse before the addresses, slots and tables are emptied. Afterwards cellGcmInit is accepted
// again.
void cellGcmTerminate() {
    std::puts("[cellGcmSys] Terminate");
    std::lock_guard<std::mutex> hold(s_map_lock);
    s_config.initialised.store(0, std::memory_order_release);
    gcm_flip_reset_for_terminate();
    s_reserved_io_size.store(0, std::memory_order_release);
    g_gcm_iomap.local_address.store(0, std::memory_order_release);
    s_config.io_address.store(0, std::memory_order_release);
    s_config.local_size.store(0, std::memory_order_release);
    s_config.io_size.store(0, std::memory_order_release);
    s_config.memory_frequency.store(0, std::memory_order_release);
    s_config.core_frequency.store(0, std::memory_order_release);
    slots_clear();
    gcm_tables_reset();
    g_gcm_iomap.mapping_count.store(0, std::memory_order_release);
    tables_clear();
}

uint32_t cellGcm_current_context_var() {
    return s_current_context_var.load(std::memory_order_acquire);
}

uint32_t cellGcm_system_context() {
    return s_system_context.load(std::memory_order_acquire);
}

// ---- Services of the RSX system calls ------------------------------------------------------------

uint32_t cellGcm_syscall_bringup(uint32_t local_size) {
    gcm_rsx_hooks_install();
    // Init runs without an IO area here, since mappings arrive later through
    // cellGcm_syscall_iomap. If another thread initialises in between, Init notices it under the
    // lock and its failure code is ignored.
    if (s_config.initialised.load(std::memory_order_acquire) == 0) cellGcmInit(0x10000, 0, 0);
    // Has to follow Init, which would overwrite it with GCM_LOCAL_SIZE. A size of 0 keeps the
    // present value.
    if (local_size != 0) s_config.local_size.store(local_size, std::memory_order_release);
    s_syscall_walker.store(1, std::memory_order_release);
    return g_gcm_iomap.local_address.load(std::memory_order_acquire);
}

void cellGcm_syscall_iomap(uint32_t ea, uint32_t io, uint32_t size) {
    std::lock_guard<std::mutex> hold(s_map_lock);
    // The tables are filled even when no slot is free, so offset lookups work for the range either
    // way.
    map_pages(ea, io, size);
    if (GcmIoMapping *slot = free_slot()) {
        slot_fill(*slot, ea, io, size);
        g_gcm_iomap.mapping_count.fetch_add(1, std::memory_order_acq_rel);
    }
    // Bring-up initialises with an IO size of 0, so the first mapping made this way becomes the IO
    // window that gcm_config reports; later ones leave it as it is.
    if (s_config.io_size.load(std::memory_order_acquire) == 0) {
        s_config.io_address.store(ea, std::memory_order_release);
        s_config.io_size.store(size, std::memory_order_release);
    }
}

uint32_t cellGcm_syscall_iounmap(uint32_t io, uint32_t size) {
    std::lock_guard<std::mutex> hold(s_map_lock);
    // Only the IO offset is given, so the guest page is read back from the table. Its first entry
    // stands for the whole run, which is taken as contiguous.
    uint16_t ea_page = gcm_page_get(g_gcm_iomap.io_to_ea, io >> GCM_PAGE_SHIFT);
    if (!gcm_page_usable(ea_page)) return 0;
    if (size >= GCM_PAGE_SIZE) unmap_pages(ea_page, io >> GCM_PAGE_SHIFT, size >> GCM_PAGE_SHIFT);
    // The result is the guest base address of the range, not an error code; 0 means that the
    // offset had no usable mapping.
    return static_cast<uint32_t>(ea_page) << GCM_PAGE_SHIFT;
}

// The get value goes to the control register and to the walker as well, so both start from the
// same position.
void cellGcm_syscall_set_fifo(uint32_t put, uint32_t get) {
    gcm_control_store(GCM_PUT_OFFSET, put);
    gcm_control_store(GCM_GET_OFFSET, get);
    gcm_walker_set_get(get);
}

bool cellGcm_syscall_walker_enabled() {
    return s_syscall_walker.load(std::memory_order_acquire) != 0;
}

// ---- Views -------------------------------------------------------------------------------------

void gcm_reset_switches_for_test() {
    // Back to unread, so the next use reads the environment again. The counters in s_log are not
    // reset, so log lines already used up stay used up.
    s_switches.repoint.store(-1);
    s_switches.a2o_dbg.store(-1);
    s_switches.a2o_faildbg.store(-1);
    gcm_flip_reset_switches();
    gcm_fifo_reset_switches();
    rsx_switches_reset();
    rsx_engine_reset_switches();
    rsx_fetch_reset_switches();
}

// Copies the configuration word by word without the lock, so a copy taken during Init or Terminate
// can mix old and new values.
GcmConfigView gcm_config() {
    GcmConfigView v;
    v.local_address = g_gcm_iomap.local_address.load(std::memory_order_acquire);
    v.io_address = s_config.io_address.load(std::memory_order_acquire);
    v.local_size = s_config.local_size.load(std::memory_order_acquire);
    v.io_size = s_config.io_size.load(std::memory_order_acquire);
    v.memory_frequency = s_config.memory_frequency.load(std::memory_order_acquire);
    v.core_frequency = s_config.core_frequency.load(std::memory_order_acquire);
    v.initialised = s_config.initialised.load(std::memory_order_acquire) != 0;
    return v;
}

uint32_t gcm_reserved_io_size() {
    return s_reserved_io_size.load(std::memory_order_acquire);
}

// ---- Firmware rows -----------------------------------------------------------------------------

uint64_t cellGcmSetupContext_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    // The guest's r7/r8 are not host routines: the row builds the context as _cellGcmInitBody does.
    return cellGcmSetupContext(hle_lo32(r3), hle_lo32(r4), r5, r6, guest_bump_alloc, guest_store32_callback);
}

uint64_t cellGcmTerminate_hle(GCM_MAIN_ARGS) {
    cellGcmTerminate();
    return 0;
}

uint64_t cellGcmGetConfiguration_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    uint32_t out = hle_lo32(r3);
    // Six 32-bit words are written, hence 24 bytes.
    if (!gcm_out_ok(out, 24)) return gcm_code(GCM_ERROR_INVALID_VALUE);
    GcmConfigView c = gcm_config();
    // The order is the layout the guest's structure expects: both addresses, both sizes, then both
    // frequencies.
    const uint32_t words[6] = {c.local_address, c.io_address, c.local_size, c.io_size, c.memory_frequency,
                               c.core_frequency};
    for (uint32_t i = 0; i < 6; i++) guest_store32(out + 4 * i, words[i]);
    return 0;
}

// Returns the guest address of the put word, so the game reads and writes the FIFO registers
// directly in guest memory.
uint64_t cellGcmGetControlRegister_hle(GCM_MAIN_ARGS) {
    return GCM_CONTROL_BASE + GCM_PUT_OFFSET;
}

uint64_t cellGcm_control_guest_addr_hle(GCM_MAIN_ARGS) {
    return GCM_CONTROL_BASE + GCM_PUT_OFFSET;
}

uint64_t cellGcmMapLocalMemory_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    uint32_t out_addr = hle_lo32(r3), out_size = hle_lo32(r4);
    // Both pointers are checked before either is written, so a refused call changes nothing in
    // guest memory.
    if (!gcm_out_ok(out_addr, 4) || !gcm_out_ok(out_size, 4)) return gcm_code(GCM_ERROR_INVALID_VALUE);
    uint32_t local = g_gcm_iomap.local_address.load(std::memory_order_acquire);
    uint32_t size = s_config.local_size.load(std::memory_order_acquire);
    guest_store32(out_addr, local);
    guest_store32(out_size, size);
    std::printf("[cellGcmSys] MapLocalMemory(address=0x%08X, size=0x%X)\n", local, size);
    return 0;
}

uint64_t cellGcmGetOffsetTable_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    uint32_t out = hle_lo32(r3);
    if (!gcm_out_ok(out, 8)) return gcm_code(GCM_ERROR_INVALID_VALUE);
    if (vm_base != nullptr) {
        // The live tables are on the host, so their entries are copied into guest memory at the
        // time of the call, 2 bytes for each page. Mappings made by the calls here afterwards do
        // not appear until the game asks again.
        for (uint32_t p = 0; p < GCM_ADDRESS_PAGES; p++) {
            guest_store16(GCM_CONTROL_BASE + GCM_OFFSET_TABLE_EA_TO_IO + 2 * p, gcm_page_get(g_gcm_iomap.ea_to_io, p));
            guest_store16(GCM_CONTROL_BASE + GCM_OFFSET_TABLE_IO_TO_EA + 2 * p, gcm_page_get(g_gcm_iomap.io_to_ea, p));
        }
        // One range covers both tables, 2 bytes per entry times two, which relies on the IO to EA
        // table directly following the EA to IO table.
        vm_note_host_write(GCM_CONTROL_BASE + GCM_OFFSET_TABLE_EA_TO_IO, 4 * GCM_ADDRESS_PAGES);
    }
    guest_store32(out, GCM_CONTROL_BASE + GCM_OFFSET_TABLE_EA_TO_IO);
    guest_store32(out + 4, GCM_CONTROL_BASE + GCM_OFFSET_TABLE_IO_TO_EA);
    return 0;
}

uint64_t cellGcmAddressToOffset_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    uint32_t out = hle_lo32(r4);
    if (!gcm_out_ok(out, 4)) return gcm_code(GCM_ERROR_INVALID_VALUE);
    uint32_t offset = 0;
    uint32_t r = address_to_offset(hle_lo32(r3), &offset);
    // Written on failure too, so the game finds offset 0 and not a stale value.
    guest_store32(out, offset);
    return gcm_code(r);
}

// Maps main memory at an IO offset this library picks, unlike cellGcmMapEaIoAddress where the game
// picks it. With only IO page 0 in use, ea 0x30000000 and size 0x300000 give offset 0x100000, and
// IO pages 1 to 3 map to guest pages 0x300 to 0x302.
uint64_t cellGcmMapMainMemory_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    uint32_t ea = hle_lo32(r3), size = hle_lo32(r4), out = hle_lo32(r5);
    std::printf("[cellGcmSys] MapMainMemory(ea=0x%08X, size=0x%X)\n", ea, size);
    if (!gcm_out_ok(out, 4)) {
        std::puts("[cellGcmSys] MapMainMemory REFUSED: offset out-param is NULL");
        return gcm_code(GCM_ERROR_INVALID_VALUE);
    }
    if (size == 0 || (size & GCM_PAGE_MASK) != 0) {
        std::printf("[cellGcmSys] MapMainMemory REFUSED: size 0x%X is not a non-zero multiple of 1MB\n", size);
        return gcm_code(GCM_ERROR_INVALID_ALIGNMENT);
    }
    if ((ea & GCM_PAGE_MASK) != 0) {
        std::printf("[cellGcmSys] MapMainMemory REFUSED: ea 0x%08X is not 1MB aligned\n", ea);
        return gcm_code(GCM_ERROR_INVALID_ALIGNMENT);
    }
    if (s_config.initialised.load(std::memory_order_acquire) == 0) {
        std::puts("[cellGcmSys] MapMainMemory REFUSED: cellGcmInit has not run (no IO page table)");
        return gcm_code(GCM_ERROR_NO_IO_PAGE_TABLE);
    }
    std::lock_guard<std::mutex> hold(s_map_lock);
    // Slot and IO run are both secured before anything is written, so running out of either leaves
    // the map unchanged.
    GcmIoMapping *slot = free_slot();
    if (slot == nullptr) {
        std::puts("[cellGcmSys] WARNING: no free IO mapping slots");
        return gcm_code(GCM_ERROR_FAILURE);
    }
    uint32_t io = 0;
    if (!find_free_io_run(size >> GCM_PAGE_SHIFT, &io)) {
        std::printf("[cellGcmSys] MapMainMemory REFUSED: no free run of 0x%X bytes of IO space\n", size);
        return gcm_code(GCM_ERROR_NO_IO_PAGE_TABLE);
    }
    std::printf("[cellGcmSys] MapMainMemory -> io 0x%08X\n", io);
    slot_fill(*slot, ea, io, size);
    g_gcm_iomap.mapping_count.fetch_add(1, std::memory_order_acq_rel);
    map_pages(ea, io, size);
    // The offset is handed out only after slot and tables are complete, so the game can use it at
    // once.
    guest_store32(out, io);
    return 0;
}

uint64_t cellGcmMapEaIoAddress_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    std::lock_guard<std::mutex> hold(s_map_lock);
    return gcm_code(map_ea_io_locked(hle_lo32(r3), hle_lo32(r4), hle_lo32(r5)));
}

uint64_t cellGcmMapEaIoAddressWithFlags_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                            uint64_t, uint64_t) {
    uint32_t ea = hle_lo32(r3), io = hle_lo32(r4), size = hle_lo32(r5), flags = hle_lo32(r6);
    // 2 is the one flags value accepted here.
    if (flags != 2) return gcm_code(GCM_ERROR_INVALID_VALUE);
    // ORing the three values tests their low 20 bits at once: a bit set in any of them makes the
    // result non-zero.
    if (size == 0 || ((ea | io | size) & GCM_PAGE_MASK) != 0) return gcm_code(GCM_ERROR_INVALID_ALIGNMENT);
    // Summed in 64 bits, because a 32-bit end would wrap and pass. A range ending exactly at 4 GiB
    // in guest space or at 256 MiB in IO space is allowed; ea 0xFFF00000 with size 0x200000 is
    // not.
    if (static_cast<uint64_t>(ea) + size > 0x100000000ull || static_cast<uint64_t>(io) + size > GCM_MAX_IO_MAP)
        return gcm_code(GCM_ERROR_INVALID_VALUE);
    std::lock_guard<std::mutex> hold(s_map_lock);
    for (const GcmIoMapping &slot : g_gcm_iomap.slots) {
        if (slot.used.load(std::memory_order_acquire) == 0) continue;
        uint64_t s_ea = slot.address.load(std::memory_order_relaxed);
        uint64_t s_io = slot.io_offset.load(std::memory_order_relaxed);
        uint64_t s_size = slot.size.load(std::memory_order_relaxed);
        // Ranges exclude their end, so neighbours may touch. Against a slot at 0x30000000 of size
        // 0x200000, a request at 0x30200000 passes and one at 0x30100000 is refused.
        bool ea_overlap = s_ea < static_cast<uint64_t>(ea) + size && static_cast<uint64_t>(ea) < s_ea + s_size;
        bool io_overlap = s_io < static_cast<uint64_t>(io) + size && static_cast<uint64_t>(io) < s_io + s_size;
        if (ea_overlap || io_overlap) return gcm_code(GCM_ERROR_ADDRESS_OVERWRAP);
    }
    // The lock has been held since the scan, so no overlapping mapping can have appeared before
    // this one is recorded.
    return gcm_code(map_ea_io_locked(ea, io, size));
}

uint64_t cellGcmUnmapEaIoAddress_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    return gcm_code(unmap_slot(hle_lo32(r3), false));
}

uint64_t cellGcmUnmapIoAddress_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return gcm_code(unmap_slot(hle_lo32(r3), true));
}

uint64_t cellGcmIoOffsetToAddress_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    uint32_t io = hle_lo32(r3), out = hle_lo32(r4);
    if (!gcm_out_ok(out, 4)) return gcm_code(GCM_ERROR_INVALID_VALUE);
    // The reverse of address_to_offset, using the page table alone and never mapping anything:
    // offset 0x00545678 with IO page 5 on guest page 0x203 gives 0x20345678.
    uint16_t page = gcm_page_get(g_gcm_iomap.io_to_ea, io >> GCM_PAGE_SHIFT);
    if (!gcm_page_usable(page)) {
        std::printf("[cellGcmSys] WARNING: IoOffsetToAddress failed for 0x%08X\n", io);
        // Overwrites the out word, so a failed lookup does not leave an old address behind.
        guest_store32(out, 0);
        return gcm_code(GCM_ERROR_FAILURE);
    }
    guest_store32(out, (io & GCM_PAGE_MASK) | static_cast<uint32_t>(page) << GCM_PAGE_SHIFT);
    return 0;
}

// Computed from the used slots only, so reservations made with cellGcmReserveIoMapSize do not
// lower it.
uint64_t cellGcmGetMaxIoMapSize_hle(GCM_MAIN_ARGS) {
    return max_io_map_size();
}

uint64_t cellGcmReserveIoMapSize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    uint32_t size = hle_lo32(r3);
    std::lock_guard<std::mutex> hold(s_map_lock);
    uint32_t reserved = s_reserved_io_size.load(std::memory_order_acquire);
    uint32_t max = max_io_map_size();
    // The first test protects the subtraction: mappings made after a reservation can push max
    // below reserved, and the difference would wrap to a huge value. With max 0x10000000 and
    // reserved 0x0F000000, a request for 0x02000000 fails because 0x01000000 is left.
    if (max < reserved || max - reserved < size) return gcm_code(GCM_ERROR_FAILURE);
    s_reserved_io_size.store(reserved + size, std::memory_order_release);
    return 0;
}

uint64_t cellGcmUnreserveIoMapSize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    uint32_t size = hle_lo32(r3);
    std::lock_guard<std::mutex> hold(s_map_lock);
    uint32_t reserved = s_reserved_io_size.load(std::memory_order_acquire);
    // Giving back more than is reserved fails and leaves the total alone, as the subtraction would
    // wrap below 0.
    if (reserved < size) return gcm_code(GCM_ERROR_FAILURE);
    s_reserved_io_size.store(reserved - size, std::memory_order_release);
    return 0;
}

uint64_t cellGcmSetDefaultCommandBuffer_hle(GCM_MAIN_ARGS) {
    std::puts("[cellGcmSys] SetDefaultCommandBuffer");
    uint32_t var = cellGcm_current_context_var(), ctx = cellGcm_system_context();
    // Without the environment switch, or before a context has been recorded, the call only logs
    // and reports success.
    if (!env_switch_present(&s_switches.repoint, "GCM_DEFAULT_CTX_REPOINT") || var == 0 || ctx == 0) return 0;
    // Both guest ranges are checked before the first write, so the context is never rewound
    // without the variable being repointed.
    if (!vm_range_ok(ctx, GCM_CONTEXT_SIZE) || !vm_range_ok(var, 4)) return 0;
    // Copies begin into current, which rewinds the system context to the start of its buffer
    // before the game's variable is pointed at it.
    guest_store32(ctx + 8, vm_peek32(ctx));
    guest_store32(var, ctx);
    std::printf("[cellGcmSys] SetDefaultCommandBuffer: repointed gCellGcmCurrentContext@0x%08X -> 0x%08X\n", var, ctx);
    return 0;
}

uint64_t cellGcm_syscall_bringup_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    return cellGcm_syscall_bringup(hle_lo32(r3));
}

uint64_t cellGcm_syscall_iomap_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    cellGcm_syscall_iomap(hle_lo32(r3), hle_lo32(r4), hle_lo32(r5));
    return 0;
}

uint64_t cellGcm_syscall_iounmap_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    // Passes on the guest address or 0 as it is, without gcm_code, because it is not an error
    // code.
    return cellGcm_syscall_iounmap(hle_lo32(r3), hle_lo32(r4));
}

uint64_t cellGcm_syscall_set_fifo_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    cellGcm_syscall_set_fifo(hle_lo32(r3), hle_lo32(r4));
    return 0;
}

uint64_t cellGcmResolveOffset_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    return cellGcmResolveOffset(hle_lo32(r3));
}

uint64_t cellGcmResolveIO_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return cellGcmResolveIO(hle_lo32(r3));
}

uint64_t cellGcmResolveLocated_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return cellGcmResolveLocated(hle_lo32(r3), hle_lo32(r4));
}
