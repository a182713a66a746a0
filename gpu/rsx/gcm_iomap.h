// The RSX's view of memory: the local memory base and the IO map between guest addresses and RSX
// offsets (two page tables of 1 MiB pages, guest page -> IO page and back, plus the mapping slots),
// with the resolvers the walker, the 2D engine and the renderer use to find guest data from RSX
// offsets. cellGcmSys's initialisation and map calls write the state (libs/gcm/gcm_context.cpp);
// nothing here writes it.
//
// Threads: the writers run on guest threads and are serialised among themselves by the library;
// the walker (frame-clock thread), the 2D engine and the renderer read without a lock. Every table
// entry and every word is one atomic value, so a reader sees the old or the new entry, never half of
// one.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t GCM_PAGE_SHIFT = 20;
constexpr uint32_t GCM_PAGE_MASK = 0xFFFFFu;
constexpr uint64_t GCM_PAGE_SIZE = 1ull << GCM_PAGE_SHIFT;
// Pages 0..4095 are the ones a 32-bit address reaches; the map calls may write past them.
constexpr uint32_t GCM_PAGE_ENTRIES = 65536;
constexpr uint32_t GCM_ADDRESS_PAGES = 4096;
constexpr uint16_t GCM_PAGE_UNMAPPED = 0xFFFF;
constexpr uint32_t GCM_LOCAL_PAGES = 1024;
constexpr uint32_t GCM_MAPPING_SLOTS = 512;

// The IO-to-EA page table: 65,536 guest page numbers, each stored complemented so that the
// zero-initialised table reads as unmapped (0xFFFF). Written only by the map calls of cellGcmSys;
// exposed so that the walker's translation of every command stays inline.
extern std::atomic<uint16_t> g_gcm_io_to_ea[65536];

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
    std::atomic<uint16_t> *const io_to_ea = g_gcm_io_to_ea;
    GcmIoMapping slots[GCM_MAPPING_SLOTS];
    std::atomic<uint32_t> mapping_count;
    // Set whenever AddressToOffset hands out a local offset in that 1 MiB page; never cleared.
    std::atomic<uint8_t> local_marks[GCM_LOCAL_PAGES];
    // The local memory base (GCM_LOCAL_ADDRESS once cellGcmInit ran, 0 after cellGcmTerminate).
    std::atomic<uint32_t> local_address;
};
extern GcmIoMap g_gcm_iomap;

// An entry of one of the tables; pages past 65,535 read as unmapped and are never written.
inline uint16_t gcm_page_get(const std::atomic<uint16_t> *table, uint32_t page) {
    if (page >= GCM_PAGE_ENTRIES) return GCM_PAGE_UNMAPPED;
    return static_cast<uint16_t>(table[page].load(std::memory_order_acquire) ^ 0xFFFFu);
}
inline void gcm_page_set(std::atomic<uint16_t> *table, uint32_t page, uint16_t entry) {
    if (page >= GCM_PAGE_ENTRIES) return;
    table[page].store(static_cast<uint16_t>(entry ^ 0xFFFFu), std::memory_order_release);
}
// A guest or IO page number a 32-bit address can have; larger entries (which the unbounded map
// call can write) resolve nothing.
inline bool gcm_page_usable(uint16_t entry) {
    return entry < GCM_ADDRESS_PAGES;
}
// The IO page of a guest address's page, or GCM_PAGE_UNMAPPED.
inline uint16_t gcm_io_page_of(uint32_t ea) {
    uint16_t entry = gcm_page_get(g_gcm_iomap.ea_to_io, ea >> GCM_PAGE_SHIFT);
    return gcm_page_usable(entry) ? entry : GCM_PAGE_UNMAPPED;
}

// ---- Resolvers (any thread) -----------------------------------------------------------------------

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

// ---- Read-only views for tests and reports --------------------------------------------------------

uint32_t gcm_io_mapping_count();
struct GcmIoMappingView {
    uint32_t address;
    uint32_t io_offset;
    uint32_t size;
    uint32_t used;
};
// Slot index out of range: all zero.
GcmIoMappingView gcm_io_mapping_slot(uint32_t index);
// Raw page-table entries (0xFFFF unmapped); pages past 65,535 read as unmapped.
uint16_t gcm_ea_to_io_entry(uint32_t page);
uint16_t gcm_io_to_ea_entry(uint32_t page);
bool gcm_local_page_marked(uint32_t page);
