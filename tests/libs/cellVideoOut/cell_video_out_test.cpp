// cellAudioOut, cellVideoOut and the export and upload stubs: the fixed answers, the configuration
// round trip, gamma through the context rows, and bad record addresses.
#include "libs/cellVideoOut/cell_video_out.h"

#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"
#include "tests/libs/cellSysutil/fake_guest.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Guest page for the output records, refilled with 0xEE before each test so that bytes a call left
// alone can be told from zeros it wrote.
constexpr uint32_t MEM = 0x10040000u;

using Row = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

uint64_t call(Row row, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return row(a, b, c, d, 0, 0, 0, 0);
}

// Finds a context handler by name, registering the rows on the first call only, since the flag
// lives as long as the process. The row's nid must also agree with the one computed from the name;
// without such a row the answer is null.
HleOverrideHandler override_of(const char *name) {
    static bool registered = false;
    if (!registered) {
        cellVideoOut_register_ctx_handlers();
        registered = true;
    }
    const HleOverrideEntry *rows = ppu_hle_override_rows();
    for (uint32_t i = 0; i < ppu_hle_override_count(); ++i) {
        if (std::strcmp(rows[i].name, name) == 0 && rows[i].nid == nid_from_name(name)) return rows[i].handler;
    }
    return nullptr;
}

// The PowerPC ABI passes the first floating-point argument in f1 and returns in r3, so the
// double's bits go into fpr[1]. All 64 bits of r3 are returned, which lets the tests see the sign
// extension of error codes.
uint64_t set_gamma(double g) {
    PpuContext ctx{};
    std::memcpy(&ctx.fpr[1], &g, 8);
    override_of("cellVideoOutSetGamma")(&ctx);
    return ctx.gpr[3];
}

class AvConfig : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + MEM, 0xEE, 0x1000);
    }
};

TEST_F(AvConfig, ResolutionsConfigurationAndStatesAreTheFixedTables) {
    // Each row is an id with its width and height. Ids 0 and 99 stand for unknown ones and get
    // 1280x720, the same answer as id 2.
    const uint32_t ids[][3] = {{1, 1920, 1080}, {2, 1280, 720}, {4, 720, 480}, {5, 720, 576}, {10, 1600, 1080},
                               {11, 1440, 1080}, {12, 1280, 1080}, {13, 960, 1080}, {0, 1280, 720}, {99, 1280, 720}};
    for (const auto &r : ids) {
        ASSERT_EQ(call(cellVideoOutGetResolution_hle, r[0], MEM), 0u);
        EXPECT_EQ(vm_peek16(MEM), r[1]) << r[0];
        EXPECT_EQ(vm_peek16(MEM + 2), r[2]) << r[0];
    }
    // Before any configuration: id 2, format 1, aspect 2, pitch 5120.
    ASSERT_EQ(call(cellVideoOutGetConfiguration_hle, 0, MEM), 0u);
    EXPECT_EQ(vm_peek32(MEM), 0x02010200u);
    EXPECT_EQ(vm_peek64(MEM + 4), 0u);
    EXPECT_EQ(vm_peek32(MEM + 12), 5120u);
    // A pitch of 0 takes the table's; a given pitch is kept.
    std::memset(vm_base + MEM + 0x400, 0, 16);
    // In this record byte 0 is the resolution id, byte 1 the format, byte 2 the aspect, and the
    // word at offset 12 the pitch, left at 0 here.
    vm_poke8(MEM + 0x400, 1);
    vm_poke8(MEM + 0x401, 3);
    vm_poke8(MEM + 0x402, 1);
    ASSERT_EQ(call(cellVideoOutConfigure_hle, 0, MEM + 0x400), 0u);
    ASSERT_EQ(call(cellVideoOutGetConfiguration_hle, 0, MEM), 0u);
    EXPECT_EQ(vm_peek8(MEM), 1u);
    EXPECT_EQ(vm_peek8(MEM + 1), 3u);
    // The table's pitch is four bytes a pixel: 1920 * 4 = 7680 for id 1, as 1280 * 4 = 5120 for id
    // 2 and 720 * 4 = 2880 for id 4.
    EXPECT_EQ(vm_peek32(MEM + 12), 7680u);
    vm_poke32(MEM + 0x40C, 8192);
    ASSERT_EQ(call(cellVideoOutConfigure_hle, 0, MEM + 0x400), 0u);
    ASSERT_EQ(call(cellVideoOutGetConfiguration_hle, 0, MEM), 0u);
    EXPECT_EQ(vm_peek32(MEM + 12), 8192u);
    EXPECT_EQ(call(cellVideoOut_set_resolution_hle, 0x104), 2880u);  // the low byte: id 4
    // Besides checking the pitch, this leaves id 2 as the current mode, which the state read below
    // expects in its first mode byte.
    EXPECT_EQ(call(cellVideoOut_set_resolution_hle, 2), 5120u);
    // States: output 0 reports the current mode, output 1 zeros, output 2 is refused.
    ASSERT_EQ(call(cellVideoOutGetState_hle, 0, 0, MEM), 0u);
    EXPECT_EQ(vm_peek64(MEM), 0x0001000000000000ull);
    EXPECT_EQ(vm_peek64(MEM + 8), 0x0201000200000001ull);
    // MEM still holds output 0's state, so the zeros read next prove that the call wrote the
    // record.
    ASSERT_EQ(call(cellVideoOutGetState_hle, 1, 0, MEM), 0u);
    EXPECT_EQ(vm_peek64(MEM), 0u);
    EXPECT_EQ(vm_peek64(MEM + 8), 0u);
    EXPECT_EQ(call(cellVideoOutGetState_hle, 2, 0, MEM), 0x8002b106u);
    // The device list: four progressive 16:9 modes, 4, 5, 2 and 1.
    ASSERT_EQ(call(cellVideoOutGetDeviceInfo_hle, 0, 0, MEM), 0u);
    EXPECT_EQ(vm_peek64(MEM), 0x0501000004020100ull);
    const uint64_t mode_ids[4] = {4, 5, 2, 1};
    // The mode entries are eight bytes long and start at offset 12, with the id in the top byte;
    // the first one reads 0x0401000200000000.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(vm_peek64(MEM + 12 + 8 * i), (mode_ids[i] << 56) | 0x0001000200000000ull);
    // The record is 268 bytes long: offset 267 is its last byte, cleared by the call, and offset
    // 268 still has the fill pattern.
    EXPECT_EQ(vm_peek8(MEM + 267), 0u);
    EXPECT_EQ(vm_peek8(MEM + 268), 0xEEu);
    EXPECT_EQ(call(cellVideoOutGetNumberOfDevice_hle, 0), 1u);
    EXPECT_EQ(call(cellVideoOutGetNumberOfDevice_hle, 1), 0u);
    // Output 0 says yes even to 77, which is not in the device list, while output 1 says no to the
    // listed id 1.
    EXPECT_EQ(call(cellVideoOutGetResolutionAvailability_hle, 0, 77), 1u);
    EXPECT_EQ(call(cellVideoOutGetResolutionAvailability_hle, 1, 1), 0u);
}

TEST_F(AvConfig, AudioOutAnswersOneStereoToEightChannelOutput) {
    // Each row holds the second and third arguments and the expected answer. The third argument
    // matters for type 0, where 4 gives 6 and 2 gives 2; types 4 and 8 answer 6 even when it is 0.
    const uint32_t avail[][3] = {{0, 4, 6}, {0, 2, 2}, {3, 4, 0}, {4, 0, 6}, {8, 0, 6}};
    for (const auto &a : avail) EXPECT_EQ(call(cellAudioOutGetSoundAvailability_hle, 0, a[0], a[1]), a[2]);
    EXPECT_EQ(call(cellAudioOutGetSoundAvailability2_hle, 0, 0, 4, 8), 1u);
    EXPECT_EQ(call(cellAudioOutGetSoundAvailability2_hle, 0, 0, 4, 4), 0u);
    EXPECT_EQ(call(cellAudioOutGetSoundAvailability2_hle, 0, 0, 2, 2), 0u);
    ASSERT_EQ(call(cellAudioOutGetDeviceInfo_hle, 0, 0, MEM), 0u);
    EXPECT_EQ(vm_peek32(MEM), 0x00030200u);
    // Three four-byte mode entries follow at offsets 6, 10 and 14, whose second byte is the
    // channel count: 2, 6 and 8.
    EXPECT_EQ(vm_peek32(MEM + 6), 0x00020400u);
    EXPECT_EQ(vm_peek32(MEM + 10), 0x00060400u);
    EXPECT_EQ(vm_peek32(MEM + 14), 0x00080400u);
    // This record ends at 70 bytes, so offset 70 must keep the fill pattern.
    EXPECT_EQ(vm_peek8(MEM + 69), 0u);
    EXPECT_EQ(vm_peek8(MEM + 70), 0xEEu);
    ASSERT_EQ(call(cellAudioOutGetConfiguration_hle, 0, MEM), 0u);
    EXPECT_EQ(vm_peek64(MEM), 0x0200000000000000ull);
    ASSERT_EQ(call(cellAudioOutGetState_hle, 0, 0, MEM), 0u);
    EXPECT_EQ(vm_peek64(MEM), 0u);
    EXPECT_EQ(vm_peek64(MEM + 8), 0x0002040000000000ull);
    EXPECT_EQ(call(cellAudioOutGetNumberOfDevice_hle, 0), 1u);
}

TEST_F(AvConfig, GammaTakesItsFloatArgumentAndTheDisplayGammaItsSwitch) {
    // Both ends of the range 0.8 to 1.2 are accepted. As floats they lie slightly above the
    // doubles of the same name, so a check that mixed the two precisions would refuse one end.
    EXPECT_EQ(set_gamma(1.2), 0u);
    ASSERT_EQ(call(cellVideoOutGetGamma_hle, 0, MEM), 0u);
    EXPECT_EQ(vm_peek32(MEM), 0x3F99999Au);
    EXPECT_EQ(set_gamma(1.25), 0xFFFFFFFF8002b223ull);
    EXPECT_EQ(set_gamma(0.79), 0xFFFFFFFF8002b223ull);
    // NaN compares false with both limits, so a check that only looks for values below or above
    // the range would let it through.
    EXPECT_EQ(set_gamma(std::nan("")), 0xFFFFFFFF8002b223ull);
    // The refused values must not have replaced the stored gamma, which is still 1.2 as a float.
    ASSERT_EQ(call(cellVideoOutGetGamma_hle, 0, MEM), 0u);
    EXPECT_EQ(vm_peek32(MEM), 0x3F99999Au);
    EXPECT_EQ(set_gamma(0.8), 0u);
    // PS3_DISPLAY_GAMMA is read once, as a decimal number whatever the locale says.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    setenv("PS3_DISPLAY_GAMMA", "2.2", 1);
    PpuContext ctx{};
    override_of("cellAvconfExt_display_gamma")(&ctx);
    std::setlocale(LC_NUMERIC, "C");
    double f1;
    std::memcpy(&f1, &ctx.fpr[1], 8);
    // The value passes through single precision, so f1 holds the double nearest to nothing finer
    // than 2.2f, and r3 carries that float's bits.
    EXPECT_EQ(f1, static_cast<double>(2.2f));
    EXPECT_EQ(ctx.gpr[3], 0x400CCCCDu);
    unsetenv("PS3_DISPLAY_GAMMA");
}

TEST_F(AvConfig, ExportAndUploadDeclineAfterTheirInit) {
    fake_guest::install();
    uint64_t seen[2] = {0, 0};
    uint32_t calls = 0;
    uint32_t finish = fake_guest::add([&](uint64_t a, uint64_t b, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
        seen[0] = a;
        seen[1] = b;
        ++calls;
        return uint64_t{0};
    });
    // Before Init the start is refused by its return value alone; the finish callback must not
    // run.
    EXPECT_EQ(call(cellVideoExportStart_hle, 0, finish, 7), 0x80610501u);
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(call(cellVideoExportAbort_hle), 0x80610501u);
    EXPECT_EQ(call(cellVideoExportGetProgress_hle, MEM), 0x80610501u);
    EXPECT_EQ(call(cellVideoExportInit_hle), 0u);
    EXPECT_EQ(call(cellVideoExportInit_hle), 0x80610502u);
    // Once initialised, the start declines twice with the same code: through the callback,
    // together with the caller's value 7, and as the return value.
    EXPECT_EQ(call(cellVideoExportStart_hle, 0, finish, 7), 0x80610505u);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(seen[0], 0x80610505u);
    EXPECT_EQ(seen[1], 7u);
    EXPECT_EQ(call(cellVideoExportGetProgress_hle, 0), 0x80610503u);
    EXPECT_EQ(call(cellVideoExportGetProgress_hle, MEM), 0u);
    EXPECT_EQ(vm_peek32(MEM), 0u);
    EXPECT_EQ(call(cellVideoExportEnd_hle), 0u);
    EXPECT_EQ(call(cellVideoUploadStart_hle), 0x8002c101u);
    EXPECT_EQ(call(cellVideoUploadInit_hle), 0u);
    EXPECT_EQ(call(cellVideoUploadInit_hle), 0x8002c102u);
    EXPECT_EQ(call(cellVideoUploadStart_hle), 0x8002c104u);
    EXPECT_EQ(call(cellVideoUploadCancel_hle), 0u);
    EXPECT_EQ(call(cellVideoUploadGetStatus_hle, 0), 0x8002c103u);
    EXPECT_EQ(call(cellVideoUploadTerm_hle), 0u);
    // Term takes the upload library back to its first state, so Cancel, which succeeded after
    // Init, now gets the code that Start got before it.
    EXPECT_EQ(call(cellVideoUploadCancel_hle), 0x8002c101u);
    guest_call_hook = nullptr;
}

TEST_F(AvConfig, RecordsOutsideTheWindowAreRefusedWithNothingWritten) {
    // arg is the position of the record's address among the first three arguments, size the
    // record's length, and code the expected refusal.
    struct Target {
        Row row;
        int arg;
        uint32_t size;
        uint64_t code;
    };
    const Target targets[] = {
        {cellAudioOutGetDeviceInfo_hle, 2, 70, 0x80010002u},  {cellAudioOutGetConfiguration_hle, 1, 16, 0x80010002u},
        {cellAudioOutGetState_hle, 2, 16, 0x80010002u},       {cellVideoOutGetGamma_hle, 1, 4, 0x80010002u},
        {cellVideoOutGetState_hle, 2, 16, 0x8002b103u},       {cellVideoOutGetResolution_hle, 1, 4, 0x8002b103u},
        {cellVideoOutConfigure_hle, 1, 16, 0x8002b103u},      {cellVideoOutGetConfiguration_hle, 1, 16, 0x8002b103u},
        {cellVideoOutGetDeviceInfo_hle, 2, 268, 0x8002b103u},
    };
    std::memset(vm_base + 0xFFFFF000u, 0xEE, 0x1000);
    for (const Target &t : targets) {
        // The addresses are null, the first one whose record crosses the top of the 32-bit space,
        // and one past it. For 16 bytes the second is 0xFFFFFFF1, whose last byte would fall on
        // 0x100000000; the third would turn into null if cut to 32 bits.
        for (uint64_t a : {0ull, 0x100000000ull - t.size + 1, 0x100000000ull}) {
            uint64_t r[3] = {0, 0, 0};
            r[t.arg] = a;
            EXPECT_EQ(call(t.row, r[0], r[1], r[2]), t.code) << t.size << " at " << a;
        }
    }
    // A record written up to the top before the refusal would have left its bytes in this last
    // page.
    for (uint32_t i = 0; i < 0x1000; ++i) ASSERT_EQ(vm_base[0xFFFFF000u + i], 0xEE) << i;
}

}  // namespace
