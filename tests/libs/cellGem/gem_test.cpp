// cellGem without a controller, cellMic without a microphone and cellImeJp's buffers: codes, the few
// records they write, and hostile addresses (nothing written).
#include "libs/cellGem/cell_gem.h"
#include "libs/cellImeJp/cell_ime_jp.h"
#include "libs/cellMic/cell_mic.h"

#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Guest address of the scratch area. The records written here lie within the 0x400 bytes that
// SetUp fills.
constexpr uint32_t DATA = 0x10010000u;

using Handler = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// Fills the unused arguments with zeros and keeps the low 32 bits of the result, so that it
// compares directly with the 32-bit error codes.
uint32_t call(Handler fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return static_cast<uint32_t>(fn(a, b, c, d, 0, 0, 0, 0));
}

class SmallInputLibs : public ::testing::Test {
protected:
    // The 0xAA fill makes an untouched byte differ from a written zero. The libraries' own state
    // is not reset here, so the gem and mic tests end their library themselves.
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + DATA, 0xAA, 0x400);
    }
};

TEST_F(SmallInputLibs, GemReportsNoController) {
    EXPECT_EQ(call(cellGemGetInfo_hle, DATA), CELL_GEM_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(call(cellGemInit_hle, 0), CELL_GEM_ERROR_INVALID_PARAMETER);
    // Just 4 bytes remain before the end of the 32-bit address space, too few for a record whose
    // word at +4 is read.
    EXPECT_EQ(call(cellGemInit_hle, 0xFFFFFFFC), CELL_GEM_ERROR_INVALID_PARAMETER);
    // Asks for 9, more than the library gives; cellGemGetInfo reports 4 below.
    vm_poke32(DATA + 4, 9);
    ASSERT_EQ(call(cellGemInit_hle, DATA), 0u);
    EXPECT_EQ(call(cellGemInit_hle, DATA), CELL_GEM_ERROR_ALREADY_INITIALIZED);
    ASSERT_EQ(call(cellGemGetInfo_hle, DATA + 0x40), 0u);
    EXPECT_EQ(vm_peek32(DATA + 0x40), 4u);
    EXPECT_EQ(vm_peek32(DATA + 0x40 + 36), 0u);
    // The info record is 40 bytes: its last word, at +36, is zeroed and the next one keeps the
    // fill. At 0xFFFFFFE0 only 32 bytes remain, so that call is refused.
    EXPECT_EQ(vm_peek32(DATA + 0x40 + 40), 0xAAAAAAAAu);
    EXPECT_EQ(call(cellGemGetInfo_hle, 0xFFFFFFE0), CELL_GEM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(call(cellGemGetState_hle, 0, 0, 0, DATA), CELL_GEM_NOT_CONNECTED);
    // A null state address is reported before the missing controller is.
    EXPECT_EQ(call(cellGemGetState_hle, 0, 0, 0, 0), CELL_GEM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(call(cellGemGetHue_hle, 0, DATA), CELL_GEM_NOT_CONNECTED);
    EXPECT_EQ(call(cellGemCalibrate_hle, 0), CELL_GEM_NOT_CONNECTED);
    EXPECT_EQ(call(cellGemIsTrackableHue_hle, 0), 1u);
    EXPECT_EQ(call(cellGemWhenInitialised_hle), 0u);
    ASSERT_EQ(call(cellGemGetStatusFlags_hle, 0, DATA + 0x80), 0u);
    EXPECT_EQ(vm_peek64(DATA + 0x80), 0u);
    // The flags take 8 bytes and only 4 remain at this address.
    EXPECT_EQ(call(cellGemGetStatusFlags_hle, 0, 0xFFFFFFFC), CELL_GEM_ERROR_INVALID_PARAMETER);
    // The size column also holds the error code, since the call returns either through the same
    // value. Counts 1 and 2 share one size, 3 and 4 the next, and 0 and 5 lie just outside the
    // range.
    const struct {
        uint32_t n, size;
    } sizes[] = {{0, CELL_GEM_ERROR_INVALID_PARAMETER}, {1, 0x120000}, {2, 0x120000}, {3, 0x140000},
                 {4, 0x140000}, {5, CELL_GEM_ERROR_INVALID_PARAMETER}};
    for (const auto &s : sizes) EXPECT_EQ(call(cellGemGetMemorySize_hle, s.n), s.size) << s.n;
    EXPECT_EQ(call(cellGemEnd_hle), 0u);
    EXPECT_EQ(call(cellGemWhenInitialised_hle), CELL_GEM_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(call(cellGemCalibrate_hle, 0), CELL_GEM_ERROR_NOT_INITIALIZED);
}

TEST_F(SmallInputLibs, MicReportsNoDevice) {
    EXPECT_EQ(call(cellMicSetNotifyCallback_hle), CELL_MIC_ERROR_NOT_INIT);
    ASSERT_EQ(call(cellMicInit_hle), 0u);
    EXPECT_EQ(call(cellMicInit_hle), CELL_MIC_ERROR_ALREADY_INIT);
    EXPECT_EQ(call(cellMicOpen_hle, 0), CELL_MIC_ERROR_DEVICE_NOT_FOUND);
    EXPECT_EQ(call(cellMicStart_hle, 0), CELL_MIC_ERROR_DEVICE_NOT_FOUND);
    // A null address for the count is accepted, and the call still gets as far as the missing
    // device.
    EXPECT_EQ(call(cellMicRead_hle, 0, DATA, 64, 0), CELL_MIC_ERROR_DEVICE_NOT_FOUND);
    EXPECT_EQ(call(cellMicRead_hle, 0, DATA, 64, DATA + 0x40), CELL_MIC_ERROR_DEVICE_NOT_FOUND);
    // The count is set to 0 although the read fails, so a caller that looks at the count alone
    // sees no data.
    EXPECT_EQ(vm_peek32(DATA + 0x40), 0u);
    EXPECT_EQ(call(cellMicRead_hle, 0, DATA, 64, 0x800), CELL_MIC_ERROR_PARAM);
    EXPECT_EQ(call(cellMicGetDeviceAttr_hle, 0, 0), CELL_MIC_ERROR_PARAM);
    // Address 1 passes because this call refuses null and then finds no device before it would
    // write there.
    EXPECT_EQ(call(cellMicGetDeviceAttr_hle, 0, 1), CELL_MIC_ERROR_DEVICE_NOT_FOUND);
    ASSERT_EQ(call(cellMicGetWord_hle, 0, DATA + 0x50), 0u);
    EXPECT_EQ(vm_peek32(DATA + 0x50), 0u);
    ASSERT_EQ(call(cellMicGetDeviceGUID_hle, 0, DATA + 0x60), 0u);
    EXPECT_EQ(vm_peek64(DATA + 0x60), 0u);
    for (uint32_t a : {0u, 0x10u, 0xFFFFFFFCu}) {
        EXPECT_EQ(call(cellMicGetDeviceGUID_hle, 0, a), CELL_MIC_ERROR_PARAM) << a;
        // A word still fits at 0xFFFFFFFC, where the 8-byte GUID does not. Adding 2 leaves 2
        // bytes, which makes the address bad for the word too.
        EXPECT_EQ(call(cellMicGetWord_hle, 0, a + (a == 0xFFFFFFFCu ? 2u : 0u)), CELL_MIC_ERROR_PARAM) << a;
    }
    EXPECT_EQ(call(cellMicSetNotifyCallback_hle), 0u);
    EXPECT_EQ(call(cellMicEnd_hle), 0u);
}

TEST_F(SmallInputLibs, ImeJpBuffers) {
    // The word at the parameter address becomes the input mode of each handle opened with it, read
    // back below as 7.
    vm_poke32(DATA, 7);
    for (uint32_t i = 0; i < 4; i++) {
        ASSERT_EQ(call(cellImeJpOpen_hle, DATA, DATA + 4), 0u);
        EXPECT_EQ(vm_peek32(DATA + 4), i);
    }
    EXPECT_EQ(call(cellImeJpOpen_hle, DATA, DATA + 4), CELL_IMEJP_ERROR_FULL);
    // All four handles are taken here, yet the null address is what gets reported: arguments are
    // checked first.
    EXPECT_EQ(call(cellImeJpOpen_hle, DATA, 0), CELL_IMEJP_ERROR_PARAM);
    ASSERT_EQ(call(cellImeJpClose_hle, 2), 0u);
    EXPECT_EQ(call(cellImeJpClose_hle, 2), CELL_IMEJP_ERROR_PARAM);
    // A null parameter address is allowed and gives mode 0. The handle closed above is handed out
    // again.
    ASSERT_EQ(call(cellImeJpOpen_hle, 0, DATA + 4), 0u);
    EXPECT_EQ(vm_peek32(DATA + 4), 2u);
    ASSERT_EQ(call(cellImeJpGetInputMode_hle, 2, DATA + 8), 0u);
    EXPECT_EQ(vm_peek32(DATA + 8), 0u);
    ASSERT_EQ(call(cellImeJpGetInputMode_hle, 0, DATA + 8), 0u);
    EXPECT_EQ(vm_peek32(DATA + 8), 7u);
    // A handle holds 255 characters, here 0x3042 to 0x3140. The next is refused, and the backspace
    // then leaves 254.
    for (int i = 0; i < 255; i++) ASSERT_EQ(call(cellImeJpAddChar_hle, 0, 0x3042 + i), 0u);
    EXPECT_EQ(call(cellImeJpAddChar_hle, 0, 1), CELL_IMEJP_ERROR_FULL);
    ASSERT_EQ(call(cellImeJpBackspace_hle, 0), 0u);
    // This word carries the room in characters going in and the number copied coming out.
    vm_poke32(DATA + 12, 3);
    ASSERT_EQ(call(cellImeJpGetString_hle, 0, DATA + 0x100, DATA + 12), 0u);
    EXPECT_EQ(vm_peek32(DATA + 12), 3u);
    EXPECT_EQ(vm_peek16(DATA + 0x100), 0x3042);
    // Characters are 16 bits wide, so the third is at +4: 0x3042 + 2 = 0x3044.
    EXPECT_EQ(vm_peek16(DATA + 0x104), 0x3044);
    EXPECT_EQ(vm_peek16(DATA + 0x106), 0xAAAA);  // no terminator
    // A length the buffer cannot hold: nothing written.
    vm_poke32(DATA + 12, 1000);
    // Only 256 bytes remain at this address, while the 254 characters held need 508. The count
    // word keeps its 1000.
    EXPECT_EQ(call(cellImeJpGetString_hle, 0, 0xFFFFFF00, DATA + 12), CELL_IMEJP_ERROR_PARAM);
    EXPECT_EQ(vm_peek32(DATA + 12), 1000u);
    EXPECT_EQ(call(cellImeJpGetString_hle, 0, 0x800, DATA + 12), CELL_IMEJP_ERROR_PARAM);
    EXPECT_EQ(call(cellImeJpGetString_hle, 0, DATA + 0x100, 0), CELL_IMEJP_ERROR_PARAM);
    EXPECT_EQ(call(cellImeJpGetString_hle, 4, DATA + 0x100, DATA + 12), CELL_IMEJP_ERROR_PARAM);
    ASSERT_EQ(call(cellImeJpReset_hle, 0), 0u);
    vm_poke32(DATA + 12, 10);
    ASSERT_EQ(call(cellImeJpGetString_hle, 0, DATA + 0x100, DATA + 12), 0u);
    // After the reset there is nothing to copy, so the room of 10 comes back as 0.
    EXPECT_EQ(vm_peek32(DATA + 12), 0u);
    EXPECT_EQ(call(cellImeJpConfirm_hle, 0), 0u);
    EXPECT_EQ(call(cellImeJpConfirm_hle, 9), CELL_IMEJP_ERROR_PARAM);
}

}  // namespace
