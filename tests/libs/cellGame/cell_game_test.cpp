// cellGame: the boot check's game type and paths, the game-data check, the content permission and
// game-data creation on host folders (names that would leave the content root make nothing), the
// parameters, the stat callback's records (the set record after the get record's last field),
// exit parameters and exit, the recording stub and the free-space query.
//
// Library state is not reset between cases: each case runs in a process of its own under ctest.
#include "libs/cellGame/cell_game.h"

#include "libs/cellGame/param_sfo.h"
#include "platform/platform_file.h"
#include "tests/libs/cellSysutil/fake_guest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fake_guest::TempDir;

constexpr uint32_t MEM = 0x10020000u;
constexpr uint32_t NAME = MEM + 0x100;
constexpr uint32_t PATH1 = MEM + 0x200;
constexpr uint32_t PATH2 = MEM + 0x300;
constexpr uint32_t SIZE = MEM + 0x400;

// Handlers return 64 bits; the checks here compare only the low 32, where the error codes lie.
uint32_t rc(uint64_t v) { return static_cast<uint32_t>(v); }

// A minimal game PARAM.SFO with TITLE_ID and CATEGORY.
void write_game_sfo(const std::string &path, const char *id, const char *category) {
    SaveParamInfo none{};
    uint8_t image[PARAM_SFO_SAVE_SIZE];
    paramsfo_build_save(id, none, image);  // SAVEDATA_DIRECTORY holds the id: reuse its layout
    std::string s(reinterpret_cast<char *>(image), sizeof image);
    // Rename the keys: "SAVEDATA_DIRECTORY" -> "TITLE_ID" and "CATEGORY" keeps its name.
    size_t k = s.find("SAVEDATA_DIRECTORY");
    // Both strings are 18 bytes long, so nothing after the key moves and the offsets stored in the
    // image stay right. The explicit length is needed because the constructor would otherwise stop
    // at the first NUL.
    s.replace(k, 18, std::string("TITLE_ID\0\0\0\0\0\0\0\0\0\0", 18));
    // Finds the save category value and overwrites it in place, so category must have at least two
    // characters; "HG" turns "SD" into "HG".
    size_t c = s.find("SD", 320);
    s[c] = category[0];
    s[c + 1] = category[1];
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the caller loads it.
    std::ofstream(path, std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
}

// Gives each case a cleared guest page, a working folder and a hard-disk root inside one temporary
// folder. Cases that depend on the title or category call load() first; the others run on the
// library's initial state.
class CellGameTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_guest::reserve_and_clear(MEM, 0x1000);
        fake_guest::install();
        fs::create_directories(t.at("work"));
        fs::current_path(t.at("work"));  // the guest path root "." lies here
        // The hard-disk root is only named here, not created, so a case can tell whether the code
        // under test made it.
        setenv("PS3_HDD0_ROOT", t.at("hdd0").c_str(), 1);
    }
    void load(const char *category) {
        write_game_sfo(t.at("PARAM.SFO"), "BLES09143", category);
        // The capture only keeps the loader's messages out of the test output; the text is
        // dropped.
        testing::internal::CaptureStderr();
        cellGame_init_from_paramsfo(t.at("PARAM.SFO").c_str());
        testing::internal::GetCapturedStderr();
    }
    TempDir t;
};

TEST_F(CellGameTest, AHardDiskGameBootsAsTypeTwoWithGameDataPaths) {
    load("HG");
    EXPECT_EQ(rc(cellGameBootCheck_hle(MEM, MEM + 4, SIZE, NAME, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(vm_peek32(MEM), 2u);
    EXPECT_EQ(fake_guest::text_at(NAME), "BLES09143");
    // The word at SIZE + 4 is all ones here, the same value the data check gives for a folder that
    // exists; a missing folder gives 0.
    EXPECT_EQ(vm_peek32(SIZE + 4), 0xFFFFFFFFu);
    EXPECT_EQ(rc(cellGameContentPermit_hle(PATH1, PATH2, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(fake_guest::text_at(PATH1), "/dev_hdd0/game/BLES09143");
    EXPECT_EQ(fake_guest::text_at(PATH2), "/dev_hdd0/game/BLES09143/USRDIR");
    EXPECT_TRUE(fs::is_directory(t.at("hdd0/game/BLES09143/USRDIR")));
    // The folder is expected in two places: under the configured hard-disk root and under the
    // guest path root, which is the working folder.
    EXPECT_TRUE(fs::is_directory(t.at("work/game/BLES09143/USRDIR")));
    EXPECT_STREQ(cellGame_content_root(), t.at("hdd0/game").c_str());
}

TEST_F(CellGameTest, ADiscGameBootsAsTypeOneWithDiscPaths) {
    load("DG");
    // The size and name outputs are optional: passing 0 for them still succeeds and the type is
    // still written.
    EXPECT_EQ(rc(cellGameBootCheck_hle(MEM, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(vm_peek32(MEM), 1u);
    EXPECT_EQ(rc(cellGameContentPermit_hle(PATH1, PATH2, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(fake_guest::text_at(PATH1), "/dev_bdvd/PS3_GAME");
    EXPECT_EQ(fake_guest::text_at(PATH2), "/dev_bdvd/PS3_GAME/USRDIR");
    // SetUp never makes hdd0, so its absence shows that neither booting nor permitting a disc game
    // creates folders there.
    EXPECT_FALSE(fs::exists(t.at("hdd0")));
}

TEST_F(CellGameTest, DataCheckTellsAMissingFolderFromAnExistingOne) {
    fake_guest::put_text(NAME, "SAVES");
    // A missing folder is reported as 2, not as an error. Creating the folder is the only change
    // before the same call returns 0.
    EXPECT_EQ(rc(cellGameDataCheck_hle(2, NAME, SIZE, 0, 0, 0, 0, 0)), 2u);
    EXPECT_EQ(vm_peek32(SIZE + 4), 0u);
    fs::create_directories(t.at("hdd0/game/SAVES"));
    EXPECT_EQ(rc(cellGameDataCheck_hle(2, NAME, SIZE, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(vm_peek32(SIZE + 4), 0xFFFFFFFFu);
    EXPECT_EQ(rc(cellGameDataCheck_hle(1, NAME, SIZE, 0, 0, 0, 0, 0)), 0u);  // disc data: no check
}

// Lists every path below root. The iteration order is unspecified, so the names are sorted to let
// two snapshots be compared directly. File contents are not part of the comparison.
std::vector<std::string> tree(const std::string &root) {
    std::vector<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(root)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(CellGameTest, GameDataNamesThatWouldLeaveTheRootMakeNoFolder) {
    std::vector<std::string> before = tree(t.path);
    const char *names[] = {"..", "../x", "a/b", "/abs", ".", "a\\b", "../../../../tmp/vx_evil"};
    for (const char *n : names) {
        fake_guest::put_text(NAME, n);
        // The result is ignored because this call is here to hand over the name: the permit and
        // create calls below take no name of their own and work on the one given last.
        cellGameDataCheck_hle(2, NAME, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(rc(cellGameContentPermit_hle(PATH1, PATH2, 0, 0, 0, 0, 0, 0)), CELL_GAME_ERROR_PARAM) << n;
        EXPECT_EQ(rc(cellGameCreateGameData_hle(MEM, PATH1, PATH2, 0, 0, 0, 0, 0)), CELL_GAME_ERROR_PARAM) << n;
    }
    // Comparing the whole tree catches a stray folder anywhere in the temporary folder, not just
    // under hdd0. The next line covers a path outside it, which the snapshot can't see.
    EXPECT_EQ(tree(t.path), before);
    EXPECT_FALSE(fs::exists("/tmp/vx_evil"));
    // Names that stay inside are made.
    for (const std::string &n : {std::string(".x"), std::string(31, 'n')}) {
        // ".x" shows that a leading dot alone is not refused, only the names "." and ".."; the
        // 31-character name must be used in full, not cut.
        fake_guest::put_text(NAME, n);
        cellGameDataCheck_hle(2, NAME, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(rc(cellGameCreateGameData_hle(MEM, PATH1, PATH2, 0, 0, 0, 0, 0)), 0u) << n;
        EXPECT_TRUE(fs::is_directory(t.at("hdd0/game/" + n + "/USRDIR"))) << n;
        EXPECT_EQ(fake_guest::text_at(PATH2), "/dev_hdd0/game/" + n + "/USRDIR");
    }
    // The last name was accepted just above, so the refusal here comes from the zero first
    // argument alone.
    EXPECT_EQ(rc(cellGameCreateGameData_hle(0, PATH1, PATH2, 0, 0, 0, 0, 0)), CELL_GAME_ERROR_PARAM);
}

TEST_F(CellGameTest, ParametersFollowTheirTables) {
    load("DG");
    testing::internal::CaptureStdout();
    // The filler makes a write past the given size visible. With size 4, "BLES09143" becomes "BLE"
    // plus a NUL, and the byte at offset 4 must still be 'x'.
    std::memset(vm_base + PATH1, 'x', 8);
    EXPECT_EQ(rc(cellGameGetParamString_hle(100, PATH1, 4, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(fake_guest::text_at(PATH1), "BLE");
    EXPECT_EQ(vm_peek8(PATH1 + 4), 'x');
    EXPECT_EQ(rc(cellGameGetParamString_hle(100, PATH1, 0, 0, 0, 0, 0, 0)), CELL_GAME_ERROR_PARAM);
    // Only 16 bytes remain between 0xFFFFFFF0 and the end of the 32-bit address space, so a
    // 64-byte buffer would wrap round and must be refused.
    EXPECT_EQ(rc(cellGameGetParamString_hle(100, 0xFFFFFFF0u, 64, 0, 0, 0, 0, 0)), CELL_GAME_ERROR_PARAM);
    EXPECT_EQ(rc(cellGameGetParamString_hle(55, PATH1, 16, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(fake_guest::text_at(PATH1), "");
    // A title longer than the store is cut, not refused: 300 characters go in and 255 are kept.
    fake_guest::put_text(NAME, std::string(300, 'q'));
    EXPECT_EQ(rc(cellGameSetParamString_hle(0, NAME, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(std::string(cellGame_get_title()), std::string(255, 'q'));
    EXPECT_EQ(rc(cellGameSetParamString_hle(77, NAME, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellGameSetParamString_hle(0, 0, 0, 0, 0, 0, 0, 0)), CELL_GAME_ERROR_PARAM);
    // A nonzero start value proves that the handler writes the 0 rather than leaving the word
    // alone.
    vm_poke32(MEM, 0xDEADBEEFu);
    EXPECT_EQ(rc(cellGameGetParamInt_hle(102, MEM, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(vm_peek32(MEM), 0u);
    // An unknown id also returns 0, so the return value can't tell it from a known one. The
    // captured output does: id 7 must warn and id 102 must not.
    EXPECT_EQ(rc(cellGameGetParamInt_hle(7, MEM, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellGameGetParamInt_hle(102, 0, 0, 0, 0, 0, 0, 0)), CELL_GAME_ERROR_PARAM);
    EXPECT_EQ(rc(cellGameGetLocalWebContentPath_hle(PATH1, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(fake_guest::text_at(PATH1), "/dev_hdd0/game/BLES09143/USRDIR/web");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("unknown param int id 102"), std::string::npos);
    EXPECT_NE(out.find("[cellGame] WARNING: unknown param int id 7\n"), std::string::npos);
    EXPECT_NE(out.find("[cellGame] WARNING: unknown param string id 55\n"), std::string::npos);
    EXPECT_NE(out.find("[cellGame] SetParamString: unknown param id 77 (ignored)\n"), std::string::npos);
}

TEST_F(CellGameTest, TheStatCallbackGetsItsRecordsAndTheSetRecordFollowsTheGetRecord) {
    // Garbage over the whole scratch block and past it: the clear covers the set record too.
    std::memset(vm_base + CELL_GAME_SCRATCH, 0xAA, 0x1400);
    uint32_t seen_cb = 0, seen_get = 0, seen_set = 0;
    bool set_was_clear = false;
    int32_t answer = 0;
    // The callback captures by reference, so changing answer later changes what the same guest
    // function replies. The locals must outlive every call made through fn.
    uint32_t fn = fake_guest::add([&](uint64_t a, uint64_t b, uint64_t c, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
        seen_cb = rc(a), seen_get = rc(b), seen_set = rc(c);
        // The flag starts false and is set only inside the callback, so the check below also fails
        // if the callback never ran.
        set_was_clear = true;
        for (uint32_t i = 0; i < CELL_GAME_STAT_SET_SIZE; ++i) set_was_clear &= vm_peek8(seen_set + i) == 0;
        // The reply goes into the first word of the result record; the handler reads it there
        // after the callback returns.
        vm_poke32(seen_cb, static_cast<uint32_t>(answer));
        return 0;
    });
    fake_guest::put_text(NAME, "GAMEDATA1");
    testing::internal::CaptureStdout();
    EXPECT_EQ(rc(cellGameDataCheckCreate2_hle(0, NAME, 0, fn, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(seen_cb, 0x02520000u);
    EXPECT_EQ(seen_get, 0x02520020u);
    // The set record starts 0x1300 (4864) bytes after the get record. The last get field checked
    // below lies at 4856 and ends at 4860, so the two don't overlap.
    EXPECT_EQ(seen_set, 0x02521320u);
    EXPECT_TRUE(set_was_clear);
    const uint32_t g = seen_get;
    EXPECT_EQ(vm_peek32(g + 4), 0u);
    EXPECT_EQ(fake_guest::text_at(g + 8), "/dev_hdd0/game/GAMEDATA1");
    EXPECT_EQ(fake_guest::text_at(g + 1063), "/dev_hdd0/game/GAMEDATA1/USRDIR");
    EXPECT_EQ(fake_guest::text_at(g + 2144), "Unknown Title");
    EXPECT_EQ(vm_peek32(g + 2972), 0xFFFFFFFFu);
    EXPECT_EQ(fake_guest::text_at(g + 4832), "GAMEDATA1");
    EXPECT_EQ(fake_guest::text_at(g + 4844), "01.00");
    EXPECT_EQ(vm_peek32(g + 4856), 0u);
    EXPECT_EQ(vm_peek8(CELL_GAME_SCRATCH + CELL_GAME_SCRATCH_CLEAR), 0xAA);  // nothing past the set record
    answer = -1;
    // The same negative reply gives a different error code from each entry point, so the codes
    // can't be shared between them.
    EXPECT_EQ(rc(cellGameDataCheckCreate2_hle(0, NAME, 0, fn, 0, 0, 0, 0)), CELL_GAME_ERROR_PARAM);
    EXPECT_EQ(rc(cellHddGameCheck_hle(0, NAME, 0, fn, 0, 0, 0, 0)), CELL_HDDGAME_ERROR_CBRESULT);
    // Taken after the valid calls, so any later rise means a rejected call still reached the
    // guest.
    uint32_t calls = fake_guest::registry().calls.load();
    EXPECT_EQ(rc(cellGameDataCheckCreate2_hle(1, NAME, 0, fn, 0, 0, 0, 0)), CELL_GAME_ERROR_PARAM);
    EXPECT_EQ(rc(cellGameDataCheckCreate2_hle(0, 0, 0, fn, 0, 0, 0, 0)), CELL_GAME_ERROR_PARAM);
    EXPECT_EQ(rc(cellHddGameCheck_hle(0, NAME, 0, 0, 0, 0, 0, 0)), CELL_HDDGAME_ERROR_PARAM);
    EXPECT_EQ(fake_guest::registry().calls.load(), calls);  // no call for bad arguments
    // Without the hook no guest code can run, and the check is expected to succeed rather than
    // report an error.
    guest_call_hook = nullptr;
    EXPECT_EQ(rc(cellGameDataCheckCreate2_hle(0, NAME, 0, fn, 0, 0, 0, 0)), 0u);
    testing::internal::GetCapturedStdout();
}

TEST_F(CellGameTest, ExitParametersRoundTripAndExitEndsTheProcessWithZero) {
    // Reading before anything was set must fail, so this has to come before the first successful
    // set.
    EXPECT_EQ(rc(cellGameGetExitParam_hle(MEM, 0, 0, 0, 0, 0, 0, 0)), CELL_GAME_ENOENT);
    EXPECT_EQ(rc(cellGameSetExitParam_hle(0, 0, 0, 0, 0, 0, 0, 0)), CELL_GAME_EINVAL);
    vm_poke32(MEM, 3);
    fake_guest::put_text(MEM + 4, "NPEB00001");
    // Each byte holds its own offset, so a shifted or shortened copy shows up in the comparison.
    // The record is 52 bytes: a word, the text from offset 4, and this block from 20 to 51.
    for (uint32_t i = 20; i < 52; ++i) vm_poke8(MEM + i, static_cast<uint8_t>(i));
    EXPECT_EQ(rc(cellGameSetExitParam_hle(MEM, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellGameGetExitParam_hle(PATH1, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(std::memcmp(vm_base + MEM, vm_base + PATH1, 52), 0);
    // EXPECT_EXIT runs the statement in a child process, so the exit doesn't end the test itself.
    EXPECT_EXIT(cellGameExitToShelf_hle(0, 0, 0, 0, 0, 0, 0, 0), testing::ExitedWithCode(0), "");
}

// The calls form one sequence and their order matters: start needs init, a second init is refused,
// pause makes the query return 0 while the library stays initialized, and end brings back the
// not-initialized error.
TEST_F(CellGameTest, RecordingKeepsItsState) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(rc(cellGameRecordingStart_hle(0, 0, 0, 0, 0, 0, 0, 0)), CELL_GAMERECORDING_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(rc(cellGameRecordingInit_hle(0, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellGameRecordingInit_hle(0, 0, 0, 0, 0, 0, 0, 0)), CELL_GAMERECORDING_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(rc(cellGameRecordingIsRecording_hle(0, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellGameRecordingStart_hle(0, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellGameRecordingIsRecording_hle(0, 0, 0, 0, 0, 0, 0, 0)), 1u);
    EXPECT_EQ(rc(cellGameRecordingPause_hle(0, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellGameRecordingIsRecording_hle(0, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellGameRecordingGetDuration_hle(0, 0, 0, 0, 0, 0, 0, 0)), CELL_GAMERECORDING_ERROR_PARAM);
    EXPECT_EQ(rc(cellGameRecordingGetDuration_hle(MEM, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellGameRecordingEnd_hle(0, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellGameRecordingIsRecording_hle(0, 0, 0, 0, 0, 0, 0, 0)), CELL_GAMERECORDING_ERROR_NOT_INITIALIZED);
    testing::internal::GetCapturedStdout();
}

TEST_F(CellGameTest, HostPathRowsChangeNothingWhenTheGameCallsThem) {
    testing::internal::CaptureStdout();
    fake_guest::put_text(NAME, "/etc");
    // Both calls report success although they must have no effect, so the content root compared
    // below is the real check.
    EXPECT_EQ(rc(cellGame_set_content_path_hle(NAME, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellGame_init_from_paramsfo_hle(NAME, 0, 0, 0, 0, 0, 0, 0)), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(cellGame_content_root(), t.at("hdd0/game").c_str());
    // The return value is the full length of the id, 9, even though the 6-byte buffer only takes
    // "BLES0" and a NUL.
    EXPECT_EQ(rc(cellGame_get_title_id_hle(PATH1, 6, 0, 0, 0, 0, 0, 0)), 9u);
    EXPECT_EQ(fake_guest::text_at(PATH1), "BLES0");
    // The range would pass the end of the 32-bit address space after 8 bytes; the answer is length
    // 0, not an error code.
    EXPECT_EQ(rc(cellGame_get_title_id_hle(0xFFFFFFF8u, 64, 0, 0, 0, 0, 0, 0)), 0u);
}

TEST(CellGameFreeSpace, AMissingFolderIsMeasuredAtItsNearestParent) {
    TempDir t;
    unsigned long long at_root = 0, at_missing = 0;
    int err = 0;
    ASSERT_TRUE(platform_free_bytes(t.path, &at_root, &err));
    // None of the three folders exist, so the query has to climb to t.path, which is why the two
    // figures can be compared.
    ASSERT_TRUE(platform_free_bytes(t.at("not/there/yet"), &at_missing, &err));
    EXPECT_GT(at_missing, 0u);
    // The same volume: within what other processes may use meanwhile.
    EXPECT_LT(at_root > at_missing ? at_root - at_missing : at_missing - at_root, 1ull << 30);
    std::ofstream(t.at("file")) << "x";
    // Here the parent is a regular file, so the lookup fails with a different error than for a
    // missing folder, and the climb must continue for both.
    EXPECT_TRUE(platform_free_bytes(t.at("file/below"), &at_missing, &err));  // ENOTDIR moves up too
}

}  // namespace
