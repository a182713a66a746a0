// The IO map's state, the resolvers and the views.
#include "gpu/rsx/gcm_iomap.h"

// Translates RSX offsets to guest addresses and back by lock-free table lookups, and gives
// read-only views of the same state. An offset that resolves to nothing in the IO map is taken as
// local memory, so the offset resolvers return an address in every case and do not report a
// missing mapping.
std::atomic<uint16_t> g_gcm_io_to_ea[65536];
GcmIoMap g_gcm_iomap;

// ---- Resolvers --------------------------------------------------------------------------------

uint32_t cellGcmResolveOffset(uint32_t offset) {
    uint32_t local = g_gcm_iomap.local_address.load(std::memory_order_acquire);
    // The 1,024 marks cover 1 GiB, so the bound keeps the index inside the table; a higher offset
    // goes straight to the IO map.
    if (offset <= 0x3FFFFFFFu && g_gcm_iomap.local_marks[offset >> GCM_PAGE_SHIFT].load(std::memory_order_acquire) != 0)
        return local + offset;
    uint32_t ea = cellGcmResolveIO(offset);
    return ea != 0 ? ea : local + offset;
}

uint32_t cellGcmResolveLocated(uint32_t location, uint32_t offset) {
    uint32_t local = g_gcm_iomap.local_address.load(std::memory_order_acquire);
    if (location != 0) return local + offset;
    uint32_t ea = cellGcmResolveIO(offset);
    return ea != 0 ? ea : local + offset;
}

// The entry replaces the page number and the low 20 bits stay: with entry 0x012, address
// 0x30145678 becomes 0x01245678. When unmapped, *io is left untouched.
bool gcm_ea_to_io_checked(uint32_t ea, uint32_t *io) {
    uint16_t entry = gcm_io_page_of(ea);
    if (entry == GCM_PAGE_UNMAPPED) return false;
    *io = (ea & GCM_PAGE_MASK) | static_cast<uint32_t>(entry) << GCM_PAGE_SHIFT;
    return true;
}

uint32_t gcm_ea_to_io(uint32_t ea) {
    uint32_t io = 0;
    return gcm_ea_to_io_checked(ea, &io) ? io : 0;
}

uint32_t gcm_local_address() {
    return g_gcm_iomap.local_address.load(std::memory_order_acquire);
}

// ---- Views -------------------------------------------------------------------------------------

uint32_t gcm_io_mapping_count() {
    return g_gcm_iomap.mapping_count.load(std::memory_order_acquire);
}

GcmIoMappingView gcm_io_mapping_slot(uint32_t index) {
    GcmIoMappingView v{0, 0, 0, 0};
    if (index >= GCM_MAPPING_SLOTS) return v;
    const GcmIoMapping &slot = g_gcm_iomap.slots[index];
    // Loaded first with acquire order, so fields written before a release store of used are seen
    // with it.
    v.used = slot.used.load(std::memory_order_acquire);
    v.address = slot.address.load(std::memory_order_relaxed);
    v.io_offset = slot.io_offset.load(std::memory_order_relaxed);
    v.size = slot.size.load(std::memory_order_relaxed);
    return v;
}

uint16_t gcm_ea_to_io_entry(uint32_t page) {
    return gcm_page_get(g_gcm_iomap.ea_to_io, page);
}

uint16_t gcm_io_to_ea_entry(uint32_t page) {
    return gcm_page_get(g_gcm_iomap.io_to_ea, page);
}

bool gcm_local_page_marked(uint32_t page) {
    return page < GCM_LOCAL_PAGES && g_gcm_iomap.local_marks[page].load(std::memory_order_acquire) != 0;
}
