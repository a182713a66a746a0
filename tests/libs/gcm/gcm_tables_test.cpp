// Labels, reports, tiles and zcull: the rows, the guest copies the getters hand out, and SetZcull's
// last four arguments from the caller's stack.
#include "libs/gcm/gcm_tables.h"

#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks the label, report, tile and zcull calls by comparing views of the same row: the value a
// call returns, the host view from gcm_report, gcm_tile or gcm_zcull, and the guest copy read with
// vm_peek at the address a getter hands out. The fixture reserves guest memory and initialises gcm
// before a test body runs. Calls return 64-bit register values, so error codes and several guest
// addresses are cut to their low word before they are compared.
uint32_t code(uint64_t r3) {
    return static_cast<uint32_t>(r3);
}

class Tables : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        ASSERT_EQ(cellGcmInit(0x10000, 0x100000, 0x0A000000u), 0u);
    }
};

TEST_F(Tables, LabelsAndTiledPitches) {
    // Labels are 16 bytes apart, so index 3 lands at 3 * 16 = 48. Index 0x103 gives the same
    // address because the 0x100 bit is dropped.
    EXPECT_EQ(cellGcmGetLabelAddress_hle(3, 0, 0, 0, 0, 0, 0, 0), GCM_CONTROL_BASE + 48);
    EXPECT_EQ(cellGcmGetLabelAddress_hle(0x103, 0, 0, 0, 0, 0, 0, 0), GCM_CONTROL_BASE + 48);
    struct Row {
        uint32_t size, pitch;
    };
    // A size is rounded up to the next supported pitch: 513 becomes 768 and 0x2801 becomes 0x3000.
    // Size 0x10001 has no pitch left to round up to and gives 0, as size 0 does.
    for (Row r : {Row{0, 0}, Row{1, 512}, Row{512, 512}, Row{513, 768}, Row{0x2801, 0x3000}, Row{65536, 65536},
                  Row{0x10001, 0}})
        EXPECT_EQ(cellGcmGetTiledPitchSize_hle(r.size, 0, 0, 0, 0, 0, 0, 0), r.pitch) << r.size;
    EXPECT_EQ(cellGcmGetDefaultCommandWordSize_hle(0, 0, 0, 0, 0, 0, 0, 0), 1024u);
    EXPECT_EQ(cellGcmGetDefaultSegmentWordSize_hle(0, 0, 0, 0, 0, 0, 0, 0), 256u);
}

TEST_F(Tables, ReportsTimeStampsAndTheirGuestCopy) {
    // The index is the second argument here; 0x10000 is out of range and reads as 0.
    EXPECT_EQ(cellGcmGetReport_hle(0, 0x10000, 0, 0, 0, 0, 0, 0), 0u);
    gcm_report_write(12, 1234, 0xFFFF);
    EXPECT_EQ(cellGcmGetReport_hle(1, 12, 0, 0, 0, 0, 0, 0), 0xFFFFu);
    EXPECT_EQ(cellGcmGetReportDataLocation_hle(12, 0, 0, 0, 0, 0, 0, 0), 0xFFFFu);
    uint64_t t = cellGcmGetTimeStamp_hle(12, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_NE(t, 0u);
    EXPECT_EQ(gcm_report(12).timestamp, t);
    EXPECT_EQ(gcm_report(12).value, 0xFFFFu);
    EXPECT_EQ(cellGcmGetTimeStampLocation_hle(0x10000, 0, 0, 0, 0, 0, 0, 0), 0u);
    uint32_t a = code(cellGcmGetReportDataAddress_hle(12, 0, 0, 0, 0, 0, 0, 0));
    // A guest row takes 16 bytes: the timestamp in the first eight, then the value, then a zero
    // word. Row 12 therefore starts 192 bytes into the table.
    EXPECT_EQ(a, GCM_CONTROL_BASE + 0x100000 + 16 * 12);
    EXPECT_EQ(vm_peek64(a), t);
    EXPECT_EQ(vm_peek32(a + 8), 0xFFFFu);
    EXPECT_EQ(vm_peek32(a + 12), 0u);
    EXPECT_EQ(cellGcmGetReportDataAddress_hle(0x10000, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellGcmGetReportDataAddressLocation_hle(0x10000, 0, 0, 0, 0, 0, 0, 0), 0u);
    // Terminate clears the table and the copy.
    cellGcmTerminate_hle(0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(gcm_report(12).value, 0u);
    EXPECT_EQ(vm_peek32(a + 8), 0u);
    EXPECT_EQ(gcm_report_context(), GCM_CONTEXT_LOCAL);
}

TEST_F(Tables, TilesFillBindAndInvalidateTheirGuestCopy) {
    // Arguments wider than their fields are cut: index 0x103 becomes 3, 0x1F3 becomes 0xF3,
    // 0x12345 becomes 0x2345 and 0x1FF becomes 0xFF.
    ASSERT_EQ(cellGcmSetTile_hle(0x103, 1, 0x100000, 0x200000, 0x1000, 0x1F3, 0x12345, 0x1FF), 0u);
    GcmTileView t = gcm_tile(3);
    EXPECT_EQ(t.tile, 0x1000u << 8 | 1);
    // The limit is the last byte inside the tile: 0x100000 + 0x200000 - 1.
    EXPECT_EQ(t.limit, 0x2FFFFFu);
    EXPECT_EQ(t.compression, 0xF3u);
    EXPECT_EQ(t.base, 0x2345u);
    EXPECT_EQ(t.bank, 0xFFu);
    uint32_t info = code(cellGcmGetTileInfo_hle(3, 0, 0, 0, 0, 0, 0, 0));
    // Guest rows are 36 bytes long, with the bound flag in the byte at offset 32. The address is
    // fetched once; the later bind and invalidate must show through it without asking again.
    EXPECT_EQ(info, GCM_CONTROL_BASE + 0x7100 + 36 * 3);
    EXPECT_EQ(vm_peek32(info), 0x100001u);
    EXPECT_EQ(vm_peek32(info + 4), 0x2FFFFFu);
    EXPECT_EQ(vm_peek8(info + 32), 0u);
    ASSERT_EQ(cellGcmBindTile_hle(3, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek8(info + 32), 1u);
    EXPECT_EQ(gcm_tile(3).bound, 1u);
    ASSERT_EQ(cellGcmUnbindTile_hle(3, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(gcm_tile(3).bound, 0u);
    ASSERT_EQ(cellGcmSetInvalidateTile_hle(3, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(gcm_tile(3).tile, 0u);
    EXPECT_EQ(vm_peek32(info), 0u);
    // Set and bind answer a bad index with an error code, while the info getter, whose result is
    // an address, answers 0.
    for (uint64_t bad : {15u, 0xFFu}) {
        EXPECT_EQ(code(cellGcmSetTile_hle(bad, 0, 0, 0, 0, 0, 0, 0)), 0x80210703u);
        EXPECT_EQ(code(cellGcmBindTile_hle(bad, 0, 0, 0, 0, 0, 0, 0)), 0x80210703u);
        EXPECT_EQ(cellGcmGetTileInfo_hle(bad, 0, 0, 0, 0, 0, 0, 0), 0u);
    }
}

// SetZcull's twelve arguments: r3..r10 and the ninth to twelfth doublewords of the caller's
// parameter save area (r1 + 112, low words).
TEST_F(Tables, ZcullReadsItsLastFourArgumentsFromTheStack) {
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    // r3 holds the index 2 and r4 to r10 hold 0x100 to 0x700, so a field's value tells which
    // register it came from. The filled upper words must be ignored.
    for (int i = 0; i < 8; i++) ctx.gpr[3 + i] = 0xFFFFFFFF00000000ull | (i == 0 ? 2u : 0x100u * i);
    uint32_t sp = 0x0C000000u;
    ctx.gpr[1] = sp;
    for (uint32_t k = 0; k < 4; k++) vm_poke64(sp + 112 + 8 * k, 0xDEAD000000000000ull | (0x10 + k));
    cellGcmSetZcull_override(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    GcmZcullView z = gcm_zcull(2);
    EXPECT_EQ(z.offset, 0x100u);
    EXPECT_EQ(z.cull_start, 0x400u);
    EXPECT_EQ(z.direction, 0x700u);
    EXPECT_EQ(z.format, 0x10u);
    EXPECT_EQ(z.stencil_func, 0x11u);
    EXPECT_EQ(z.stencil_ref, 0x12u);
    EXPECT_EQ(z.stencil_mask, 0x13u);
    uint32_t info = code(cellGcmGetZcullInfo_hle(2, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(info, GCM_CONTROL_BASE + 0x7400 + 48 * 2);
    EXPECT_EQ(vm_peek32(info + 40), 0x13u);
    ASSERT_EQ(cellGcmBindZcull_hle(2, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek8(info + 44), 1u);
    // A stack pointer whose save area leaves guest memory reads zeros; an index past 7 is refused.
    ctx.gpr[1] = 0xFFFFFFF0u;
    // r3 also carries the result of the previous call, so the index has to be loaded again.
    ctx.gpr[3] = 1;
    cellGcmSetZcull_override(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(gcm_zcull(1).stencil_mask, 0u);
    ctx.gpr[3] = 8;
    cellGcmSetZcull_override(&ctx);
    EXPECT_EQ(static_cast<uint32_t>(ctx.gpr[3]), 0x80210703u);
    EXPECT_EQ(cellGcmGetZcullInfo_hle(8, 0, 0, 0, 0, 0, 0, 0), 0u);
}

// IO offset 0x0F100000 is page 241 in units of 1 MiB. Once it is mapped, entry 1 lies 0x40 bytes
// into the mapped memory, while index 256 still answers 0.
TEST_F(Tables, NotifyAddressNeedsIoPage241) {
    EXPECT_EQ(cellGcmGetNotifyDataAddress_hle(1, 0, 0, 0, 0, 0, 0, 0), 0u);
    cellGcm_syscall_iomap(0x0D000000u, 0x0F100000u, 0x100000);
    EXPECT_EQ(cellGcmGetNotifyDataAddress_hle(1, 0, 0, 0, 0, 0, 0, 0), 0x0D000040u);
    EXPECT_EQ(cellGcmGetNotifyDataAddress_hle(256, 0, 0, 0, 0, 0, 0, 0), 0u);
}

}  // namespace
