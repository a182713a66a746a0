// cellCamera: the read state machine, frame numbers, the info record, the PS3_CAMERA switch and
// hostile addresses (the frame itself is checked against its formula by camera_check.py).
#include "libs/cellCamera/cell_camera.h"

#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// Checks the virtual camera through its guest entry points, reading results back from a scratch
// area at OUT. A camera is started, frames are read and counted, and the info record and one
// corner of the picture are compared with known values. Further tests pass bad output addresses
// and turn the device on and off through PS3_CAMERA. The fixture refills guest memory but makes no
// call to reset the camera.
constexpr uint32_t OUT = 0x10010000u;


uint64_t call2(uint64_t (*fn)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t),
               uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return fn(a, b, c, d, 0, 0, 0, 0);
}

class CameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        // The 0xAA pattern makes words that a call leaves alone recognisable.
        std::memset(vm_base + OUT, 0xAA, 0x100);
    }
};

TEST_F(CameraTest, ReadsNeedAStartedCameraAndCountFrames) {
    // Expects a camera that nothing has initialised or started yet.
    EXPECT_EQ(call2(cellCameraRead_hle, 0, OUT, OUT + 4), CELL_CAMERA_ERROR_NOT_STARTED);
    EXPECT_EQ(call2(cellCameraNotifyEventQueue2_hle), CELL_CAMERA_ERROR_NOT_INIT);
    call2(cellCameraInit_hle);
    EXPECT_EQ(call2(cellCameraNotifyEventQueue2_hle), 0u);
    // One byte per pixel: 640 * 480 = 307200.
    EXPECT_EQ(call2(cellCameraGetBufferSize_hle), 307200u);
    ASSERT_EQ(call2(cellCameraOpenEx_hle, 0, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT + 12), CAMERA_FRAME_ADDRESS);
    EXPECT_EQ(vm_peek32(OUT + 20), 640u);
    EXPECT_EQ(vm_peek32(OUT + 32), 0x00EE7031u);
    EXPECT_EQ(vm_peek32(OUT + 52), CAMERA_FRAME_ADDRESS);
    EXPECT_EQ(vm_peek32(OUT + 0), 0xAAAAAAAAu);  // words the library does not write stay
    EXPECT_EQ(call2(cellCameraIsOpen_hle), 1u);
    call2(cellCameraStart_hle);
    EXPECT_EQ(call2(cellCameraIsStarted_hle), 1u);
    // Generations are kept per 4096-byte page, hence the shift by 12. The value is taken before
    // the read so that a change can be seen.
    uint64_t before = vm_page_gen[CAMERA_FRAME_ADDRESS >> 12].load();
    ASSERT_EQ(call2(cellCameraRead_hle, 0, OUT + 64, OUT + 68), 0u);
    EXPECT_EQ(vm_peek32(OUT + 64), 1u);
    EXPECT_EQ(vm_peek32(OUT + 68), 307200u);
    EXPECT_NE(vm_page_gen[CAMERA_FRAME_ADDRESS >> 12].load(), before);  // the renderer sees the frame
    // The byte count output is optional, and passing 0 for it still delivers a frame.
    ASSERT_EQ(call2(cellCameraRead_hle, 0, OUT + 64, 0), 0u);
    EXPECT_EQ(vm_peek32(OUT + 64), 2u);
    // The square moved 5 columns and 3 rows: frame 2's corner is at row 6, column 10.
    EXPECT_EQ(vm_base[CAMERA_FRAME_ADDRESS + 6 * 640 + 10], 250);
    // Column 9 lies just left of the square, so the pair pins its edge to column 10.
    EXPECT_NE(vm_base[CAMERA_FRAME_ADDRESS + 6 * 640 + 9], 250);
    // Continues the frame numbers of cellCameraRead_hle, writing the number and then the byte
    // count into one record.
    ASSERT_EQ(call2(cellCameraReadEx_hle, 0, OUT + 80), 0u);
    EXPECT_EQ(vm_peek32(OUT + 80), 3u);
    EXPECT_EQ(vm_peek32(OUT + 84), 307200u);
    // Closing also stops the camera, so later reads are refused.
    call2(cellCameraClose_hle);
    EXPECT_EQ(call2(cellCameraIsStarted_hle), 0u);
    EXPECT_EQ(call2(cellCameraReadEx_hle, 0, OUT + 80), CELL_CAMERA_ERROR_NOT_STARTED);
}

TEST_F(CameraTest, HostileAddressesWriteNothing) {
    // Started first, so that a refused read reports the address and not a stopped camera.
    call2(cellCameraStart_hle);
    const uint32_t bad[] = {0x10, 0xFFC, 0xFFFFFFFE};  // the null page, then a word past 2^32
    for (uint32_t a : bad) {
        EXPECT_EQ(call2(cellCameraRead_hle, 0, a, 0), CELL_CAMERA_ERROR_PARAM) << a;
        EXPECT_EQ(call2(cellCameraReadEx_hle, 0, a), CELL_CAMERA_ERROR_PARAM) << a;
        EXPECT_EQ(call2(cellCameraGetType_hle, 0, a), CELL_CAMERA_ERROR_PARAM) << a;
        EXPECT_EQ(call2(cellCameraOpenEx_hle, 0, a), CELL_CAMERA_ERROR_PARAM) << a;
        EXPECT_EQ(call2(cellCameraGetAttribute_hle, 0, 0, a, 0), CELL_CAMERA_ERROR_PARAM) << a;
    }
    EXPECT_EQ(call2(cellCameraOpenEx_hle, 0, 0), CELL_CAMERA_ERROR_PARAM);
    EXPECT_EQ(call2(cellCameraOpenEx_hle, 0, 0xFFFFFFD0u), CELL_CAMERA_ERROR_PARAM);  // 48 of its 56 bytes
    // A failed read counts no frame.
    ASSERT_EQ(call2(cellCameraRead_hle, 0, OUT, 0), 0u);
    EXPECT_EQ(vm_peek32(OUT), 1u);
    EXPECT_EQ(call2(cellCameraGetAttribute_hle, 0, 0, OUT + 8, OUT + 12), 0u);
    EXPECT_EQ(vm_peek32(OUT + 8), 128u);
    EXPECT_EQ(vm_peek32(OUT + 12), 0u);
}

TEST_F(CameraTest, SwitchedOffWithPs3CameraZero) {
    setenv("PS3_CAMERA", "0", 1);
    EXPECT_EQ(call2(cellCameraOpenEx_hle, 0, OUT), CELL_CAMERA_ERROR_DEVICE_NOT_FOUND);
    EXPECT_EQ(call2(cellCameraIsAvailable_hle), 0u);
    // The type query still succeeds without a device and reports type 0, where the default camera
    // gives 2.
    ASSERT_EQ(call2(cellCameraGetType_hle, 0, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0u);
}

TEST_F(CameraTest, OnByDefault) {
    // Cleared here because the test above leaves the variable set if both run in one process.
    unsetenv("PS3_CAMERA");
    EXPECT_EQ(call2(cellCameraIsAvailable_hle), 1u);
    ASSERT_EQ(call2(cellCameraGetType_hle, 0, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 2u);
}

}  // namespace
