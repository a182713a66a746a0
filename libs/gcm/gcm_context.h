// The memory side of cellGcmSys: the GCM control area the game and the command walker share, the
// library's initialisation, the command-buffer context the game's inline command writers advance,
// the IO map between guest addresses and RSX offsets, and the resolvers the walker, the 2D engine
// and the renderer use to find guest data from RSX offsets.
//
// Threads: the firmware functions run on guest threads; the walker (frame-clock thread), the 2D
// engine and the renderer read the tables and the configuration without a lock. Every table entry
// and configuration word is one atomic value, so a reader sees the old or the new entry.
#pragma once

#include "runtime/memory/vm.h"

#include <atomic>
#include <cstdint>

// Offsets in the RSX control area at GCM_CONTROL_BASE (runtime/memory/vm.h).
constexpr uint32_t GCM_PUT_OFFSET = 0x2000u;
constexpr uint32_t GCM_GET_OFFSET = 0x2004u;
constexpr uint32_t GCM_REF_OFFSET = 0x2008u;
constexpr uint32_t GCM_WRAP_CALLBACK_OFFSET = 0x2F00u;
constexpr uint32_t GCM_OFFSET_TABLE_EA_TO_IO = 0x3000u;
constexpr uint32_t GCM_OFFSET_TABLE_IO_TO_EA = 0x5000u;
// Guest-visible big-endian copies of the host tables the getters hand out.
constexpr uint32_t GCM_DISPLAY_INFO_OFFSET = 0x7000u;  // 8 x 16 bytes
constexpr uint32_t GCM_TILE_INFO_OFFSET = 0x7100u;     // 15 x 36 bytes
constexpr uint32_t GCM_ZCULL_INFO_OFFSET = 0x7400u;    // 8 x 48 bytes
constexpr uint32_t GCM_REPORT_AREA_OFFSET = 0x100000u; // 65,536 x {u64 time, u32 value, u32 0}

constexpr uint32_t GCM_LOCAL_ADDRESS = 0xC0000000u;
constexpr uint32_t GCM_LOCAL_SIZE = 0x10000000u;
// The context handles of the two memory locations.
constexpr uint32_t GCM_CONTEXT_LOCAL = 0xFEED0000u;
constexpr uint32_t GCM_CONTEXT_MAIN = 0xFEED0001u;

// cellGcmSys result codes.
constexpr uint32_t GCM_OK = 0;
constexpr uint32_t GCM_ERROR_FAILURE = 0x802107FFu;
constexpr uint32_t GCM_ERROR_NO_IO_PAGE_TABLE = 0x80210701u;
constexpr uint32_t GCM_ERROR_INVALID_VALUE = 0x80210703u;
constexpr uint32_t GCM_ERROR_INVALID_ALIGNMENT = 0x80210704u;
constexpr uint32_t GCM_ERROR_ADDRESS_OVERWRAP = 0x80210705u;

// (size, alignment) -> guest address, 0 on failure; (guest address, value) -> the 32-bit guest store.
using GcmAllocFn = uint32_t (*)(uint32_t size, uint32_t alignment);
using GcmStoreFn = void (*)(uint32_t addr, uint32_t value);

// 0, or 0x802107FF when already initialised.
uint32_t cellGcmInit(uint32_t cmd_size, uint32_t io_size, uint32_t io_addr);
// Builds the system command-buffer context; returns its guest address (0 without an allocator or
// when an allocation fails).
uint32_t cellGcmSetupContext(uint32_t current_ctx_var, uint32_t cmd_size, uint64_t io_size, uint64_t io_addr,
                             GcmAllocFn alloc, GcmStoreFn store);
// Clears the library's state (the walker keeps running on the cleared tables).
void cellGcmTerminate();
// The command-buffer wrap of the guest context at ctx_addr (nothing for 0 or begin >= current):
// a JUMP to the ring's start at current, PUT moved there, and a wait until the walker took it.
void cellGcm_fifo_recycle(uint32_t ctx_addr);
// Counts queued reference values published into REF (read only).
int64_t gcm_ref_publish_count();
// Main-table form of cellGcmInit (r3..r5).
uint64_t cellGcmInit_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t);

// The two addresses cellGcmSetupContext remembers (0 until it ran).
uint32_t cellGcm_current_context_var();
uint32_t cellGcm_system_context();

// Words of the control area, stored through the guest store sequence and loaded with acquire order
// (nothing, or 0, before guest memory exists, as in host-only tests).
void gcm_control_store(uint32_t offset, uint32_t value);
uint32_t gcm_control_load(uint32_t offset);

// ---- Resolvers (any thread) -----------------------------------------------------------------------

// The IO-to-EA page table: 65,536 guest page numbers, each stored complemented so that the
// zero-initialised table reads as unmapped (0xFFFF). Written only by the map calls of this library;
// exposed so that the walker's translation of every command stays inline.
extern std::atomic<uint16_t> g_gcm_io_to_ea[65536];

// Guest address of an IO offset, 0 when its page is unmapped (or maps to guest page 0, or to a page
// no 32-bit address reaches).
inline uint32_t cellGcmResolveIO(uint32_t io_offset) {
    uint32_t entry = static_cast<uint16_t>(g_gcm_io_to_ea[io_offset >> 20].load(std::memory_order_acquire) ^ 0xFFFFu);
    if (entry == 0 || entry >= 4096) return 0;
    return (io_offset & 0xFFFFFu) | entry << 20;
}
// An offset that may be local or IO: local when its local page was handed out by AddressToOffset,
// else through the IO map, else local.
uint32_t cellGcmResolveOffset(uint32_t offset);
// location 1 (any non-zero value): local memory; 0: main memory through the IO map, falling back to
// local memory when the page is unmapped.
uint32_t cellGcmResolveLocated(uint32_t location, uint32_t offset);
// IO offset of a guest address, 0 when unmapped.
uint32_t gcm_ea_to_io(uint32_t ea);
// The same, false when unmapped (IO offset 0 is a valid answer).
bool gcm_ea_to_io_checked(uint32_t ea, uint32_t *io);
// The local memory base (0xC0000000 once initialised).
uint32_t gcm_local_address();

// The guest store of a big-endian u32 for all of the front end: the write watch, the SPU
// reservation lock and break for a reserved line, the store, the PPU reservation break. No null-page
// or size-limit check and no page write generation (bulk writers note their writes themselves).
void gcm_vm_write32(uint32_t addr, uint32_t value);

// Host code writing len bytes of src (zeros when src is null; the ranges may overlap) directly at
// guest address dst: under the SPU reservation lock, breaking each reserved line it touches, when
// any is reserved; then a new write generation for every touched page. The caller checks the range.
void gcm_guest_copy(uint32_t dst, const void *src, uint32_t len);

// ---- Services of the RSX system calls ------------------------------------------------------------

// Initialises when needed (cellGcmInit(0x10000, 0, 0)), replaces the local size when size is not 0,
// enables the walker; returns the local address.
uint32_t cellGcm_syscall_bringup(uint32_t local_size);
void cellGcm_syscall_iomap(uint32_t ea, uint32_t io, uint32_t size);
// Returns the guest page << 20 of the IO offset (0 when unmapped).
uint32_t cellGcm_syscall_iounmap(uint32_t io, uint32_t size);
void cellGcm_syscall_set_fifo(uint32_t put, uint32_t get);
// Whether cellGcm_syscall_bringup enabled the walker.
bool cellGcm_syscall_walker_enabled();

// Tests: every switch of the front end (cellGcmSys, the walker, the 2D engine, the method handler,
// the vertex fetch, the engine hooks) is read from the environment again on its next use.
void gcm_reset_switches_for_test();

// ---- Read-only views for tests and reports --------------------------------------------------------

struct GcmConfigView {
    uint32_t local_address;
    uint32_t io_address;
    uint32_t local_size;
    uint32_t io_size;
    uint32_t memory_frequency;
    uint32_t core_frequency;
    bool initialised;
};
GcmConfigView gcm_config();
uint32_t gcm_io_mapping_count();
struct GcmIoMappingView {
    uint32_t address;
    uint32_t io_offset;
    uint32_t size;
    uint32_t used;
};
// Slot index out of range: all zero.
GcmIoMappingView gcm_io_mapping_slot(uint32_t index);
constexpr uint32_t GCM_MAPPING_SLOTS = 512;
// Raw page-table entries (0xFFFF unmapped); pages past 65,535 read as unmapped.
uint16_t gcm_ea_to_io_entry(uint32_t page);
uint16_t gcm_io_to_ea_entry(uint32_t page);
bool gcm_local_page_marked(uint32_t page);
uint32_t gcm_reserved_io_size();
