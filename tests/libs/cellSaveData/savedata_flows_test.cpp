// cellSaveData's entry points: the scan (prefixes, hidden and stub folders, sorting), the list
// choice (the game's newData, PS3_SAVEDATA_CHOICE, the picker and its answers, the game's own
// choice), the fixed flow (funcFixed's results, new slots), both deletes, the ninth argument of the
// context-record rows, the recovery of a root a killed runner left behind, folder names that could
// leave the root through every flow, nested calls and hostile records.
#include "tests/libs/cellSaveData/savedata_test_util.h"

#include "runtime/hle/hle.h"
#include "runtime/ppu/ppu_context.h"

#include <ctime>
#include <sys/time.h>

namespace {

using namespace save_test;

void set_mtime(const std::string &path, time_t when) {
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    utimes(path.c_str(), tv);
}

// Three saves whose modification times order them A-01 < A-02 < B-01, and one folder each that
// the scan must leave out.
void three_saves(const std::string &root) {
    make_save(root, "A-01", "one", {{"D", "1"}}, "zz");
    make_save(root, "A-02", "two", {{"D", "2"}}, "aa");
    make_save(root, "B-01", "three", {{"D", "3"}}, "mm");
    fs::create_directories(root + "/A-03");  // no PARAM.SFO
    make_save(root, ".hidden", "hidden");
    make_save(root, std::string(32, 'L'), "too long a name");
    set_mtime(root + "/A-01", 1000);
    set_mtime(root + "/A-02", 2000);
    set_mtime(root + "/B-01", 3000);
}

TEST_F(SaveDataTest, TheScanListsSavesByPrefixAndOrder) {
    three_saves(root);
    struct Case {
        std::string prefix;
        uint32_t sort_type, order;
        std::vector<std::string> want;
    } cases[] = {
        {"", 0, 1, {"A-01", "A-02", "B-01"}},        // by time, ascending
        {"", 0, 0, {"B-01", "A-02", "A-01"}},        // descending
        {"", 1, 1, {"A-02", "B-01", "A-01"}},        // by sub-title
        {"X|A-", 0, 1, {"A-01", "A-02"}},
        {"|B", 0, 1, {"B-01"}},                      // an empty piece matches nothing by itself
        {"||", 0, 1, {}},
        {"a-", 0, 1, {}},                            // case-sensitive
    };
    for (const Case &c : cases) {
        set_records(0, 16, c.prefix, c.sort_type, c.order);
        game.fixed_result = 1;  // only look
        EXPECT_EQ(fixed_load(game), 0u);
        EXPECT_EQ(game.dir_num, c.want.size()) << c.prefix;
        set_records(10, 16, c.prefix, c.sort_type, c.order);
        EXPECT_EQ(fixed_load(game), 0u);
        EXPECT_EQ(game.dir_list, c.want) << c.prefix << " " << c.sort_type << c.order;
    }
    // dirListMax 0: no list at all, but every folder counted.
    set_records(0);
    fixed_load(game);
    EXPECT_EQ(game.dir_num, 3u);
    EXPECT_EQ(game.dir_list_num, 0u);
}

TEST_F(SaveDataTest, StubsNamedToHideAreLeftOutOfLoadsOnly) {
    setenv("PS3_SAVEDATA_HIDE_LOAD", "X|S-00", 1);
    make_save(root, "S-00", "stub");
    spit(root + "/S-00/PARAM.PFD", "");
    set_records(10);
    game.fixed_result = 1;
    testing::internal::CaptureStdout();
    fixed_load(game);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(game.dir_list.empty());
    EXPECT_NE(out.find("[cellSaveData] load: hiding stub 'S-00'\n"), std::string::npos);
    fixed_save(game);
    EXPECT_EQ(game.dir_list, std::vector<std::string>{"S-00"});
    spit(root + "/S-00/GAME.DAT", "x");  // no longer a stub
    fixed_load(game);
    EXPECT_EQ(game.dir_list, std::vector<std::string>{"S-00"});
}

TEST_F(SaveDataTest, AListSaveTakesTheGamesNewNameWithoutAskingAnyone) {
    setenv("PS3_SAVEDATA_CHOICE", "first", 1);
    three_saves(root);
    game.new_data = true;
    game.new_name = "SLOT-07";
    game.ops = {write_op("D", "7")};
    EXPECT_EQ(list_save(game, 0x99), 0u);
    EXPECT_EQ(game.userdata_seen, 0x99u);
    EXPECT_EQ(slurp(root + "/SLOT-07/D"), "7");
    EXPECT_EQ(slurp(root + "/A-01/D"), "1");
}

TEST_F(SaveDataTest, PsSavedataChoiceNamesTheEntryOrCancels) {
    three_saves(root);
    set_records(10, 16, "A-|B-");
    game.store_params = false;
    game.ops = {read_op("D", 1)};
    struct Case {
        const char *choice;
        uint32_t rc;
        std::string read;
    } cases[] = {{"last", 0, "3"}, {"first", 0, "1"}, {"1", 0, "2"}, {"5", CELL_SAVEDATA_RESULT_CANCEL, ""},
                 {"cancel", CELL_SAVEDATA_RESULT_CANCEL, ""}, {"new", CELL_SAVEDATA_RESULT_CANCEL, ""},
                 {"B-01", 0, "3"}};
    for (const Case &c : cases) {
        setenv("PS3_SAVEDATA_CHOICE", c.choice, 1);
        game.file_calls = 0;
        game.reads.clear();
        EXPECT_EQ(list_load(game), c.rc) << c.choice;
        if (!c.read.empty()) {
            ASSERT_EQ(game.reads.size(), 1u) << c.choice;
            EXPECT_EQ(game.reads[0], c.read) << c.choice;
        }
    }
}

struct PickerScript {
    int32_t answer = 1;
    std::string name;
    int32_t focus_seen = -2;
    uint32_t count_seen = 0;
    int calls = 0;
    std::vector<std::string> titles;
};
PickerScript g_picker;

int32_t scripted_picker(int32_t, const SaveDataListEntry *entries, uint32_t count, int32_t focus, const char *,
                        char *out, size_t out_size) {
    g_picker.calls++;
    g_picker.focus_seen = focus;
    g_picker.count_seen = count;
    g_picker.titles.clear();
    for (uint32_t i = 0; i < count; ++i) g_picker.titles.push_back(entries[i].title);
    std::snprintf(out, out_size, "%s", g_picker.name.c_str());
    return g_picker.answer;
}

TEST_F(SaveDataTest, ThePickerAnswersOrLeavesTheChoiceToTheGame) {
    three_saves(root);
    set_records(10);
    cellSaveData_set_picker(scripted_picker);
    game.store_params = false;
    game.ops = {read_op("D", 1)};
    // Chosen.
    g_picker.answer = 1;
    g_picker.name = "A-02";
    game.focus_pos = 2;
    EXPECT_EQ(list_load(game), 0u);
    EXPECT_EQ(g_picker.count_seen, 3u);
    EXPECT_EQ(g_picker.focus_seen, 2);  // focus position 2: the last listed
    EXPECT_EQ(g_picker.titles, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(game.reads.back(), "2");
    // Cancelled.
    g_picker.answer = 0;
    EXPECT_EQ(list_load(game), CELL_SAVEDATA_RESULT_CANCEL);
    // Unavailable: the game's focus name, then (with none) the first listed folder.
    g_picker.answer = -1;
    game.focus_pos = 0;
    game.focus_name = "B-01";
    game.file_calls = 0;
    EXPECT_EQ(list_load(game), 0u);
    EXPECT_EQ(game.reads.back(), "3");
    game.focus_name.clear();
    game.file_calls = 0;
    EXPECT_EQ(list_load(game), 0u);
    EXPECT_EQ(game.reads.back(), "1");
    // The game's fixed list comes before its focus.
    game.fixed_list_first = "A-02";
    game.focus_name = "B-01";
    game.file_calls = 0;
    EXPECT_EQ(list_load(game), 0u);
    EXPECT_EQ(game.reads.back(), "2");
}

TEST_F(SaveDataTest, FocusPositionsNameAnIndex) {
    for (int i = 1; i <= 5; ++i) make_save(root, "F-0" + std::to_string(i), "t");
    set_records(10);
    cellSaveData_set_picker(scripted_picker);
    g_picker.answer = 0;
    const std::pair<uint32_t, int32_t> cases[] = {{1, 0}, {2, 4}, {3, 0}, {4, 4}, {5, 0}, {0, -1}, {9, -1}};
    for (const auto &[pos, focus] : cases) {
        game.focus_pos = pos;
        list_load(game);
        EXPECT_EQ(g_picker.focus_seen, focus) << pos;
    }
    game.focus_name = "F-03";
    list_load(game);
    EXPECT_EQ(g_picker.focus_seen, 2);
}

TEST_F(SaveDataTest, FuncFixedResultsDecideTheFixedFlow) {
    make_save(root, "FX", "old", {{"D", "old"}});
    struct Case {
        int32_t result;
        uint32_t rc;
    } cases[] = {{1, 0}, {2, 0}, {-1, CELL_SAVEDATA_ERROR_CBRESULT}, {-2, CELL_SAVEDATA_ERROR_CBRESULT},
                 {-3, CELL_SAVEDATA_ERROR_CBRESULT}, {-4, CELL_SAVEDATA_ERROR_CBRESULT},
                 {-5, CELL_SAVEDATA_ERROR_CBRESULT}, {7, CELL_SAVEDATA_ERROR_CBRESULT}};
    game.fixed_name = "FX";
    game.ops = {write_op("D", "new")};
    for (const Case &c : cases) {
        game.fixed_result = c.result;
        EXPECT_EQ(fixed_save(game), c.rc) << c.result;
        EXPECT_EQ(game.stat_calls, 0u) << c.result;
        EXPECT_EQ(slurp(root + "/FX/D"), "old");
    }
    game.fixed_result = 0;
    game.fixed_option = 2;
    EXPECT_EQ(fixed_save(game), CELL_SAVEDATA_ERROR_PARAM);
    game.fixed_option = 0;
    game.fixed_no_name = true;
    EXPECT_EQ(fixed_save(game), CELL_SAVEDATA_ERROR_PARAM);
    game.fixed_no_name = false;
    EXPECT_EQ(fixed_save(game, 0x42), 0u);
    EXPECT_EQ(slurp(root + "/FX/D"), "new");
}

TEST_F(SaveDataTest, NewSlotsGoToTheFirstFreeNumber) {
    setenv("PS3_SAVEDATA_NEW_SLOT_FIXED", "1", 1);
    make_save(root, "DATA-00", "taken", {{"D", "0"}});
    make_save(root, "DATA-01", "taken", {{"D", "1"}});
    fs::create_directories(root + "/DATA-02");  // no PARAM.SFO: free
    game.fixed_name = "DATA-00";
    game.ops = {write_op("D", "new")};
    EXPECT_EQ(fixed_save(game), 0u);
    EXPECT_EQ(slurp(root + "/DATA-00/D"), "0");
    EXPECT_EQ(slurp(root + "/DATA-02/D"), "new");
}

TEST_F(SaveDataTest, BothDeletesRemoveTheWholeFolderAndReport) {
    make_save(root, "DEL-1", "t", {{"A", std::string(3000, 'a')}});
    fs::create_directories(root + "/DEL-1/sub");
    spit(root + "/DEL-1/sub/B", "b");
    make_save(root, "DEL-2", "t");
    game.fixed_name = "DEL-1";
    EXPECT_EQ(fixed_delete(game, 5), 0u);
    EXPECT_FALSE(fs::exists(root + "/DEL-1"));
    EXPECT_EQ(game.done_exc, 0u);
    EXPECT_EQ(game.done_name, "DEL-1");
    EXPECT_EQ(game.userdata_seen, 5u);
    // Deleting it again: the callback hears NODATA.
    EXPECT_EQ(fixed_delete(game), CELL_SAVEDATA_ERROR_NODATA);
    setenv("PS3_SAVEDATA_CHOICE", "DEL-2", 1);
    EXPECT_EQ(list_delete(game), 0u);
    EXPECT_FALSE(fs::exists(root + "/DEL-2"));
    EXPECT_TRUE(hidden_entries(root).empty());
    game.fixed_result = 1;
    EXPECT_EQ(fixed_delete(game), CELL_SAVEDATA_ERROR_NODATA);
    game.fixed_result = -1;
    EXPECT_EQ(fixed_delete(game), CELL_SAVEDATA_ERROR_CBRESULT);
}

// Folder names from the game, from PS3_SAVEDATA_CHOICE and from a picker, through every flow:
// none may touch anything outside the root (the traversal fault of the list delete among them).
// A chosen name passes through a 32-byte buffer, so 32 characters become a valid 31-character name
// inside the root; every other name here is refused.
std::vector<std::string> outside_root(const std::string &top, const std::string &root) {
    std::vector<std::string> out;
    for (const std::string &p : tree(top)) {
        if (p.rfind(root + "/", 0) != 0 || p.rfind(root + "/KEEP", 0) == 0) out.push_back(p);
    }
    return out;
}

TEST_F(SaveDataTest, NamesThatCouldLeaveTheRootChangeNothingThroughAnyFlow) {
    make_save(root, "KEEP", "keep", {{"D", "keep"}});
    set_records(10);
    fs::create_directories(t.at("gamedata/victim"));
    spit(t.at("gamedata/victim/file"), "precious");
    spit(t.at("outside"), "outside");
    std::vector<std::string> before = outside_root(t.path, root);
    const std::string names[] = {"..", "../x", "a/b", "/abs", ".x", "", std::string(32, 'n'), "../../victim",
                                 "..\\x", "a\nb"};
    cellSaveData_set_picker(scripted_picker);
    game.ops = {write_op("D", "evil")};
    for (const std::string &n : names) {
        std::string why = "'" + n + "'";
        // Chosen names: 32 characters are cut to a valid 31; a picker's empty name is no choice, and
        // the list flow then takes the first listed save, as it does without a picker.
        bool chosen_ok = n.size() == 32;
        EXPECT_NE(auto_save(game, n), 0u) << why;
        game.fixed_name = n;
        EXPECT_NE(fixed_save(game), 0u) << why;
        EXPECT_NE(fixed_delete(game), 0u) << why;
        game.new_data = true;
        game.new_name = n;
        EXPECT_NE(list_save(game), 0u) << why;
        game.new_data = false;
        setenv("PS3_SAVEDATA_CHOICE", n.empty() ? "cancel" : n.c_str(), 1);
        uint32_t load_rc = list_load(game), delete_rc = list_delete(game);
        unsetenv("PS3_SAVEDATA_CHOICE");
        g_picker.answer = 1;
        g_picker.name = n;
        uint32_t picked_delete_rc = n.empty() ? 1 : list_delete(game);
        uint32_t picked_load_rc = n.empty() ? 1 : list_load(game);
        if (!chosen_ok) {
            EXPECT_NE(load_rc, 0u) << why;
            EXPECT_NE(delete_rc, 0u) << why;
            EXPECT_NE(picked_delete_rc, 0u) << why;
            EXPECT_NE(picked_load_rc, 0u) << why;
        }
    }
    EXPECT_EQ(outside_root(t.path, root), before);
    EXPECT_EQ(slurp(root + "/KEEP/D"), "keep");
}

// Every state a killed runner can leave a save in, built by hand: the next call finds one whole
// save (the new one or the old one) and no hidden folder.
TEST_F(SaveDataTest, EveryInterruptedStateRecoversToOneWholeSave) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> folders;  // folder -> its D
        std::string want;  // D of N afterwards; "" for no save
    } cases[] = {
        {"only the save", {{"N", "old"}}, "old"},
        {"killed while writing the copy", {{"N", "old"}, {".N.new", "half"}}, "old"},
        {"killed between the renames", {{".N.old", "old"}, {".N.new", "new"}}, "old"},
        {"killed before the old one went", {{"N", "new"}, {".N.old", "old"}}, "new"},
        {"a first save killed while writing", {{".N.new", "half"}}, ""},
        {"killed while deleting", {{"N", "old"}, {".N.del", "old"}}, "old"},
        {"killed after the delete's rename", {{".N.del", "old"}}, ""},
        {"all at once", {{".N.old", "old"}, {".N.new", "new"}, {".N.del", "x"}}, "old"},
    };
    for (const Case &c : cases) {
        fs::remove_all(root);
        fs::create_directories(root);
        for (const auto &[folder, d] : c.folders) make_save(root, folder, folder, {{"D", d}});
        make_save(root, "OTHER", "other", {{"D", "other"}});
        fs::create_directories(root + "/.unrelated");
        game.fixed_result = 1;
        fixed_load(game);  // any entry point recovers before it reads the root
        EXPECT_EQ(hidden_entries(root), std::vector<std::string>{".unrelated"}) << c.what;
        if (c.want.empty()) {
            EXPECT_FALSE(fs::exists(root + "/N")) << c.what;
        } else {
            EXPECT_EQ(slurp(root + "/N/D"), c.want) << c.what;
            EXPECT_TRUE(fs::exists(root + "/N/PARAM.SFO")) << c.what;
        }
        EXPECT_EQ(slurp(root + "/OTHER/D"), "other") << c.what;
    }
}

TEST_F(SaveDataTest, ASaveDataCallFromInsideACallbackIsRefused) {
    uint32_t nested_rc = 0;
    Game inner;
    inner.install();
    uint32_t fn = fake_guest::add([&](uint64_t cb, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
        nested_rc = auto_load(inner, "OTHER");
        vm_poke32(static_cast<uint32_t>(cb), 0);
        return 0;
    });
    fake_guest::put_text(DIR_NAME, "S");
    EXPECT_EQ(rc(cellSaveDataAutoSave2_hle(0, DIR_NAME, 0, SET_BUF, fn, 0, 0, 0)), 0u);
    EXPECT_EQ(nested_rc, CELL_SAVEDATA_ERROR_INTERNAL);
}

TEST_F(SaveDataTest, TheContextRowsTakeTheirUserdataFromTheCallersStack) {
    cellSaveData_register_ctx_handlers();
    make_save(root, "U", "t");
    PpuContext ctx{};
    const uint32_t sp = 0x10180000u;
    ctx.gpr[1] = sp;
    vm_poke64(sp + 112, 0xAAAAAAAA11111111ull);
    vm_poke64(sp + 120, 0xBBBBBBBB22222222ull);
    fake_guest::put_text(DIR_NAME, "U");
    ctx.gpr[3] = 0;
    ctx.gpr[4] = 1;          // user
    ctx.gpr[5] = DIR_NAME;
    ctx.gpr[6] = 0;          // errDialog
    ctx.gpr[7] = SET_BUF;
    ctx.gpr[8] = game.func_stat;
    ctx.gpr[9] = 0;
    testing::internal::CaptureStdout();
    ppu_hle_dispatch(nid_from_name("cellSaveDataUserAutoLoad"), &ctx);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(game.userdata_seen, 0x11111111u);
    EXPECT_NE(out.find("    SP+112 = 0xAAAAAAAA11111111   <- taking as arg9 (userdata)\n"), std::string::npos);
    EXPECT_NE(out.find("[cellSaveData] UserAutoLoad(user=1, userdata=0x11111111)\n"), std::string::npos);
    // ListAutoSave: errDialog above 2 is refused before anything else.
    ctx.gpr[4] = 3;
    ppu_hle_dispatch(nid_from_name("cellSaveDataListAutoSave"), &ctx);
    EXPECT_EQ(static_cast<uint32_t>(ctx.gpr[3]), CELL_SAVEDATA_ERROR_PARAM);
}

TEST_F(SaveDataTest, ArgNineOffsetMovesTheRead) {
    setenv("PS3_SAVEDATA_ARG9_OFF", "0x78", 1);
    make_save(root, "U", "t");
    PpuContext ctx{};
    const uint32_t sp = 0x10180000u;
    ctx.gpr[1] = sp;
    vm_poke64(sp + 112, 0x11111111ull);
    vm_poke64(sp + 120, 0x22222222ull);
    fake_guest::put_text(DIR_NAME, "U");
    ctx.gpr[5] = DIR_NAME;
    ctx.gpr[7] = SET_BUF;
    ctx.gpr[8] = game.func_stat;
    cellSaveDataUserAutoSave_ctx(&ctx);
    EXPECT_EQ(game.userdata_seen, 0x22222222u);
    // A stack pointer at the end of guest memory reads nothing outside it.
    ctx.gpr[1] = 0xFFFFFFF0u;
    cellSaveDataUserAutoSave_ctx(&ctx);
    EXPECT_EQ(game.userdata_seen, 0u);
}

TEST_F(SaveDataTest, HostileRecordsGetTheirCodesAndNoFault) {
    const uint32_t bad[] = {0, 0xFFFFFFF8u, 0xFFFFFFFFu};  // none holds a whole record
    for (uint32_t b : bad) {
        EXPECT_EQ(rc(cellSaveDataListLoad2_hle(0, b, SET_BUF, game.func_list, game.func_stat, 0, 0, 0)),
                  CELL_SAVEDATA_ERROR_PARAM);
        EXPECT_EQ(rc(cellSaveDataListSave2_hle(0, SET_LIST, b, game.func_list, game.func_stat, 0, 0, 0)),
                  CELL_SAVEDATA_ERROR_PARAM);
        EXPECT_EQ(rc(cellSaveDataFixedSave2_hle(0, b, SET_BUF, game.func_fixed, game.func_stat, 0, 0, 0)),
                  CELL_SAVEDATA_ERROR_PARAM);
        EXPECT_EQ(rc(cellSaveDataAutoSave2_hle(0, b, 0, SET_BUF, game.func_stat, 0, 0, 0)), CELL_SAVEDATA_ERROR_PARAM);
        EXPECT_EQ(rc(cellSaveDataAutoLoad2_hle(0, DIR_NAME, 0, b, game.func_stat, 0, 0, 0)), CELL_SAVEDATA_ERROR_PARAM);
        EXPECT_EQ(rc(cellSaveDataFixedDelete_hle(SET_LIST, b, game.func_fixed, game.func_done, 0, 0, 0, 0)),
                  CELL_SAVEDATA_ERROR_PARAM);
        EXPECT_EQ(rc(cellSaveDataListDelete_hle(b, SET_BUF, game.func_list, game.func_done, 0, 0, 0, 0)),
                  CELL_SAVEDATA_ERROR_PARAM);
    }
    EXPECT_EQ(rc(cellSaveDataListLoad2_hle(0, SET_LIST, SET_BUF, 0, game.func_stat, 0, 0, 0)), CELL_SAVEDATA_ERROR_PARAM);
    EXPECT_EQ(rc(cellSaveDataFixedLoad2_hle(0, SET_LIST, SET_BUF, 0, game.func_stat, 0, 0, 0)), CELL_SAVEDATA_ERROR_PARAM);
    // dirListMax and fileListMax above their limits; a dirList buffer past the window.
    set_records(4096);
    game.fixed_name = "S";
    EXPECT_EQ(fixed_save(game), CELL_SAVEDATA_ERROR_PARAM);
    set_records(0, 4096);
    EXPECT_EQ(auto_save(game, "S"), CELL_SAVEDATA_ERROR_PARAM);
    make_save(root, "S", "t");
    set_records(8, 16, "", 0, 1, 0x8000);
    vm_poke32(SET_BUF + 36, 0xFFFFFFF0u);
    setenv("PS3_SAVEDATA_CHOICE", "first", 1);
    EXPECT_EQ(list_load(game), CELL_SAVEDATA_RESULT_CANCEL);  // nothing listed for the game
    // The scratch region: its checks.
    EXPECT_EQ(rc(cellSaveData_set_scratch_region_hle(0x10000008u, 0x20000, 0, 0, 0, 0, 0, 0)), CELL_SAVEDATA_ERROR_PARAM);
    EXPECT_EQ(rc(cellSaveData_set_scratch_region_hle(0x10000000u, 0x1FFFF, 0, 0, 0, 0, 0, 0)), CELL_SAVEDATA_ERROR_PARAM);
    EXPECT_EQ(rc(cellSaveData_set_scratch_region_hle(0xFFFF0000u, 0x20000, 0, 0, 0, 0, 0, 0)), CELL_SAVEDATA_ERROR_PARAM);
    EXPECT_EQ(rc(cellSaveData_set_scratch_region_hle(0x10400000u, 0x20000, 0, 0, 0, 0, 0, 0)), 0u);
    game.fixed_result = 1;
    set_records(4);
    EXPECT_EQ(fixed_load(game), 0u);
    EXPECT_EQ(game.fixed_calls, 1u);
    // Without a guest caller nothing is called back.
    guest_call_hook = nullptr;
    EXPECT_EQ(fixed_load(game), CELL_SAVEDATA_ERROR_INTERNAL);
    EXPECT_EQ(auto_save(game, "S"), CELL_SAVEDATA_ERROR_CBRESULT);
}

}  // namespace
