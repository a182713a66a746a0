// cellMouse: no mouse until an event arrives, then the accumulators, the data ring oldest first, the
// information record, and hostile addresses (nothing written).
#include "libs/cellMouse/cell_mouse.h"

#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Feeds move, button and wheel events to the mouse handlers and checks what the single read, the
// list read and the information record then report in emulated memory. The first event on a port
// is what connects a mouse there. Both kinds of read consume pending updates, so each expectation
// depends on the reads made before it.
constexpr uint32_t DATA = 0x10010000u;

using Handler = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

uint32_t call(Handler fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
    return static_cast<uint32_t>(fn(a, b, c, 0, 0, 0, 0, 0));
}

class MouseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        // The fill has to reach past offset 521, the furthest byte of the information record that
        // is checked.
        std::memset(vm_base + DATA, 0xAA, 0x400);
    }
};

TEST_F(MouseTest, NoDeviceUntilAnEvent) {
    EXPECT_EQ(call(cellMouseInit_hle, 3), CELL_MOUSE_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(call(cellMouseInit_hle, 1), 0u);
    EXPECT_EQ(call(cellMouseInit_hle, 1), CELL_MOUSE_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(call(cellMouseGetData_hle, 0, DATA), CELL_MOUSE_ERROR_NO_DEVICE);
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(vm_peek8(DATA + i), 0) << i;
    // The read without a device clears exactly eight bytes; the ninth keeps the fill, which shows
    // that nothing beyond the record is written.
    EXPECT_EQ(vm_peek8(DATA + 8), 0xAA);
    EXPECT_EQ(call(cellMouseGetData_hle, 1, DATA), CELL_MOUSE_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(call(cellMouseGetInfo_hle, DATA), 0u);
    EXPECT_EQ(vm_peek32(DATA), 1u);
    EXPECT_EQ(vm_peek32(DATA + 4), 0u);
    EXPECT_EQ(vm_peek8(DATA + 520), 0);
    EXPECT_EQ(call(cellMouseEnd_hle), 0u);
    EXPECT_EQ(call(cellMouseEnd_hle), CELL_MOUSE_ERROR_UNINITIALIZED);
}

TEST_F(MouseTest, AccumulatorsAndTheRing) {
    ASSERT_EQ(call(cellMouseInit_hle, 2), 0u);
    call(cellMouse_moveEvent_hle, 0, 100, 0xFF);  // +100, -1
    // The sum is clamped rather than wrapped: 200 stored in a signed byte would read back as -56.
    call(cellMouse_moveEvent_hle, 0, 100, 0);     // x reaches 200: reported as 127
    call(cellMouse_buttonEvent_hle, 0, 1, 1);
    call(cellMouse_wheelEvent_hle, 0, 0xFE);      // -2
    ASSERT_EQ(call(cellMouseGetData_hle, 0, DATA), 0u);
    EXPECT_EQ(vm_peek8(DATA), 1);
    EXPECT_EQ(vm_peek8(DATA + 1), 1);
    EXPECT_EQ(static_cast<int8_t>(vm_peek8(DATA + 2)), 127);
    EXPECT_EQ(static_cast<int8_t>(vm_peek8(DATA + 3)), -1);
    EXPECT_EQ(static_cast<int8_t>(vm_peek8(DATA + 4)), -2);
    ASSERT_EQ(call(cellMouseGetData_hle, 0, DATA), 0u);
    EXPECT_EQ(vm_peek8(DATA), 0);  // nothing new
    // The button state outlives the read, unlike the update flag, because button 1 has not been
    // released.
    EXPECT_EQ(vm_peek8(DATA + 1), 1);
    // A list read takes the update since the last read and empties the ring.
    std::memset(vm_base + DATA + 0x100, 0xAA, 0x100);
    ASSERT_EQ(call(cellMouseGetDataList_hle, 0, DATA + 0x100), 0u);
    // The single read above already used up the four earlier events, so the list is empty.
    EXPECT_EQ(vm_peek32(DATA + 0x100), 0u);
    call(cellMouse_moveEvent_hle, 0, 7, 0);
    ASSERT_EQ(call(cellMouseGetDataList_hle, 0, DATA + 0x100), 0u);
    // The count comes first and the entries start four bytes later, laid out like the single
    // record: update flag at 0x104, x at 0x106.
    EXPECT_EQ(vm_peek32(DATA + 0x100), 1u);
    EXPECT_EQ(vm_peek8(DATA + 0x104), 1);
    EXPECT_EQ(vm_peek8(DATA + 0x106), 7);
    call(cellMouse_moveEvent_hle, 1, 1, 1);
    ASSERT_EQ(call(cellMouseGetInfo_hle, DATA), 0u);
    EXPECT_EQ(vm_peek32(DATA + 4), 2u);
    EXPECT_EQ(vm_peek16(DATA + 14), 0x054C);
    // Offsets 14 and 268 are both port 1 entries, in two arrays of 127 two-byte values: 12 + 254 =
    // 266 starts the second. The status bytes follow at 266 + 254 = 520.
    EXPECT_EQ(vm_peek16(DATA + 268), 1);
    EXPECT_EQ(vm_peek8(DATA + 521), 1);
    // Events for ports past 1 are ignored.
    call(cellMouse_moveEvent_hle, 2, 1, 1);
    EXPECT_EQ(call(cellMouseSetTabletMode_hle, 2, 1), CELL_MOUSE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(call(cellMouseSetTabletMode_hle, 1, 1), 0u);
}

TEST_F(MouseTest, HostileRecordsWriteNothing) {
    ASSERT_EQ(call(cellMouseInit_hle, 1), 0u);
    // Connects the mouse, so the reads below cannot fail for lack of a device, and leaves one
    // update pending for the final check.
    call(cellMouse_moveEvent_hle, 0, 1, 1);
    // The last address leaves four bytes before the 32-bit limit, fewer than any of the three
    // records needs.
    for (uint32_t a : {0u, 0xF00u, 0xFFFFFFFCu}) {
        EXPECT_EQ(call(cellMouseGetData_hle, 0, a), CELL_MOUSE_ERROR_INVALID_PARAMETER) << a;
        EXPECT_EQ(call(cellMouseGetDataList_hle, 0, a), CELL_MOUSE_ERROR_INVALID_PARAMETER) << a;
        EXPECT_EQ(call(cellMouseGetInfo_hle, a), CELL_MOUSE_ERROR_INVALID_PARAMETER) << a;
    }
    // The update is still there for a good read.
    ASSERT_EQ(call(cellMouseGetData_hle, 0, DATA), 0u);
    // A read refused for its address must not consume the update, so the flag is still 1.
    EXPECT_EQ(vm_peek8(DATA), 1);
}

}  // namespace
