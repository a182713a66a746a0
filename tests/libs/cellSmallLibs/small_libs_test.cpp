// The small system libraries: each one's state machine and answers (their edge cases), one
// table of hostile pointers for every row that takes one (0, an address whose record leaves guest
// memory) with the library's code and nothing written, the callbacks the export, import, voice-chat
// and user-selection rows run or queue, and SSL random numbers that are real or nothing.
#include "libs/cellBgdl/cell_bgdl.h"
#include "libs/cellMusicDecode/cell_music_decode.h"
#include "libs/cellMusicExport/cell_music_export.h"
#include "libs/cellOvis/cell_ovis.h"
#include "libs/cellPhotoExport/cell_photo_export.h"
#include "libs/cellPhotoImport/cell_photo_import.h"
#include "libs/cellPrint/cell_print.h"
#include "libs/cellRemotePlay/cell_remote_play.h"
#include "libs/cellScreenShot/cell_screen_shot.h"
#include "libs/cellSsl/cell_ssl.h"
#include "libs/cellSubdisplay/cell_subdisplay.h"
#include "libs/cellSysmodule/cell_sysmodule.h"
#include "libs/cellSysutil/cell_sysutil.h"
#include "libs/cellSysutilAvc2/cell_sysutil_avc2.h"
#include "libs/cellUsbd/cell_usbd.h"
#include "libs/cellUserInfo/cell_user_info.h"
#include "libs/cellVoice/cell_voice.h"
#include "libs/cellVpost/cell_vpost.h"
#include "tests/libs/cellSysutil/fake_guest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Calls the small system libraries' handlers as a guest would, with arguments in registers and
// records in a cleared guest area, and checks the answer code and what was written. The tests
// share the scratch records A, B and C, so a value left by one call may be the input of the next.
// Library state lives outside guest memory, and the tests expect it to start uninitialised with
// empty tables. Callbacks are fake guest functions that record their arguments, which shows
// whether a row runs them at once or queues them.
constexpr uint32_t MEM = 0x10020000u;
constexpr uint32_t A = MEM + 0x100;
constexpr uint32_t B = MEM + 0x200;
constexpr uint32_t C = MEM + 0x300;

using Row = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

uint32_t rc(uint64_t v) { return static_cast<uint32_t>(v); }
// Arguments not given are 0, and the last three registers are 0 in every call made through here.
uint32_t call(Row r, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0, uint64_t r7 = 0) {
    return rc(r(r3, r4, r5, r6, r7, 0, 0, 0));
}

class SmallLibsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cleared range runs from MEM to MEM + 0x1FFF and holds A, B, C and the driver records
        // used further down.
        fake_guest::reserve_and_clear(MEM, 0x2000);
        fake_guest::install();
    }
};

TEST_F(SmallLibsTest, InitAndEndPairsKeepTheirState) {
    struct Lib {
        const char *name;
        Row init, end;
        uint32_t twice;
    } libs[] = {
        {"ovis", cellOvisInit_hle, cellOvisTerm_hle, CELL_OVIS_ERROR_ALREADY_INITIALIZED},
        {"print", cellPrintInit_hle, cellPrintEnd_hle, CELL_PRINT_ERROR_ALREADY_INITIALIZED},
        {"remote play", cellRemotePlayInit_hle, cellRemotePlayEnd_hle, CELL_REMOTEPLAY_ERROR_ALREADY_INITIALIZED},
        {"subdisplay", cellSubdisplayInit_hle, cellSubdisplayEnd_hle, CELL_SUBDISPLAY_ERROR_ALREADY_INITIALIZED},
        {"usbd", cellUsbdInit_hle, cellUsbdEnd_hle, CELL_USBD_ERROR_ALREADY_INITIALIZED},
        {"voice", cellVoiceInit_hle, cellVoiceEnd_hle, CELL_VOICE_ERROR_LIBVOICE_INITIALIZED},
        {"bgdl", cellBgdlInit_hle, cellBgdlTerm_hle, CELL_BGDL_ERROR_ALREADY_INITIALIZED},
        {"music decode", cellMusicDecodeInit_hle, cellMusicDecodeFinish_hle, CELL_MUSIC_DECODE_ERROR_ALREADY_INITIALIZED},
        {"music decode 2", cellMusicDecode2Init_hle, cellMusicDecode2Finalize_hle,
         CELL_MUSIC_DECODE_ERROR_ALREADY_INITIALIZED + CELL_MUSIC_DECODE2_OFFSET},
        {"music export", cellMusicExportInit_hle, cellMusicExportEnd_hle, CELL_MUSIC_EXPORT_ERROR_ALREADY_INITIALIZED},
        {"photo export", cellPhotoExportInit_hle, cellPhotoExportEnd_hle, CELL_PHOTO_EXPORT_ERROR_ALREADY_INITIALIZED},
        {"photo import", cellPhotoImportInit_hle, cellPhotoImportEnd_hle, CELL_PHOTO_IMPORT_ERROR_ALREADY_INITIALIZED},
        {"ssl", cellSslInit_hle, cellSslEnd_hle, CELL_SSL_ERROR_ALREADY_INITIALIZED},
    };
    // The third Init succeeds only if End really reset the state, and the last End leaves the
    // library uninitialised for the checks after the loop.
    for (const Lib &l : libs) {
        EXPECT_EQ(call(l.init), 0u) << l.name;
        EXPECT_EQ(call(l.init), l.twice) << l.name;
        EXPECT_EQ(call(l.end), 0u) << l.name;
        EXPECT_EQ(call(l.init), 0u) << l.name;
        EXPECT_EQ(call(l.end), 0u) << l.name;
    }
    // Both libraries have already been ended by the loop. SSL refuses a second End, while Ovis
    // answers 0 again.
    EXPECT_EQ(call(cellSslEnd_hle), CELL_SSL_ERROR_NOT_INITIALIZED);  // the one End that checks
    EXPECT_EQ(call(cellOvisTerm_hle), 0u);
}

// Each row that writes through a pointer: (row, the register index of the pointer, the other
// registers, its code for a bad pointer, the library to initialise first).
TEST_F(SmallLibsTest, EveryPointerIsCheckedBeforeAnythingIsWritten) {
    // The libraries are initialised first so that a missing Init cannot be the reason a row
    // refuses.
    call(cellOvisInit_hle);
    call(cellPrintInit_hle);
    call(cellRemotePlayInit_hle);
    call(cellSubdisplayInit_hle);
    call(cellUsbdInit_hle);
    call(cellVoiceInit_hle);
    call(cellBgdlInit_hle);
    call(cellMusicDecodeInit_hle);
    call(cellMusicDecode2Init_hle);
    call(cellMusicExportInit_hle);
    call(cellSslInit_hle);
    vm_poke32(C, 0);  // a voice port parameter, for the port rows
    // The first port gets id 0, which is the port that VoiceGetPortInfo names in its r3 below.
    ASSERT_EQ(call(cellVoiceCreatePort_hle, C, B), 0u);
    ASSERT_EQ(vm_peek32(B), 0u);
    struct Case {
        const char *name;
        Row row;
        // An index into r3 to r6. The register fields hold the arguments of the call, and the one
        // at this index is replaced by a bad address: with ptr 2, r5 is overwritten and the other
        // three stay.
        int ptr;  // 0 = r3
        uint64_t r3, r4, r5, r6;
        uint32_t bad;
    } cases[] = {
        {"OvisGetOverlayTableSize", cellOvisGetOverlayTableSize_hle, 1, 0, A, 0, 0, CELL_OVIS_ERROR_NULL},
        {"OvisCreateOverlay", cellOvisCreateOverlay_hle, 2, 0, 0, A, 0, CELL_OVIS_ERROR_NULL},
        {"PrintGetPrinterCount", cellPrintGetPrinterCount_hle, 0, A, 0, 0, 0, CELL_PRINT_ERROR_NULL},
        {"RemotePlayGetStatus", cellRemotePlayGetStatus_hle, 0, A, 0, 0, 0, CELL_REMOTEPLAY_ERROR_NULL},
        {"ScreenShotSetParameter", cellScreenShotSetParameter_hle, 0, A, 0, 0, 0, CELL_SCREENSHOT_EINVAL},
        {"ScreenShotSetOverlayImage dir", cellScreenShotSetOverlayImage_hle, 0, A, A, 0, 0, CELL_SCREENSHOT_EINVAL},
        {"ScreenShotSetOverlayImage file", cellScreenShotSetOverlayImage_hle, 1, A, A, 0, 0, CELL_SCREENSHOT_EINVAL},
        {"SubdisplayGetRequiredMemory", cellSubdisplayGetRequiredMemory_hle, 0, A, 0, 0, 0, CELL_SUBDISPLAY_ERROR_NULL},
        {"SubdisplayGetTouchData", cellSubdisplayGetTouchData_hle, 0, A, 0, 0, 0, CELL_SUBDISPLAY_ERROR_NULL},
        {"UsbdGetDeviceList", cellUsbdGetDeviceList_hle, 2, 0, 0, A, 0, CELL_USBD_ERROR_NO_MEMORY},
        {"UsbdRegisterLdd", cellUsbdRegisterLdd_hle, 0, 0, 0, 0, 0, CELL_USBD_ERROR_NO_MEMORY},
        {"UserInfoGetStat", cellUserInfoGetStat_hle, 1, 1, A, 0, 0, CELL_USERINFO_ERROR_PARAM},
        {"UserInfoSelectUser_ListGet", cellUserInfoSelectUser_ListGet_hle, 0, A, 0, 0, 0, CELL_USERINFO_ERROR_PARAM},
        {"UserInfoGetHomeDir", cellUserInfoGetHomeDir_hle, 1, 1, A, 24, 0, CELL_USERINFO_ERROR_PARAM},
        {"VoiceCreatePort param", cellVoiceCreatePort_hle, 0, C, A, 0, 0, CELL_VOICE_ERROR_ARGUMENT_INVALID},
        {"VoiceCreatePort id", cellVoiceCreatePort_hle, 1, C, A, 0, 0, CELL_VOICE_ERROR_ARGUMENT_INVALID},
        {"VoiceGetPortInfo", cellVoiceGetPortInfo_hle, 1, 0, A, 0, 0, CELL_VOICE_ERROR_ARGUMENT_INVALID},
        {"VpostQuery", cellVpostQuery_hle, 1, 0, A, 0, 0, CELL_VPOST_ERROR_ARG},
        {"VpostInit config", cellVpostInit_hle, 0, C, 0, A, 0, CELL_VPOST_ERROR_ARG},
        {"VpostInit handle", cellVpostInit_hle, 2, C, 0, A, 0, CELL_VPOST_ERROR_ARG},
        {"BgdlGetList", cellBgdlGetList_hle, 2, 0, 0, A, 0, CELL_BGDL_ERROR_NULL},
        {"MusicDecodeGetDecodeStatus", cellMusicDecodeGetDecodeStatus_hle, 0, A, 0, 0, 0, CELL_MUSIC_DECODE_ERROR_NULL},
        {"MusicDecode2GetDecodeStatus", cellMusicDecode2GetDecodeStatus_hle, 0, A, 0, 0, 0,
         CELL_MUSIC_DECODE_ERROR_NULL + CELL_MUSIC_DECODE2_OFFSET},
        {"MusicDecode2GetInfo", cellMusicDecode2GetInfo_hle, 0, A, 0, 0, 0,
         CELL_MUSIC_DECODE_ERROR_NULL + CELL_MUSIC_DECODE2_OFFSET},
        {"MusicExportGetProgress", cellMusicExportGetProgress_hle, 0, A, 0, 0, 0, CELL_MUSIC_EXPORT_ERROR_NULL},
        {"SslCertGetSerialNumber buf", cellSslCertGetSerialNumber_hle, 1, 0, A, B, 0, CELL_SSL_ERROR_INVALID},
        {"SslCertGetSerialNumber len", cellSslCertGetSerialNumber_hle, 2, 0, A, B, 0, CELL_SSL_ERROR_INVALID},
        {"SslCertGetNotBefore", cellSslCertGetNotBefore_hle, 1, 0, A, 0, 0, CELL_SSL_ERROR_INVALID},
        {"SslCertGetNotAfter", cellSslCertGetNotAfter_hle, 1, 0, A, 0, 0, CELL_SSL_ERROR_INVALID},
        {"SslGetRandomNumber", cellSslGetRandomNumber_hle, 0, A, 16, 0, 0, CELL_SSL_ERROR_INVALID},
    };
    // 0xFFFFFFFF leaves one byte of guest memory: no record of two bytes or more fits there. Rows
    // that only test a text or a record's presence take any non-zero address.
    const std::set<std::string> presence_only = {"UsbdRegisterLdd", "ScreenShotSetParameter",
                                                 "ScreenShotSetOverlayImage dir", "ScreenShotSetOverlayImage file",
                                                 "MusicDecode2GetInfo", "SslCertGetSerialNumber buf"};
    const uint64_t bad[] = {0, 0xFFFFFFFFu};
    for (const Case &c : cases) {
        for (uint64_t b : bad) {
            uint64_t regs[4] = {c.r3, c.r4, c.r5, c.r6};
            // These rows are tried with address 0 and skipped for 0xFFFFFFFF, which they would not
            // refuse.
            if (presence_only.count(c.name) != 0 && b != 0) continue;
            regs[c.ptr] = b;
            std::memset(vm_base + MEM + 0x1000, 0x5A, 0x100);
            // Written again before each call because rows may use B as output. With a capacity of
            // 3 the serial number row answers 0 and writes nothing, so 16 keeps that path from
            // hiding the pointer check.
            vm_poke32(B, 16);  // the serial number's capacity
            EXPECT_EQ(call(c.row, regs[0], regs[1], regs[2], regs[3]), c.bad) << c.name << " 0x" << std::hex << b;
        }
    }
    // The last byte of guest memory was not written by any of them.
    EXPECT_EQ(vm_peek8(0xFFFFFFFFu), 0u);
}

TEST_F(SmallLibsTest, QueriesAnswerTheirFixedValues) {
    call(cellOvisInit_hle);
    // Overlay ids count up from 1 while the library stays initialised; Term followed by Init
    // starts them at 1 again.
    for (uint32_t id = 1; id <= 3; ++id) {
        EXPECT_EQ(call(cellOvisCreateOverlay_hle, 0, 0, A), 0u);
        EXPECT_EQ(vm_peek32(A), id);
    }
    call(cellOvisTerm_hle);
    call(cellOvisInit_hle);
    call(cellOvisCreateOverlay_hle, 0, 0, A);
    EXPECT_EQ(vm_peek32(A), 1u);
    EXPECT_EQ(call(cellSubdisplayGetRequiredMemory_hle, A), 0u);  // before Init
    EXPECT_EQ(vm_peek32(A), 0x00100000u);
    // User 2 does not exist. With a good pointer the answer is NOUSER, but with a null pointer it
    // is PARAM, so the pointer is checked before the user.
    EXPECT_EQ(call(cellUserInfoGetStat_hle, 2, A), CELL_USERINFO_ERROR_NOUSER);
    EXPECT_EQ(call(cellUserInfoGetStat_hle, 2, 0), CELL_USERINFO_ERROR_PARAM);
    EXPECT_EQ(call(cellUserInfoGetStat_hle, 1, A), 0u);
    EXPECT_EQ(vm_peek32(A), 1u);
    // The record holds the user id in its first word and the name as text from offset 4.
    EXPECT_EQ(fake_guest::text_at(A + 4), "User");
    // The filler makes the end of the write visible: "/dev_hdd0" is 9 characters plus a
    // terminator, which fits the size of 10 exactly and leaves byte 10 as 'x'.
    std::memset(vm_base + B, 'x', 16);
    EXPECT_EQ(call(cellUserInfoGetHomeDir_hle, 1, B, 10), 0u);
    EXPECT_EQ(fake_guest::text_at(B), "/dev_hdd0");
    EXPECT_EQ(vm_peek8(B + 10), 'x');
    // A size of 1 has room for the terminator alone, so the text is cut to nothing and the call
    // still succeeds.
    EXPECT_EQ(call(cellUserInfoGetHomeDir_hle, 1, B, 1), 0u);
    EXPECT_EQ(fake_guest::text_at(B), "");
    EXPECT_EQ(call(cellUserInfoGetHomeDir_hle, 2, B, 10), CELL_USERINFO_ERROR_NOUSER);
    EXPECT_EQ(call(cellUserInfoGetList_hle, A, B, C), 0u);
    EXPECT_EQ(vm_peek32(A), 1u);
    EXPECT_EQ(vm_peek32(B), 1u);
    // This word still held part of the path text from the calls above, so 0 here shows that the
    // row also writes the entry after the one user.
    EXPECT_EQ(vm_peek32(B + 4), 0u);
    EXPECT_EQ(vm_peek32(C), 1u);
    EXPECT_EQ(call(cellSysutilNpEulaCheck_hle), 1u);
    // Neither remote play nor USB has been initialised in this test. Remote play says so, while
    // the two USB rows answer with their parameter and transfer type codes.
    EXPECT_EQ(call(cellRemotePlayIsAvailable_hle), CELL_REMOTEPLAY_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(call(cellUsbdOpenPipe_hle), CELL_USBD_ERROR_INVALID_PARAM);
    EXPECT_EQ(call(cellUsbdBulkTransfer_hle), CELL_USBD_ERROR_INVALID_TRANSFER_TYPE);
}

TEST_F(SmallLibsTest, TablesFillToTheirLimitAndFreeInOrder) {
    call(cellUsbdInit_hle);
    uint32_t drivers[10];
    for (uint32_t i = 0; i < 10; ++i) {
        // Driver records lie 16 bytes apart, and the first word of each is its name pointer.
        drivers[i] = MEM + 0x800 + 16 * i;
        vm_poke32(drivers[i], 0);  // no name: logged as "?"
    }
    // Eight drivers fill the table. The ninth is refused, and the same record is accepted once
    // drivers[1] has been removed.
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(call(cellUsbdRegisterLdd_hle, drivers[i]), 0u);
    EXPECT_EQ(call(cellUsbdRegisterLdd_hle, drivers[8]), CELL_USBD_ERROR_NO_MEMORY);
    EXPECT_EQ(call(cellUsbdUnregisterLdd_hle, drivers[1]), 0u);
    EXPECT_EQ(call(cellUsbdUnregisterLdd_hle, drivers[9]), 0u);  // not registered: still 0
    EXPECT_EQ(call(cellUsbdRegisterLdd_hle, drivers[8]), 0u);

    call(cellVoiceInit_hle);
    // The 36 parameter bytes all differ, so the later comparison with GetPortInfo's output catches
    // a shifted, missing or swapped field.
    for (uint32_t i = 0; i < 36; ++i) vm_poke8(C + i, static_cast<uint8_t>(i));
    // Ports 0 to 15 fill the table, and the next request must fail.
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(call(cellVoiceCreatePort_hle, C, A), 0u);
        EXPECT_EQ(vm_peek32(A), i);
    }
    EXPECT_EQ(call(cellVoiceCreatePort_hle, C, A), CELL_VOICE_ERROR_RESOURCE_INSUFFICIENT);
    EXPECT_EQ(call(cellVoiceDeletePort_hle, 3), 0u);
    // A port already deleted and an id one past the table give the same code.
    EXPECT_EQ(call(cellVoiceDeletePort_hle, 3), CELL_VOICE_ERROR_TOPOLOGY);
    EXPECT_EQ(call(cellVoiceDeletePort_hle, 16), CELL_VOICE_ERROR_TOPOLOGY);
    // The new port takes the freed id 3, not a fresh number.
    EXPECT_EQ(call(cellVoiceCreatePort_hle, C, A), 0u);
    EXPECT_EQ(vm_peek32(A), 3u);
    EXPECT_EQ(call(cellVoiceGetPortInfo_hle, 3, B), 0u);
    EXPECT_EQ(std::memcmp(vm_base + B, vm_base + C, 36), 0);
    // The size word starts at 99 so that the 0 written back can be told from an untouched word. A
    // null size pointer is accepted by the last call in this group.
    vm_poke32(A, 99);
    EXPECT_EQ(call(cellVoiceWriteToIPort_hle, 3, 0, A), 0u);
    EXPECT_EQ(vm_peek32(A), 0u);
    EXPECT_EQ(call(cellVoiceWriteToIPort_hle, 3, 0, 0), 0u);

    // Handles 0 to 3 are given out in order and a fifth instance is refused. Handle 4 is therefore
    // out of range for Exec, while 2 is valid until its End.
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(call(cellVpostInit_hle, C, 0, A), 0u);
        EXPECT_EQ(vm_peek32(A), i);
    }
    EXPECT_EQ(call(cellVpostInit_hle, C, 0, A), CELL_VPOST_ERROR_NO_INSTANCE);
    EXPECT_EQ(call(cellVpostExec_hle, 2, 0, A, 0, A), 0u);
    EXPECT_EQ(call(cellVpostExec_hle, 4, 0, A, 0, A), CELL_VPOST_ERROR_HANDLE);
    EXPECT_EQ(call(cellVpostEnd_hle, 2), 0u);
    EXPECT_EQ(call(cellVpostEnd_hle, 2), CELL_VPOST_ERROR_HANDLE);
}

TEST_F(SmallLibsTest, UnavailableServicesAnswerTheirCodes) {
    // The initialised state is checked first: the same call changes from NOT_INITIALIZED to
    // NOT_AVAILABLE after Init.
    EXPECT_EQ(call(cellBgdlGetInfo_hle), CELL_BGDL_ERROR_NOT_INITIALIZED);
    call(cellBgdlInit_hle);
    EXPECT_EQ(call(cellBgdlGetInfo_hle), CELL_BGDL_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(call(cellBgdlStartDownload_hle), CELL_BGDL_ERROR_START);
    EXPECT_EQ(call(cellMusicDecodeRead_hle, 0, A), CELL_MUSIC_DECODE_ERROR_NOT_INITIALIZED);
    call(cellMusicDecodeInit_hle);
    // The preset 7 shows that a Read which fails still sets its result word to 0. With a null
    // pointer the code stays the same.
    vm_poke32(A, 7);
    EXPECT_EQ(call(cellMusicDecodeRead_hle, 0, A), CELL_MUSIC_DECODE_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(vm_peek32(A), 0u);
    EXPECT_EQ(call(cellMusicDecodeRead_hle, 0, 0), CELL_MUSIC_DECODE_ERROR_NOT_AVAILABLE);
    // The second decode interface has its own Init, and its codes are those of the first plus a
    // fixed offset.
    call(cellMusicDecode2Init_hle);
    EXPECT_EQ(call(cellMusicDecode2GetInfo_hle, A), CELL_MUSIC_DECODE_ERROR_NOT_AVAILABLE + CELL_MUSIC_DECODE2_OFFSET);
}

TEST_F(SmallLibsTest, FinishCallbacksRunAtOnceAndVoiceChatCallbacksAreQueued) {
    std::vector<std::vector<uint64_t>> calls;
    // Registers a guest function and yields the address that the rows take as their callback. The
    // first three arguments of each run are recorded; the other five are ignored.
    uint32_t fn = fake_guest::add([&](uint64_t a, uint64_t b, uint64_t c, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
        calls.push_back({a, b, c});
        return 0;
    });
    // Before Init the row refuses without running the callback.
    EXPECT_EQ(call(cellPhotoImportStart_hle, fn, 0x55), CELL_PHOTO_IMPORT_ERROR_NOT_INITIALIZED);
    EXPECT_TRUE(calls.empty());
    call(cellPhotoImportInit_hle);
    EXPECT_EQ(call(cellPhotoImportStart_hle, fn, 0x55), CELL_PHOTO_IMPORT_ERROR_NOT_AVAILABLE);
    // The callback has already run when Start returns, and it received the same code that Start
    // answered. ASSERT stops the test here because calls[0] is read next.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<uint64_t>{CELL_PHOTO_IMPORT_ERROR_NOT_AVAILABLE, 0, 0x55}));
    call(cellPhotoExportInit_hle);
    EXPECT_EQ(call(cellPhotoExportStart_hle, 0, fn, 0x66), CELL_PHOTO_EXPORT_ERROR_NOT_AVAILABLE);
    // The argument order differs between libraries: import passes (code, 0, user value) and export
    // passes (code, user value, 0).
    EXPECT_EQ(calls[1], (std::vector<uint64_t>{CELL_PHOTO_EXPORT_ERROR_NOT_AVAILABLE, 0x66, 0}));
    call(cellMusicExportInit_hle);
    EXPECT_EQ(call(cellMusicExportStart_hle, 0, 0, 0x66), CELL_MUSIC_EXPORT_ERROR_NOT_AVAILABLE);  // no callback
    EXPECT_EQ(calls.size(), 2u);

    calls.clear();
    EXPECT_EQ(call(cellSysutilAvc2LoadAsync_hle, 0, 0, fn, 0x77), 0u);
    // Unload is given no callback of its own. Its result goes to the one passed to LoadAsync,
    // which is why 0x77 appears in both records.
    EXPECT_EQ(call(cellSysutilAvc2UnloadAsync_hle), 0u);
    EXPECT_EQ(call(cellUserInfoSelectUser_ListSet_hle, 0, 0, fn, 0x88), 0u);
    EXPECT_TRUE(calls.empty());  // they run at the next check
    // One check runs all three queued callbacks, in the order of the requests.
    cellSysutilCheckCallback_hle(0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (std::vector<uint64_t>{1, 0, 0x77}));
    EXPECT_EQ(calls[1], (std::vector<uint64_t>{3, 0, 0x77}));
    EXPECT_EQ(calls[2], (std::vector<uint64_t>{0, 1, 0x88}));
    // The preset 9 shows that the row really stores the 0 that says no microphone is attached.
    vm_poke8(A, 9);
    EXPECT_EQ(call(cellSysutilAvc2IsMicAttached_hle, 0, A), 0u);
    EXPECT_EQ(vm_peek8(A), 0u);
}

// Stands in for a random source that cannot deliver: it writes nothing and reports failure.
bool failing_source(void *, size_t) { return false; }

TEST_F(SmallLibsTest, SslRandomNumbersAreRealOrNothing) {
    std::memset(vm_base + A, 0, 64);
    EXPECT_EQ(call(cellSslGetRandomNumber_hle, A, 0), CELL_SSL_ERROR_INVALID);
    EXPECT_EQ(call(cellSslGetRandomNumber_hle, A, 32), 0u);  // no Init needed
    // 32 random bytes nearly always hold far more than 8 different values, while a buffer left at
    // zero would hold just one.
    std::set<uint8_t> distinct(vm_base + A, vm_base + A + 32);
    EXPECT_GT(distinct.size(), 8u);
    EXPECT_EQ(vm_peek8(A + 32), 0u);
    // 0xFFFFFFF0 leaves 16 bytes of guest memory, so a request for 32 runs past the end.
    EXPECT_EQ(call(cellSslGetRandomNumber_hle, 0xFFFFFFF0u, 32), CELL_SSL_ERROR_INVALID);
    cellSsl_set_random_source(failing_source);
    // The 0xEE filler must survive a failed request: the game gets an error and an unchanged
    // buffer, not zeros or partial data that it could take for random numbers.
    std::memset(vm_base + B, 0xEE, 32);
    EXPECT_EQ(call(cellSslGetRandomNumber_hle, B, 32), CELL_SSL_ERROR_INVALID);
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(vm_peek8(B + i), 0xEE) << i;
    // The failing source would otherwise stay in place for later requests.
    cellSsl_set_random_source(nullptr);
    // B holds the capacity on the way in and the length on the way out. The serial number takes 4
    // bytes, so 3 leaves both words unchanged although the row answers 0, and 16 becomes 4.
    vm_poke32(B, 3);
    EXPECT_EQ(call(cellSslCertGetSerialNumber_hle, 0, A, B), 0u);
    EXPECT_EQ(vm_peek32(B), 3u);  // too small: nothing written
    vm_poke32(B, 16);
    EXPECT_EQ(call(cellSslCertGetSerialNumber_hle, 0, A, B), 0u);
    EXPECT_EQ(vm_peek32(A), 0x01000001u);
    EXPECT_EQ(vm_peek32(B), 4u);
    EXPECT_EQ(call(cellSslCertGetNotAfter_hle, 0, A), 0u);
    // The end of validity is a 64-bit value with every bit set.
    EXPECT_EQ(vm_peek64(A), ~0ull);
}

TEST_F(SmallLibsTest, SysmoduleRemembersWhatTheGameLoaded) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(cellSysmoduleLoadModule_hle, 0x0001), 0u);
    EXPECT_EQ(call(cellSysmoduleIsLoaded_hle, 0x0001), 0u);
    // 0x0002 is a known id that was not loaded, which gives UNLOADED; 0x1234 is not in the table
    // at all and gives UNKNOWN.
    EXPECT_EQ(call(cellSysmoduleIsLoaded_hle, 0x0002), CELL_SYSMODULE_ERROR_UNLOADED);
    EXPECT_EQ(call(cellSysmoduleLoadModule_hle, 0x1234), CELL_SYSMODULE_ERROR_UNKNOWN);
    EXPECT_EQ(call(cellSysmoduleUnloadModule_hle, 0x0001), 0u);
    EXPECT_EQ(call(cellSysmoduleUnloadModule_hle, 0x0001), CELL_SYSMODULE_ERROR_UNLOADED);
    // The Ex rows do not share one list of ids: loading 0xF020 is refused as unknown, yet
    // unloading it gets as far as the loaded check.
    EXPECT_EQ(call(cellSysmoduleLoadModuleEx_hle, 0xF020), CELL_SYSMODULE_ERROR_UNKNOWN);
    EXPECT_EQ(call(cellSysmoduleUnloadModuleEx_hle, 0xF020), CELL_SYSMODULE_ERROR_UNLOADED);  // accepted
    EXPECT_EQ(call(cellSysmoduleLoadModuleEx_hle, 0xF021), 0u);
    EXPECT_EQ(call(cellSysmoduleIsLoadedEx_hle, 0xF021), 0u);
    EXPECT_EQ(call(cellSysmoduleIsLoadedEx_hle, 0xF057), CELL_SYSMODULE_ERROR_UNKNOWN);
    EXPECT_EQ(call(cellSysmoduleLoadModuleEx_hle, 0xF004), CELL_SYSMODULE_ERROR_UNKNOWN);
    std::string out = testing::internal::GetCapturedStdout();
    // The log line carries the id as four hex digits with the name looked up for it.
    EXPECT_NE(out.find("[cellSysmodule] LoadModule(id=0x0001 'CELL_SYSMODULE_HTTP')\n"), std::string::npos);
    EXPECT_STREQ(sysmodule_name(0xF035), "CELL_SYSMODULE_SYSUTIL_NP_TROPHY");
    // An id without a name yields a printable text and not a null pointer.
    EXPECT_STREQ(sysmodule_name(0x0020), "UNKNOWN");
}

}  // namespace
