// cellGcmInit, the system command-buffer context and the IO map.
//
// The IO map is two page tables of 1 MiB pages (guest page -> IO page and back) plus the mapping
// slots the map calls fill. The command walker, the 2D engine and the renderer will read the tables
// and GcmConfig from other threads without a lock, so every entry and every configuration word is
// one atomic value: a reader sees the old or the new entry, never half of one. Only Init itself is
// serialised, so that two racing Inits cannot both pass the "already initialised" test.
//
// Display buffers, flip state, reports, tiles, zcull and the SPU push ranges come with the GPU front
// end; Init resets the state of those that exist so far (the vblank count).
#include "libs/gcm/gcm_context.h"

#include "libs/gcm/gcm_hooks.h"
#include "libs/gcm/gcm_internal.h"
#include "runtime/env_switch.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

constexpr uint32_t GCM_OK = 0;
constexpr uint32_t GCM_ERROR_FAILURE = 0x802107FFu;

constexpr uint32_t GCM_LOCAL_ADDRESS = 0xC0000000u;
constexpr uint32_t GCM_LOCAL_SIZE = 0x10000000u;
constexpr uint32_t GCM_MEMORY_FREQUENCY = 650000000u;
constexpr uint32_t GCM_CORE_FREQUENCY = 500000000u;

constexpr uint32_t GCM_PAGE_SHIFT = 20;
constexpr uint32_t GCM_PAGE_MASK = 0xFFFFFu;
constexpr uint64_t GCM_PAGE_SIZE = 1ull << GCM_PAGE_SHIFT;
// Pages 0..4095 are the ones a 32-bit address reaches; the map calls may write past them.
constexpr uint32_t GCM_PAGE_ENTRIES = 65536;
constexpr uint32_t GCM_ADDRESS_PAGES = 4096;
constexpr uint16_t GCM_PAGE_UNMAPPED = 0xFFFF;
constexpr uint32_t GCM_MAPPING_SLOTS = 512;

// Command buffers smaller than this get this size.
constexpr uint32_t GCM_MIN_COMMAND_SIZE = 0x10000u;
constexpr uint32_t GCM_DEFAULT_IO_SIZE = 0x100000u;
constexpr uint32_t GCM_IO_ALIGNMENT = 0x100000u;
constexpr uint32_t GCM_CONTEXT_SIZE = 16;
constexpr uint32_t GCM_DESCRIPTOR_SIZE = 8;
// NV40 JUMP control word: the target IO offset in the low bits.
constexpr uint32_t GCM_JUMP_BIT = 0x20000000u;

struct GcmConfig {
    std::atomic<uint32_t> local_address;
    std::atomic<uint32_t> io_address;
    std::atomic<uint32_t> local_size;
    std::atomic<uint32_t> io_size;
    std::atomic<uint32_t> memory_frequency;
    std::atomic<uint32_t> core_frequency;
    std::atomic<uint8_t> initialised;
};

struct GcmIoMapping {
    std::atomic<uint32_t> address;
    std::atomic<uint32_t> io_offset;
    std::atomic<uint32_t> size;
    std::atomic<uint32_t> used;
};

// Table entries are kept complemented, so that the zero-initialised tables read as unmapped before
// the first Init without any start-up work.
struct GcmIoMap {
    std::atomic<uint16_t> ea_to_io[GCM_PAGE_ENTRIES];  // through gcm_page_get / gcm_page_set
    std::atomic<uint16_t> io_to_ea[GCM_PAGE_ENTRIES];
    GcmIoMapping slots[GCM_MAPPING_SLOTS];
    std::atomic<uint32_t> mapping_count;
    std::atomic<uint32_t> reserved_io_size;
};

GcmConfig s_config;
GcmIoMap s_iomap;
std::mutex s_init_lock;
// Both set by cellGcmSetupContext: the game's gCellGcmCurrentContext variable and the context the
// system allocated. Kept across Init and Terminate.
std::atomic<uint32_t> s_current_context_var;
std::atomic<uint32_t> s_system_context;
std::atomic<int> s_blinkdbg_switch{-1};

// Before vm_reserve (host-only tests) there is no control area to write.
void gcm_control_store(uint32_t offset, uint32_t value) {
    uint32_t a = GCM_CONTROL_BASE + offset;
    if (vm_range_ok(a, 4)) guest_store32(a, value);
}

uint16_t gcm_page_get(const std::atomic<uint16_t> *table, uint32_t page) {
    return static_cast<uint16_t>(table[page].load(std::memory_order_acquire) ^ 0xFFFFu);
}

void gcm_page_set(std::atomic<uint16_t> *table, uint32_t page, uint16_t entry) {
    table[page].store(static_cast<uint16_t>(entry ^ 0xFFFFu), std::memory_order_release);
}

void gcm_tables_clear() {
    for (uint32_t i = 0; i < GCM_PAGE_ENTRIES; i++) {
        gcm_page_set(s_iomap.ea_to_io, i, GCM_PAGE_UNMAPPED);
        gcm_page_set(s_iomap.io_to_ea, i, GCM_PAGE_UNMAPPED);
    }
}

void gcm_slots_clear() {
    for (GcmIoMapping &slot : s_iomap.slots) {
        slot.used.store(0, std::memory_order_release);
        slot.address.store(0, std::memory_order_relaxed);
        slot.io_offset.store(0, std::memory_order_relaxed);
        slot.size.store(0, std::memory_order_relaxed);
    }
}

void gcm_slot_fill(GcmIoMapping &slot, uint32_t address, uint32_t io_offset, uint32_t size) {
    slot.address.store(address, std::memory_order_relaxed);
    slot.io_offset.store(io_offset, std::memory_order_relaxed);
    slot.size.store(size, std::memory_order_relaxed);
    slot.used.store(1, std::memory_order_release);
}

// The IO page of a guest address's page, or GCM_PAGE_UNMAPPED. A mapped page may be IO page 0, so
// callers that must tell "mapped at offset 0" from "unmapped" use this instead of gcm_ea_to_io.
uint16_t gcm_io_page_of(uint32_t ea) {
    return gcm_page_get(s_iomap.ea_to_io, ea >> GCM_PAGE_SHIFT);
}

}  // namespace

uint32_t cellGcmInit(uint32_t cmd_size, uint32_t io_size, uint32_t io_addr) {
    std::printf("[cellGcmSys] Init(cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%08X)\n", cmd_size, io_size, io_addr);
    std::lock_guard<std::mutex> hold(s_init_lock);
    if (s_config.initialised.load(std::memory_order_acquire) != 0) {
        std::puts("[cellGcmSys] WARNING: already initialized");
        return GCM_ERROR_FAILURE;
    }

    gcm_slots_clear();
    s_config.local_address.store(GCM_LOCAL_ADDRESS, std::memory_order_release);
    s_config.local_size.store(GCM_LOCAL_SIZE, std::memory_order_release);
    s_config.io_address.store(io_addr, std::memory_order_release);
    s_config.io_size.store(io_size, std::memory_order_release);
    s_config.memory_frequency.store(GCM_MEMORY_FREQUENCY, std::memory_order_release);
    s_config.core_frequency.store(GCM_CORE_FREQUENCY, std::memory_order_release);
    s_iomap.mapping_count.store(0, std::memory_order_release);
    gcm_tables_clear();

    gcm_frame_reset_vblank_count();
    s_iomap.reserved_io_size.store(0, std::memory_order_release);

    if (io_addr != 0 && io_size != 0) {
        // The IO region starts at IO offset 0. Pages of a region running past 4 GiB have no guest
        // page to map to; they stay unmapped rather than resolving to wrapped-around addresses.
        uint64_t pages = (static_cast<uint64_t>(io_size) + GCM_PAGE_SIZE - 1) >> GCM_PAGE_SHIFT;
        uint32_t first = io_addr >> GCM_PAGE_SHIFT;
        for (uint64_t i = 0; i < pages && first + i < GCM_ADDRESS_PAGES; i++) {
            gcm_page_set(s_iomap.ea_to_io, static_cast<uint32_t>(first + i), static_cast<uint16_t>(i));
            gcm_page_set(s_iomap.io_to_ea, static_cast<uint32_t>(i), static_cast<uint16_t>(first + i));
        }
        gcm_slot_fill(s_iomap.slots[0], io_addr, 0, io_size);
        s_iomap.mapping_count.store(1, std::memory_order_release);
    }

    gcm_control_store(GCM_PUT_OFFSET, 0);
    gcm_control_store(GCM_GET_OFFSET, 0);
    gcm_control_store(GCM_REF_OFFSET, 0);

    s_config.initialised.store(1, std::memory_order_release);
    return GCM_OK;
}

uint64_t cellGcmInit_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t) {
    return cellGcmInit(static_cast<uint32_t>(r3), static_cast<uint32_t>(r4), static_cast<uint32_t>(r5));
}

uint32_t cellGcmSetupContext(uint32_t current_ctx_var, uint32_t cmd_size, uint64_t io_size, uint64_t io_addr,
                             GcmAllocFn alloc, GcmStoreFn store) {
    // Guest arguments arrive in 64-bit registers; only their low words are guest values.
    uint32_t io_size32 = static_cast<uint32_t>(io_size);
    uint32_t io_addr32 = static_cast<uint32_t>(io_addr);
    uint32_t command_size = cmd_size < GCM_MIN_COMMAND_SIZE + 1 ? GCM_MIN_COMMAND_SIZE : cmd_size;

    if (io_addr32 != 0 || alloc == nullptr) {
        cellGcmInit(command_size, io_size32, io_addr32);
        if (alloc == nullptr) return 0;
    } else {
        // A zero IO size still gets a 1 MiB area, and Init maps what was allocated: mapping nothing
        // would leave the command buffer outside the IO map, unreachable for the walker.
        if (io_size32 == 0) io_size32 = GCM_DEFAULT_IO_SIZE;
        io_addr32 = alloc(io_size32, GCM_IO_ALIGNMENT);
        // Without an IO area the context's buffer would start at guest address 0.
        if (io_addr32 == 0) return 0;
        // The system path ignores Init's answer: a second setup still gets a fresh context.
        cellGcmInit(command_size, io_size32, io_addr32);
    }

    uint32_t context = alloc(GCM_CONTEXT_SIZE, GCM_CONTEXT_SIZE);
    if (context == 0 || store == nullptr) return context;
    store(context + 0, io_addr32);
    store(context + 4, io_addr32 + command_size);
    store(context + 8, io_addr32);

    uint32_t descriptor = alloc(GCM_DESCRIPTOR_SIZE, GCM_DESCRIPTOR_SIZE);
    if (descriptor != 0) {
        store(descriptor + 0, GCM_CONTROL_BASE + GCM_WRAP_CALLBACK_OFFSET);
        store(descriptor + 4, 0);
    }
    store(context + 12, descriptor);

    if (current_ctx_var != 0) store(current_ctx_var, context);

    s_current_context_var.store(current_ctx_var, std::memory_order_release);
    s_system_context.store(context, std::memory_order_release);
    return context;
}

void cellGcm_fifo_recycle(uint32_t ctx_addr) {
    if (ctx_addr == 0 || !vm_range_ok(ctx_addr, GCM_CONTEXT_SIZE)) return;
    uint32_t begin = vm_peek32(ctx_addr + 0);
    uint32_t current = vm_peek32(ctx_addr + 8);
    if (begin >= current) return;
    if (env_switch_present(&s_blinkdbg_switch, "TROVEN_BLINKDBG"))
        std::printf("[RECYCLE] ring wrap: current=0x%08X -> begin=0x%08X\n", current, begin);

    uint16_t page = gcm_io_page_of(begin);
    if (page != GCM_PAGE_UNMAPPED) {
        uint32_t io_begin = (begin & GCM_PAGE_MASK) | static_cast<uint32_t>(page) << GCM_PAGE_SHIFT;
        if (vm_range_ok(current, 4)) guest_store32(current, io_begin | GCM_JUMP_BIT);
        gcm_control_store(GCM_PUT_OFFSET, io_begin);
    }
    // Nothing walks the ring yet, so there is no jump-back to wait for; the doorbell still rings so
    // the frame clock's idle wait sees the PUT move.
    if (PlatformEvent *kick = cellGcm_fifo_kick_event(); kick != nullptr) platform_event_set(kick);
    guest_store32(ctx_addr + 8, begin);
}

uint32_t cellGcm_current_context_var() {
    return s_current_context_var.load(std::memory_order_acquire);
}

uint32_t cellGcm_system_context() {
    return s_system_context.load(std::memory_order_acquire);
}

uint32_t cellGcmResolveIO(uint32_t io_offset) {
    uint16_t entry = gcm_page_get(s_iomap.io_to_ea, io_offset >> GCM_PAGE_SHIFT);
    if (entry == 0 || entry == GCM_PAGE_UNMAPPED) return 0;
    return (io_offset & GCM_PAGE_MASK) | static_cast<uint32_t>(entry) << GCM_PAGE_SHIFT;
}

uint32_t gcm_ea_to_io(uint32_t ea) {
    uint16_t entry = gcm_io_page_of(ea);
    if (entry == GCM_PAGE_UNMAPPED) return 0;
    return (ea & GCM_PAGE_MASK) | static_cast<uint32_t>(entry) << GCM_PAGE_SHIFT;
}

GcmConfigView gcm_config() {
    GcmConfigView v;
    v.local_address = s_config.local_address.load(std::memory_order_acquire);
    v.io_address = s_config.io_address.load(std::memory_order_acquire);
    v.local_size = s_config.local_size.load(std::memory_order_acquire);
    v.io_size = s_config.io_size.load(std::memory_order_acquire);
    v.memory_frequency = s_config.memory_frequency.load(std::memory_order_acquire);
    v.core_frequency = s_config.core_frequency.load(std::memory_order_acquire);
    v.initialised = s_config.initialised.load(std::memory_order_acquire) != 0;
    return v;
}

uint32_t gcm_io_mapping_count() {
    return s_iomap.mapping_count.load(std::memory_order_acquire);
}

GcmIoMappingView gcm_io_mapping_slot(uint32_t index) {
    GcmIoMappingView v{0, 0, 0, 0};
    if (index >= GCM_MAPPING_SLOTS) return v;
    const GcmIoMapping &slot = s_iomap.slots[index];
    v.used = slot.used.load(std::memory_order_acquire);
    v.address = slot.address.load(std::memory_order_relaxed);
    v.io_offset = slot.io_offset.load(std::memory_order_relaxed);
    v.size = slot.size.load(std::memory_order_relaxed);
    return v;
}
