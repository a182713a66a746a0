// Labels, reports, tiles and zcull regions, and the small cellGcmSys rows that only answer or log.
//
// The getters of the firmware hand the game pointers it reads through, so the tables live twice:
// the host record (what the library itself reads) and a big-endian copy in the control area's clear
// window, written in step with every change. The copies sit at fixed offsets the guest allocator
// never hands out, away from the other users of the window (the RSX system calls' pages at +0x30000
// and the decoders' items at +0x40000 and +0x50000). The report slots, which the walker writes as
// well, are the RSX's (gpu/rsx/gcm_reports.cpp); the rows here read and stamp them.
#include "libs/gcm/gcm_tables.h"

#include "libs/gcm/gcm_hle.h"

#include "gpu/rsx/gcm_time.h"
#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_internal.h"
#include "runtime/memory/resv.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

// Host record of one tile slot. The first eight fields are stored in this order as the words of
// the guest copy, and set_tile and gcm_tile fill their structs by position, so moving a field
// means changing tile_copy and both of those as well.
struct GcmTileRegion {
    uint32_t tile, limit, pitch, compression, offset, size, base, bank, bound;
};

// Host record of one zcull slot. The words keep the order in which gcm_set_zcull receives them,
// and gcm_zcull maps them by position to the named fields of GcmZcullView.
struct GcmZcullRegion {
    uint32_t words[11];
    uint32_t bound;
};

struct GcmTables {
    // Tiles and zcull change only on guest threads through their rows, one call at a time per
    // slot as the game issues them; a lock keeps the host record and its copy consistent anyway.
    std::mutex lock;
    GcmTileRegion tiles[GCM_TILE_SLOTS];
    GcmZcullRegion zcull[GCM_ZCULL_SLOTS];
};

// Static storage starts zeroed, so before the first reset every slot already reads as empty and
// unbound.
GcmTables s_tables;

// Call counters that thin out the log lines of rows a game may call very often. They guard no
// other data, so relaxed increments are enough.
struct TableLog {
    std::atomic<uint32_t> labels;
    std::atomic<uint32_t> reports;
    std::atomic<uint32_t> pitches;
};
TableLog s_log;

constexpr uint32_t REPORT_COPY = GCM_CONTROL_BASE + GCM_REPORT_AREA_OFFSET;
constexpr uint32_t TILE_COPY = GCM_CONTROL_BASE + GCM_TILE_INFO_OFFSET;
constexpr uint32_t ZCULL_COPY = GCM_CONTROL_BASE + GCM_ZCULL_INFO_OFFSET;

// Must stay in ascending order: cellGcmGetTiledPitchSize_hle takes the first entry that is not
// below the requested size.
constexpr uint32_t TILED_PITCHES[] = {512,   768,   1024,  1280,  1536,  1792,  2048,  2560,  3072,  3328,  3584,
                                      4096,  5120,  6144,  6656,  7168,  8192,  10240, 12288, 13312, 14336, 16384,
                                      20480, 24576, 26624, 28672, 32768, 40960, 49152, 53248, 57344, 65536};

// Rewrites the whole guest record of slot i from the host record. Callers hold s_tables.lock and
// have already changed the host side. Without guest memory it does nothing and the host record
// stands alone.
void tile_copy(uint32_t i) {
    if (vm_base == nullptr) return;
    const GcmTileRegion &t = s_tables.tiles[i];
    const uint32_t words[8] = {t.tile, t.limit, t.pitch, t.compression, t.offset, t.size, t.base, t.bank};
    uint32_t a = TILE_COPY + GCM_TILE_RECORD_BYTES * i;
    for (uint32_t k = 0; k < 8; k++) guest_store32(a + 4 * k, words[k]);
    // The store is big-endian, so a bound value of 1 becomes 0x01000000 and lands in guest memory
    // as the bytes 01 00 00 00. This word at offset 32 completes the 36-byte record.
    guest_store32(a + 32, t.bound << 24);  // the bound byte, then padding
}

// Same contract as tile_copy: the lock is held and the host record is already up to date. Eleven
// words fill offsets 0 to 43, and the bound byte at 44 with its padding completes the 48 bytes.
void zcull_copy(uint32_t i) {
    if (vm_base == nullptr) return;
    const GcmZcullRegion &z = s_tables.zcull[i];
    uint32_t a = ZCULL_COPY + GCM_ZCULL_RECORD_BYTES * i;
    for (uint32_t k = 0; k < 11; k++) guest_store32(a + 4 * k, z.words[k]);
    guest_store32(a + 44, z.bound << 24);
}

uint64_t report_value(uint32_t index) {
    if (index > 0xFFFFu) return 0;
    return gcm_report(index).value;
}

// Stamps the slot with the current host time and answers that same time. The slot's present value
// is read and passed back in, so the stamp replaces only the time.
uint64_t time_stamp(uint32_t index) {
    if (index > 0xFFFFu) return 0;
    uint64_t now = gcm_host_time_ns();
    gcm_report_write(index, now, gcm_report(index).value);
    return now;
}

// Only computes where a slot lies and does not touch its contents. Slots are 16 bytes apart, so
// index 3 gives REPORT_COPY + 48. The form text names the calling row in the warning, and 0 tells
// the guest there is no such slot.
uint64_t report_address(uint32_t index, const char *form) {
    if (index >= GCM_REPORT_SLOTS) {
        std::printf("[cellGcmSys] WARNING: %s index %u out of range\n", form, index);
        return 0;
    }
    return REPORT_COPY + 16 * index;
}

// Only the low byte of the index counts, so 0x102 addresses slot 2, while 15 and above is refused
// before anything changes. The other arguments are stored without a range check.
uint32_t set_tile(uint32_t index, uint32_t location, uint32_t offset, uint32_t size, uint32_t pitch,
                  uint32_t compression, uint32_t base, uint32_t bank) {
    uint32_t i = index & 0xFFu;
    if (i >= GCM_TILE_SLOTS) return GCM_ERROR_INVALID_VALUE;
    std::printf("[cellGcmSys] SetTile(index=%u, loc=%u, offset=0x%X, size=0x%X, pitch=%u)\n", i, location, offset,
                size, pitch);
    // Held across both the record and its copy, so two callers on one slot cannot leave the guest
    // looking at the older of the two settings.
    std::lock_guard<std::mutex> hold(s_tables.lock);
    // The limit is the last byte inside the region, not the one after it: offset 0x100000 with
    // size 0x200000 gives 0x2FFFFF. The tile word packs pitch above location, so pitch 0x1400 at
    // location 1 gives 0x140001. The final 0 unbinds the slot, which means a tile set again must
    // also be bound again.
    s_tables.tiles[i] = GcmTileRegion{pitch << 8 | location, offset + size - 1, pitch, compression & 0xFFu, offset,
                                      size, base & 0xFFFFu, bank & 0xFFu, 0};
    tile_copy(i);
    return GCM_OK;
}

// Serves both bind and unbind. Only the flag changes, so an unbound tile keeps its settings and
// can be bound again without another SetTile.
uint32_t tile_bind(uint32_t index, uint32_t bound) {
    uint32_t i = index & 0xFFu;
    if (i >= GCM_TILE_SLOTS) return GCM_ERROR_INVALID_VALUE;
    std::printf(bound != 0 ? "[cellGcmSys] BindTile(index=%u)\n" : "[cellGcmSys] UnbindTile(index=%u)\n", i);
    std::lock_guard<std::mutex> hold(s_tables.lock);
    s_tables.tiles[i].bound = bound;
    tile_copy(i);
    return GCM_OK;
}

// The zcull counterpart of tile_bind. Since gcm_set_zcull clears the flag, a bind has to follow
// the set to take effect.
uint32_t zcull_bind(uint32_t index, uint32_t bound) {
    uint32_t i = index & 0xFFu;
    if (i >= GCM_ZCULL_SLOTS) return GCM_ERROR_INVALID_VALUE;
    std::printf(bound != 0 ? "[cellGcmSys] BindZcull(index=%u)\n" : "[cellGcmSys] UnbindZcull(index=%u)\n", i);
    std::lock_guard<std::mutex> hold(s_tables.lock);
    s_tables.zcull[i].bound = bound;
    zcull_copy(i);
    return GCM_OK;
}

}  // namespace

// ---- Services ----------------------------------------------------------------------------------

void gcm_tables_reset() {
    // Done before the lock is taken, because the report slots belong to the RSX side and are not
    // covered by s_tables.lock.
    gcm_reports_reset();
    std::lock_guard<std::mutex> hold(s_tables.lock);
    for (uint32_t i = 0; i < GCM_TILE_SLOTS; i++) {
        // Clearing the host record and then copying it also wipes the guest side, so a pointer the
        // game got from GetTileInfo earlier stays usable and shows an empty slot.
        s_tables.tiles[i] = GcmTileRegion{};
        tile_copy(i);
    }
    for (uint32_t i = 0; i < GCM_ZCULL_SLOTS; i++) {
        s_tables.zcull[i] = GcmZcullRegion{};
        zcull_copy(i);
    }
}

// Answers a snapshot taken under the lock, so the caller cannot see a half-written tile. Unlike
// the firmware rows it does not mask the index: 0x102 yields an all-zero view, which looks the
// same as a cleared slot.
GcmTileView gcm_tile(uint32_t index) {
    if (index >= GCM_TILE_SLOTS) return GcmTileView{};
    std::lock_guard<std::mutex> hold(s_tables.lock);
    const GcmTileRegion &t = s_tables.tiles[index];
    return GcmTileView{t.tile, t.limit, t.pitch, t.compression, t.offset, t.size, t.base, t.bank, t.bound};
}

// Snapshot under the lock like gcm_tile, with an all-zero view for an index of 8 or more.
GcmZcullView gcm_zcull(uint32_t index) {
    if (index >= GCM_ZCULL_SLOTS) return GcmZcullView{};
    std::lock_guard<std::mutex> hold(s_tables.lock);
    const uint32_t *w = s_tables.zcull[index].words;
    return GcmZcullView{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], s_tables.zcull[index].bound};
}

uint32_t gcm_set_zcull(const uint32_t args[12]) {
    uint32_t i = args[0] & 0xFFu;
    if (i >= GCM_ZCULL_SLOTS) return GCM_ERROR_INVALID_VALUE;
    std::printf("[cellGcmSys] SetZcull(index=%u, offset=0x%X, %ux%u)\n", i, args[1], args[2], args[3]);
    std::lock_guard<std::mutex> hold(s_tables.lock);
    GcmZcullRegion &z = s_tables.zcull[i];
    // args[0] is the slot index, so the stored words begin at args[1]: words[0] is the offset and
    // words[10] is args[11].
    for (uint32_t k = 0; k < 11; k++) z.words[k] = args[k + 1];
    // New settings start unbound, as they do for tiles.
    z.bound = 0;
    zcull_copy(i);
    return GCM_OK;
}

// ---- Firmware rows -----------------------------------------------------------------------------

uint64_t cellGcmGetLabelAddress_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    uint32_t index = hle_lo32(r3);
    // Labels are 16 bytes apart and the index wraps at 256, so 0x41 and 0x141 both give the
    // control area base + 0x410.
    uint32_t a = GCM_CONTROL_BASE + 16 * (index & 0xFFu);
    // fetch_add answers the count before this call, so exactly the first 32 calls are logged.
    if (s_log.labels.fetch_add(1, std::memory_order_relaxed) < 32)
        std::fprintf(stderr, "[cellGcmSys] GetLabelAddress(0x%X) -> 0x%08X\n", index, a);
    return a;
}

// Notify records are 64 bytes each and lie in whatever guest memory is mapped at IO page 241, so
// the address follows the current IO map. With page 0x400 mapped there, index 2 gives 0x40000080.
uint64_t cellGcmGetNotifyDataAddress_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    uint32_t index = hle_lo32(r3);
    if (index > 255) return 0;
    uint16_t page = gcm_io_to_ea_entry(241);
    // Page numbers count in units of 1 MiB. From 4096 on, the shift below would leave the 32-bit
    // address space, so such an entry is treated like 0, as unmapped.
    if (page == 0 || page >= 4096) return 0;
    return (static_cast<uint32_t>(page) << 20) + 64 * index;
}

// The type is only logged; the value depends on the index alone. The log shows the low 32 bits,
// while the guest receives all 64.
uint64_t cellGcmGetReport_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    uint32_t type = hle_lo32(r3), index = hle_lo32(r4);
    uint64_t value = report_value(index);
    uint32_t n = s_log.reports.fetch_add(1, std::memory_order_relaxed);
    // Logs calls 0 to 7 and then every 2000th, since games may poll reports each frame.
    if (n < 8 || n % 2000 == 0)
        std::printf("[cellGcmSys] GetReport(type=%u, index=%u) -> %u%c", type, index, static_cast<uint32_t>(value),
                    '\n');
    return value;
}

// Reads only r3, so it answers from the same slots as cellGcmGetReport_hle.
uint64_t cellGcmGetReportDataLocation_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    return report_value(hle_lo32(r3));
}

uint64_t cellGcmGetTimeStamp_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    return time_stamp(hle_lo32(r3));
}

// Only r3 is read, so this stamps the same slot as cellGcmGetTimeStamp_hle would for that index.
uint64_t cellGcmGetTimeStampLocation_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    return time_stamp(hle_lo32(r3));
}

uint64_t cellGcmGetReportDataAddress_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    return report_address(hle_lo32(r3), "GetReportDataAddress");
}

uint64_t cellGcmGetReportDataAddressLocation_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t) {
    return report_address(hle_lo32(r3), "GetReportDataAddressLocation");
}

uint64_t cellGcmSetTile_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                            uint64_t r9, uint64_t r10) {
    return gcm_code(set_tile(hle_lo32(r3), hle_lo32(r4), hle_lo32(r5), hle_lo32(r6), hle_lo32(r7), hle_lo32(r8),
                             hle_lo32(r9), hle_lo32(r10)));
}

uint64_t cellGcmSetTileInfo_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                uint64_t r9, uint64_t r10) {
    return cellGcmSetTile_hle(r3, r4, r5, r6, r7, r8, r9, r10);
}

uint64_t cellGcmBindTile_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return gcm_code(tile_bind(hle_lo32(r3), 1));
}

uint64_t cellGcmUnbindTile_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return gcm_code(tile_bind(hle_lo32(r3), 0));
}

// Goes further than an unbind: the settings are wiped too, so the tile needs a new SetTile before
// a bind means anything.
uint64_t cellGcmSetInvalidateTile_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    uint32_t i = hle_lo32(r3) & 0xFFu;
    if (i >= GCM_TILE_SLOTS) return gcm_code(GCM_ERROR_INVALID_VALUE);
    std::printf("[cellGcmSys] SetInvalidateTile(index=%u)\n", i);
    std::lock_guard<std::mutex> hold(s_tables.lock);
    s_tables.tiles[i] = GcmTileRegion{};
    tile_copy(i);
    return 0;
}

// Hands out the address of the guest copy, which is fixed for each slot. The game may keep the
// pointer, and later SetTile and bind calls show through it. No lock is needed because no record
// is read.
uint64_t cellGcmGetTileInfo_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    uint32_t index = hle_lo32(r3);
    uint32_t i = index & 0xFFu;
    if (i >= GCM_TILE_SLOTS) {
        std::printf("[cellGcmSys] WARNING: GetTileInfo index %u out of range\n", index);
        return 0;
    }
    return TILE_COPY + GCM_TILE_RECORD_BYTES * i;
}

// The main-table form sees only r3..r10: the last four arguments are taken as 0 (the override row
// reads them from the caller's stack).
uint64_t cellGcmSetZcull_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                             uint64_t r9, uint64_t r10) {
    const uint32_t args[12] = {hle_lo32(r3), hle_lo32(r4), hle_lo32(r5), hle_lo32(r6), hle_lo32(r7), hle_lo32(r8),
                               hle_lo32(r9), hle_lo32(r10), 0, 0, 0, 0};
    return gcm_code(gcm_set_zcull(args));
}

uint64_t cellGcmBindZcull_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return gcm_code(zcull_bind(hle_lo32(r3), 1));
}

uint64_t cellGcmUnbindZcull_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    return gcm_code(zcull_bind(hle_lo32(r3), 0));
}

// Works like cellGcmGetTileInfo_hle with 48-byte records, so slot 3 lies at ZCULL_COPY + 144.
uint64_t cellGcmGetZcullInfo_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    uint32_t index = hle_lo32(r3);
    uint32_t i = index & 0xFFu;
    if (i >= GCM_ZCULL_SLOTS) {
        std::printf("[cellGcmSys] WARNING: GetZcullInfo index %u out of range\n", index);
        return 0;
    }
    return ZCULL_COPY + GCM_ZCULL_RECORD_BYTES * i;
}

// Rounds up to the nearest pitch in the table: 1300 gives 1536, while 1280 is already an entry and
// stays 1280. Sizes above 65536 match nothing and answer 0.
uint64_t cellGcmGetTiledPitchSize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    uint32_t size = hle_lo32(r3);
    uint32_t pitch = 0;
    // Without this test a size of 0 would match the first entry and answer 512.
    if (size != 0) {
        for (uint32_t p : TILED_PITCHES) {
            if (size <= p) {
                pitch = p;
                break;
            }
        }
    }
    if (s_log.pitches.fetch_add(1, std::memory_order_relaxed) < 4)
        std::fprintf(stderr, "[cellGcmSys] GetTiledPitchSize(0x%X) -> 0x%X\n", size, pitch);
    return pitch;
}

uint64_t cellGcmGetDefaultCommandWordSize_hle(GCM_MAIN_ARGS) {
    return 1024;
}

uint64_t cellGcmGetDefaultSegmentWordSize_hle(GCM_MAIN_ARGS) {
    return 256;
}

uint64_t cellGcmSetDebugOutputLevel_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    std::printf("[cellGcmSys] SetDebugOutputLevel(level=%u)\n", hle_lo32(r3));
    return 0;
}

// The requested size is logged and not kept, so it has no effect on the FIFO.
uint64_t cellGcmSetDefaultFifoSize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    std::printf("[cellGcmSys] SetDefaultFifoSize(0x%X)\n", hle_lo32(r3));
    return 0;
}

uint64_t cellGcmInitDefaultFifoMode_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    // Printed as signed, so a guest value of 0xFFFFFFFF shows up as -1.
    std::printf("[cellGcmSys] InitDefaultFifoMode(mode=%d)\n", static_cast<int32_t>(hle_lo32(r3)));
    return 0;
}

uint64_t cellGcmDumpGraphicsError_hle(GCM_MAIN_ARGS) {
    std::puts("[cellGcmSys] DumpGraphicsError (no-op)");
    return 0;
}
