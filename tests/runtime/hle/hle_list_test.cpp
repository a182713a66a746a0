/*
 * Checks the function list that ppu_hle_init registers, first as data and then by dispatching
 * through it. The expected layout is kept here as runs of rows with a start index and a length,
 * and each row's NID is recomputed from its name. The later tests call the return-zero rows and
 * some unresolved names and compare registers and standard error with what should result. Each
 * test calls ppu_hle_init itself and relies on starting with empty tables; those that dispatch
 * reserve guest memory first, because a dispatch stores r2 on the guest stack.
 */
#include "runtime/hle/hle.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"

#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

// A stretch of neighbouring rows in the main table. Adding a row to one library means raising its
// count and the index of every run after it, as well as kMainRows.
struct LibraryRun {
    const char *library;
    const char *first_row;
    uint32_t index;  // where its first row lands in the main table
    uint32_t rows;
};

// Library by library in registration order; sceNpScore comes in two runs.
constexpr LibraryRun kLibraryRuns[] = {
    {"cellAdec", "cellAdecQueryAttr", 0, 17},
    {"cellAtrac", "cellAtracSetDataAndGetMemSize", 17, 15},
    {"cellAudio", "cellAudioInit", 32, 15},
    {"cellAudioOut", "cellAudioOutGetSoundAvailability", 47, 11},
    {"cellBgdl", "cellBgdlInit", 58, 8},
    {"cellCamera", "cellCameraInit", 66, 22},
    {"cellDaisy", "cellDaisyPipeAttributeInitialize", 88, 9},
    {"cellDmux", "cellDmuxOpen", 97, 11},
    {"cellFiberPpu", "_cellFiberPpuInitialize", 108, 13},
    {"cellFont", "cellFontInit", 121, 20},
    {"cellFontFT", "cellFontFTInit", 141, 11},
    {"cellFreeType", "cellFreeTypeInit", 152, 4},
    {"cellfs", "cellfs_set_root_path", 156, 3},
    {"cellFs", "cellFsOpen", 159, 18},
    {"cellFsUtil", "cellFsUtilMkdirAll", 177, 6},
    {"cellGame", "cellGame_set_title_id", 183, 25},
    {"cellGameRecording", "cellGameRecordingInit", 208, 8},
    {"cellGcm", "cellGcm_flip_request_count", 216, 97},
    {"cellGem", "cellGemInit", 313, 15},
    {"cellGifDec", "cellGifDecCreate", 328, 7},
    {"cellHttp", "cellHttpInit", 335, 20},
    {"cellHttpUtil", "cellHttpUtilParseUri", 355, 7},
    {"cellHttps", "cellHttpsInit", 362, 7},
    {"cellImeJp", "cellImeJpOpen", 369, 10},
    {"cellJpgDec", "cellJpgDecCreate", 379, 7},
    {"cellJpgEnc", "cellJpgEncQueryAttr", 386, 5},
    {"cellKb", "cellKb_keyEvent", 391, 8},
    {"cellKey2Char", "cellKey2CharOpen", 399, 5},
    {"cellMic", "cellMicInit", 404, 15},
    {"cellMouse", "cellMouse_moveEvent", 419, 10},
    {"cellMsgDialog", "cellMsgDialogOpen2", 429, 8},
    {"cellMusicDecode", "cellMusicDecodeInit", 437, 7},
    {"cellMusicDecode2", "cellMusicDecode2Init", 444, 8},
    {"cellMusicExport", "cellMusicExportInit", 452, 4},
    {"cellNet", "cellNetInitialize", 456, 6},
    {"cellNetCtl", "cellNetCtlInit", 462, 10},
    {"cellOskDialog", "cellOskDialogSetDefaultResponse", 472, 12},
    {"cellOvis", "cellOvisInit", 484, 6},
    {"cellPad", "cellPadInit", 490, 13},
    {"cellPamf", "cellPamfReaderInitialize", 503, 14},
    {"cellPhotoExport", "cellPhotoExportInit", 517, 3},
    {"cellPhotoImport", "cellPhotoImportInit", 520, 3},
    {"cellPngDec", "cellPngDecCreate", 523, 7},
    {"cellPngEnc", "cellPngEncQueryAttr", 530, 5},
    {"cellPrint", "cellPrintInit", 535, 3},
    {"cellRemotePlay", "cellRemotePlayInit", 538, 4},
    {"cellResc", "cellRescInit", 542, 18},
    {"cellRtc", "cellRtcGetCurrentTick", 560, 21},
    {"cellRudp", "cellRudpInit", 581, 12},
    {"cellSail", "cellSailFutureInitialize", 593, 39},
    {"cellSaveData", "cellSaveData_set_scratch_region", 632, 22},
    {"cellScreenShot", "cellScreenShotEnable", 654, 4},
    {"cellSheap", "cellSheapInitialize", 658, 6},
    {"cellSpurs", "cellSpursInitialize", 664, 95},
    {"cellSsl", "cellSslInit", 759, 8},
    {"cellSubdisplay", "cellSubdisplayInit", 767, 7},
    {"cellSync", "cellSyncMutexInitialize", 774, 31},
    {"cellSync2", "cellSync2MutexAttributeInitialize", 805, 23},
    {"cellSysmodule", "cellSysmoduleInitialize", 828, 8},
    {"cellSysutil", "cellSysutilQueueEvent", 836, 31},
    {"cellUsbd", "cellUsbdInit", 867, 9},
    {"cellUserInfo", "cellUserInfoGetStat", 876, 6},
    {"cellVdec", "cellVdecQueryAttr", 882, 16},
    {"cellVideoExport", "cellVideoExportInit", 898, 5},
    {"cellVideoOut", "cellVideoOut_set_resolution", 903, 8},
    {"cellVideoUpload", "cellVideoUploadInit", 911, 5},
    {"cellVoice", "cellVoiceInit", 916, 15},
    {"cellVpost", "cellVpostQuery", 931, 4},
    {"sceNp", "sceNpSetFakeUsername", 935, 10},
    {"sceNpManager", "sceNpManagerGetStatus", 945, 9},
    {"sceNpScore", "sceNpScoreInit", 954, 2},
    {"sceNpBasic", "sceNpBasicInit", 956, 18},
    {"sceNpClans", "sceNpClansInit", 974, 10},
    {"sceNpCommerce2", "sceNpCommerce2GetCategoryInfo", 984, 23},
    {"sceNpLookup", "sceNpLookupInit", 1007, 13},
    {"sceNp2 and sceNpMatching2", "sceNp2Init", 1020, 40},
    {"sceNpScore, continued", "sceNpScoreCreateTitleCtx", 1060, 11},
    {"sceNpSignaling", "sceNpSignalingInit", 1071, 10},
    {"sceNpSns", "sceNpSnsInit", 1081, 6},
    {"sceNpTrophy", "sceNpTrophySetStoragePath", 1087, 14},
    {"sceNpTus", "sceNpTusInit", 1101, 15},
    {"sceNpUtil", "sceNpUtilBandwidthTestInitStart", 1116, 10},
    {"sys_net", "sys_net_initialize_network_ex", 1126, 25},
    {"sys_ and _sys_", "sys_lwmutex_reset_all", 1151, 51},
    {"sys_interrupt", "sys_interrupt_tag_create", 1202, 5},
    {"sys_rsx", "sys_rsx_init", 1207, 1},
};

// Equals the index of the last run plus its length, 1207 + 1.
constexpr uint32_t kMainRows = 1208;
// Rows that share the handler ppu_hle_main_return_zero. The number changes whenever such a row
// gets a handler of its own or a new one is added.
constexpr uint32_t kReturnZeroRows = 45;

TEST(HleList, RegistersEveryMainRowInOrder) {
    testing::internal::CaptureStderr();
    ppu_hle_init();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no empty-table warning

    // Stops the test on a mismatch, because the code below reads rows by fixed index up to
    // kMainRows - 1.
    ASSERT_EQ(ppu_hle_main_count(), kMainRows);
    const HleMainEntry *rows = ppu_hle_main_rows();
    uint32_t next = 0;
    // Walks the runs and carries the expected start along: cellAdec covers 0 to 16, so cellAtrac
    // has to begin at 17, and its 15 rows put cellAudio at 32. A gap or overlap in the expected
    // table fails here, and a row added to or missing from the list shifts the first names that
    // follow.
    for (const LibraryRun &run : kLibraryRuns) {
        EXPECT_EQ(run.index, next) << run.library;
        // Guards the array access on the next line against a wrong index in the expected table.
        ASSERT_LT(run.index, kMainRows) << run.library;
        EXPECT_STREQ(rows[run.index].name, run.first_row) << run.library;
        next = run.index + run.rows;
    }
    EXPECT_EQ(next, kMainRows);
    EXPECT_STREQ(rows[kMainRows - 1].name, "sys_rsx_init");
    // The list's own override rows follow the main rows, in file order: the save-data and dialog
    // rows, cellGcmSetZcull, cellResc's two rows with float arguments and the six font rows that
    // take f1 or f2.
    ASSERT_EQ(ppu_hle_override_count(), 11u);
    // Names are sampled at the places where one group gives way to the next, so a change of order
    // inside a group can go unnoticed here.
    EXPECT_STREQ(ppu_hle_override_rows()[0].name, "cellSaveDataListAutoLoad");
    EXPECT_STREQ(ppu_hle_override_rows()[1].name, "cellMsgDialogClose");
    EXPECT_STREQ(ppu_hle_override_rows()[2].name, "cellGcmSetZcull");
    EXPECT_STREQ(ppu_hle_override_rows()[5].name, "cellFontSetScalePixel");
    EXPECT_STREQ(ppu_hle_override_rows()[10].name, "cellFontFTSetFontSize");
}

// Lookups go by NID and take the first match, so a second row with the same NID could not be
// reached. A mistyped name or NID shows up as a hash mismatch.
TEST(HleList, EveryNidIsTheNameHashAndUnique) {
    ppu_hle_init();
    ASSERT_EQ(ppu_hle_main_count(), kMainRows);
    const HleMainEntry *rows = ppu_hle_main_rows();
    std::set<uint32_t> nids;
    std::set<std::string> names;
    uint32_t zero_rows = 0;
    for (uint32_t i = 0; i < kMainRows; i++) {
        // Has to stop the test on a null name, because the lines below hash the name and build a
        // std::string from it.
        ASSERT_NE(rows[i].name, nullptr) << i;
        EXPECT_EQ(nid_from_name(rows[i].name), rows[i].nid) << rows[i].name;
        // insert reports false in second when the value was already in the set, which marks the
        // later of two equal rows.
        EXPECT_TRUE(nids.insert(rows[i].nid).second) << rows[i].name;
        EXPECT_TRUE(names.insert(rows[i].name).second) << rows[i].name;
        if (rows[i].handler == ppu_hle_main_return_zero) zero_rows++;
    }
    EXPECT_EQ(zero_rows, kReturnZeroRows);
}

// Fills the registers with recognisable values so that a stray write shows up in a byte
// comparison. Clearing the whole struct first gives the bytes not set below a known value too.
PpuContext patterned_context() {
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    // The factor runs from 1 to 15 and then starts over: r3 gets 0x4444444444444444, r14 all ones,
    // and r15 0x1111111111111111 again. Fifteen is the largest factor that still fits in 64 bits.
    for (int i = 0; i < 32; i++) ctx.gpr[i] = 0x1111111111111111ull * static_cast<uint64_t>(i % 15 + 1);
    // Replaces the pattern in r1, since the dispatcher stores the TOC at r1 + 40 and needs a real
    // guest stack address there.
    ctx.gpr[1] = 0x00100000;
    for (int i = 0; i < 32; i++) ctx.fpr[i] = 0x3FF0000000000000ull + static_cast<uint64_t>(i);
    ctx.cr = 0x24000048;
    ctx.lr = 0x00012344;
    ctx.ctr = 0x00056780;
    ctx.xer = PPU_XER_CA;
    ctx.cia = 0x00010200;
    ctx.tid = 1;
    ctx.reservation = PPU_NO_RESERVATION;
    return ctx;
}

// A return-zero row answers r3 = 0 and leaves every other register as it was.
TEST(HleList, ReturnZeroRowsChangeOnlyR3) {
    ASSERT_TRUE(vm_reserve());
    ppu_hle_init();
    const HleMainEntry *rows = ppu_hle_main_rows();
    uint32_t served = 0;
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < ppu_hle_main_count(); i++) {
        if (rows[i].handler != ppu_hle_main_return_zero) continue;
        PpuContext ctx = patterned_context();
        PpuContext want;
        // Copied as raw bytes, so that any padding is equal as well and memcmp can compare the
        // whole struct.
        std::memcpy(&want, &ctx, sizeof ctx);
        // The one permitted difference. r3 held a nonzero pattern before, so a handler that did
        // nothing would fail.
        want.gpr[3] = 0;
        ppu_hle_dispatch(rows[i].nid, &ctx);
        EXPECT_EQ(std::memcmp(&ctx, &want, sizeof ctx), 0) << rows[i].name;
        served++;
    }
    // One capture spans all the calls, so a single unresolved report or trace line from any of
    // these rows fails the test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Makes sure the loop really met the expected rows; had it skipped them all, the comparisons
    // above would have passed without testing anything.
    EXPECT_EQ(served, kReturnZeroRows);
}

// Rows without a handler yet, and names not in the list at all, take the unresolved path.
TEST(HleList, NullRowsAndUnknownNamesAreUnresolved) {
    ASSERT_TRUE(vm_reserve());
    ppu_hle_init();
    // The gamma rows' main entries stay null: start-up's context rows answer them.
    const char *names[] = {"cellVideoOutSetGamma", "cellAvconfExt_display_gamma", "notAFirmwareFunction"};
    // Gathers the expected lines in call order, because standard error is captured once around all
    // three calls.
    std::string want;
    testing::internal::CaptureStderr();
    for (const char *name : names) {
        PpuContext ctx = patterned_context();
        // The NID is worked out from the name, so a name that is not in the list still gives a
        // valid number to look up.
        uint32_t nid = nid_from_name(name);
        ppu_hle_dispatch(nid, &ctx);
        // The context starts with a nonzero r3, so this shows that the unresolved path stores the
        // 0 itself.
        EXPECT_EQ(ctx.gpr[3], 0u) << name;
        char line[64];
        std::snprintf(line, sizeof line, "[hle] unresolved NID 0x%08X\n", nid);
        want += line;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
}

}  // namespace
