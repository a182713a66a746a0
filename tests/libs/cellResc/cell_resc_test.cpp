// cellResc: convert-and-flip through the display buffers, the handlers, the interlace table and
// the rows' result codes.
#include "libs/cellResc/cell_resc.h"

#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_flip.h"
#include "libs/gcm/gcm_hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Calls the cellResc entry points directly with eight 64-bit arguments and checks their result
// codes and what they leave in guest memory. The fixture reserves that memory, starts gcm and
// installs a hook that records guest calls instead of running them. Most tests then initialise
// cellResc themselves, because its rows depend on that state. Flips are followed through gcm's
// current display buffer and handler calls through the recorded list.
constexpr uint32_t OUT = 0x0B000000u;
constexpr uint32_t CONFIG = 0x0B001000u;
std::vector<std::pair<uint32_t, uint64_t>> g_calls;

// Keeps only the handler address and its first argument, which is all the tests compare.
uint64_t hook(uint32_t opd, uint64_t a1, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    g_calls.emplace_back(opd, a1);
    return 0;
}

// Error codes are compared in 32 bits, whatever the upper half of the returned register holds.
uint32_t code(uint64_t r3) {
    return static_cast<uint32_t>(r3);
}

class Resc : public testing::Test {
protected:
    // Tests rely on starting uninitialised: the first expects 0x80210301 before Init, and others
    // expect Init to return 0 without calling Exit first. Memory is reserved before gcm starts,
    // and g_calls is emptied because it is global.
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        ASSERT_EQ(cellGcmInit(0x10000, 0x100000, 0x0A000000u), 0u);
        guest_call_hook = hook;
        g_calls.clear();
    }
    void TearDown() override { guest_call_hook = nullptr; }
};

TEST_F(Resc, InitOnceAndRowsNeedIt) {
    EXPECT_EQ(code(cellRescSetDisplayMode_hle(2, 0, 0, 0, 0, 0, 0, 0)), 0x80210301u);
    // A null config is refused and does not count as initialising, since the Init on the next line
    // still succeeds. Only the one after that is a repeat.
    EXPECT_EQ(code(cellRescInit_hle(0, 0, 0, 0, 0, 0, 0, 0)), 0x80210303u);
    EXPECT_EQ(cellRescInit_hle(CONFIG, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(code(cellRescInit_hle(CONFIG, 0, 0, 0, 0, 0, 0, 0)), 0x80210302u);
    EXPECT_EQ(cellRescSetDisplayMode_hle(2, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellRescGetDisplayMode_hle(OUT, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(OUT), 2u);
    EXPECT_EQ(cellRescGetNumColorBuffers_hle(0, 3, OUT, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(OUT), 6u);
    EXPECT_EQ(cellRescGetNumColorBuffers_hle(0, 1, OUT, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(OUT), 2u);
    // The second pointer is null and the call still succeeds, so single outputs may be left out.
    EXPECT_EQ(cellRescGetBufferSize_hle(OUT, 0, OUT + 8, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(OUT), 8294400u);
    EXPECT_EQ(vm_peek32(OUT + 8), 0x40000u);
    cellRescExit_hle(0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(code(cellRescGetBufferSize_hle(OUT, 0, 0, 0, 0, 0, 0, 0)), 0x80210301u);
    EXPECT_EQ(cellRescGetDisplayMode_hle(OUT, 0, 0, 0, 0, 0, 0, 0), 0u);  // survives Exit
}

TEST_F(Resc, ConvertAndFlipCyclesTheRegisteredBuffers) {
    ASSERT_EQ(cellRescInit_hle(CONFIG, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellRescSetConvertAndFlip_hle(0, 0, 0, 0, 0, 0, 0, 0), 0u);  // no buffer: counter only
    EXPECT_EQ(cellResc_view().flip_counter, 1u);
    // Three buffers are registered at offsets 0, 0x100000 and 0x200000, with a pitch of 1280 * 4 =
    // 5120 bytes.
    for (uint32_t id = 0; id < 3; id++) cellGcmSetDisplayBuffer(id, 0x100000 * id, 5120, 1280, 720);
    std::vector<uint32_t> flipped;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(cellRescSetConvertAndFlip_hle(0, 0, 0, 0, 0, 0, 0, 0), 0u);
        flipped.push_back(cellGcm_current_display_buffer());
    }
    // The fourth flip wraps back to buffer 0. The earlier call without buffers did not move the
    // cycle on, or this would not start at 0.
    EXPECT_EQ(flipped, (std::vector<uint32_t>{0, 1, 2, 0}));
    EXPECT_EQ(cellRescGetLastFlipTime_hle(OUT, 0, 0, 0, 0, 0, 0, 0), 0u);
    // The value is the number of flip calls and not a clock reading: one without buffers plus four
    // with them.
    EXPECT_EQ(vm_peek64(OUT), 5u);
}

TEST_F(Resc, FlipStatusPollCallsBothHandlersOnce) {
    ASSERT_EQ(cellRescInit_hle(CONFIG, 0, 0, 0, 0, 0, 0, 0), 0u);
    cellRescSetFlipHandler_hle(0x0B002000u, 0, 0, 0, 0, 0, 0, 0);
    cellRescSetVBlankHandler_hle(0x0B002008u, 0, 0, 0, 0, 0, 0, 0);
    // The reset arms the next poll. That poll calls the flip handler and then the vblank handler,
    // each with 1, and a second poll without another reset calls neither.
    cellRescResetFlipStatus_hle(0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(cellRescGetFlipStatus_hle(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0], std::make_pair(0x0B002000u, uint64_t{1}));
    EXPECT_EQ(g_calls[1], std::make_pair(0x0B002008u, uint64_t{1}));
    EXPECT_EQ(cellRescGetFlipStatus_hle(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(g_calls.size(), 2u);
}

TEST_F(Resc, InterlaceTable) {
    EXPECT_EQ(cellRescCreateInterlaceTable_hle(OUT, 0, 5, 4, 0, 0, 0, 0), 0u);
    // Entry i is i / (count - 1), so five entries step by 0.25. With a count of 2 the second entry
    // is 1 / 1 = 1.0, whose bits are 0x3F800000.
    const float want[] = {0, 0.25f, 0.5f, 0.75f, 1.0f};
    for (int i = 0; i < 5; i++) {
        uint32_t bits = vm_peek32(OUT + 4 * i);
        float f;
        // Copying the bits turns the word into a float without breaking the aliasing rules.
        std::memcpy(&f, &bits, 4);
        EXPECT_EQ(f, want[i]) << i;
    }
    EXPECT_EQ(cellRescCreateInterlaceTable_hle(OUT, 0, 2, 4, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(OUT + 4), 0x3F800000u);
    EXPECT_EQ(code(cellRescCreateInterlaceTable_hle(0, 0, 2, 4, 0, 0, 0, 0)), 0x80210303u);
    EXPECT_EQ(cellRescCreateInterlaceTable_hle(OUT, 0, 0, 4, 0, 0, 0, 0), 0u);
    // A table that would run past the top of guest memory is refused whole.
    vm_poke32(0xFFFFFFF0u, 0x1234);
    // Eight floats need 32 bytes but only 16 remain from 0xFFFFFFF0. The marker sits where the
    // first entry would go, so even a partial table would change it.
    EXPECT_EQ(code(cellRescCreateInterlaceTable_hle(0xFFFFFFF0u, 0, 8, 4, 0, 0, 0, 0)), 0x80210303u);
    EXPECT_EQ(vm_peek32(0xFFFFFFF0u), 0x1234u);
}

TEST_F(Resc, HostileRecordsGetTheCode) {
    ASSERT_EQ(cellRescInit_hle(CONFIG, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(code(cellRescSetSrc_hle(0, 0xFFFFFFF8u, 0, 0, 0, 0, 0, 0)), 0x80210303u);
    // Source indexes run from 0 to 7, so 8 is the first one refused and 7 is accepted below.
    EXPECT_EQ(code(cellRescSetSrc_hle(8, OUT, 0, 0, 0, 0, 0, 0)), 0x80210303u);
    EXPECT_EQ(cellRescSetSrc_hle(7, OUT, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(code(cellRescGetDisplayMode_hle(0xFFFFFFFEu, 0, 0, 0, 0, 0, 0, 0)), 0x80210303u);
    EXPECT_EQ(code(cellRescGetLastFlipTime_hle(0xFFFFFFFCu, 0, 0, 0, 0, 0, 0, 0)), 0x80210303u);
    vm_poke32(OUT, 9);
    // The first output pointer is good and the second is not. The 9 must survive, so both are
    // checked before either is written.
    EXPECT_EQ(code(cellRescGetBufferSize_hle(OUT, 0xFFFFFFFEu, 0, 0, 0, 0, 0, 0)), 0x80210303u);
    EXPECT_EQ(vm_peek32(OUT), 9u);
}

TEST_F(Resc, FloatRowsReadTheirFloatRegisters) {
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    double h = 1.25, v = 0.5;
    // These rows take doubles in fpr[1] and fpr[2], not in the integer registers. The second row
    // reads fpr[1] alone.
    std::memcpy(&ctx.fpr[1], &h, 8);
    std::memcpy(&ctx.fpr[2], &v, 8);
    // Capture has to start before the calls, as the printed lines are the evidence that the right
    // registers were read. Values print with two decimals, so 0.5 appears as 0.50.
    testing::internal::CaptureStdout();
    cellRescAdjustAspectRatio_override(&ctx);
    cellRescSetPalInterpolateDropFlexRatio_override(&ctx);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(static_cast<uint32_t>(ctx.gpr[3]), 0u);
    EXPECT_NE(out.find("[cellResc] AdjustAspectRatio(h=1.25, v=0.50)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[cellResc] SetPalInterpolateDropFlexRatio(1.25)\n"), std::string::npos) << out;
}

}  // namespace
