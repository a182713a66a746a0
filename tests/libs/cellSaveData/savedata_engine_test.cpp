// cellSaveData's engine on real folders: saves and loads through funcStat and funcFile, PARAM.SFO
// and PARAM.PFD, in-place and truncating writes, file names, the results of both callbacks, the
// incomplete-slot rule, and the keeping of saves whole: a failed write, a failed PARAM.SFO store or
// a callback error leaves the committed save exactly as it was, and no hidden folder behind.
#include "tests/libs/cellSaveData/savedata_test_util.h"

#include "libs/cellGame/param_sfo.h"

namespace {

using namespace save_test;

// Saves a normal file, a secure file and an icon, checks them on disk, then loads the slot through
// a second Game.
TEST_F(SaveDataTest, ASaveWritesItsFilesAndParametersAndALoadReadsThemBack) {
    game.title = "Chapter 1";
    // The icon is written with an empty name: its type alone makes it ICON0.PNG.
    game.ops = {write_op("DATA.BIN", "hello save"), write_op("SECURE.DAT", "secret", TYPE_SECURE),
                write_op("", "\x89PNG", TYPE_ICON0)};
    EXPECT_EQ(auto_save(game, "SAVE-00", 0x1234), 0u);
    EXPECT_EQ(game.is_new, 1u);
    EXPECT_EQ(game.userdata_seen, 0x1234u);
    // Each funcFile call is handed the result of the operation before it: 0 on the first call,
    // then the bytes written, 10 for "hello save", 6 for "secret" and 4 for the icon.
    EXPECT_EQ(game.exc, (std::vector<int32_t>{0, 10, 6, 4}));
    EXPECT_EQ(slurp(root + "/SAVE-00/DATA.BIN"), "hello save");
    EXPECT_EQ(slurp(root + "/SAVE-00/ICON0.PNG"), "\x89PNG");
    // PARAM.PFD holds one line for each secure file, so the normal file and the icon do not
    // appear.
    EXPECT_EQ(slurp(root + "/SAVE-00/PARAM.PFD"), "SECURE.DAT\n");
    SaveParamInfo info;
    paramsfo_read_save_params(root + "/SAVE-00", &info);
    EXPECT_STREQ(info.title, "Chapter 1");
    EXPECT_TRUE(hidden_entries(root).empty());
    // The committed files have one name each: nothing is shared with a save that is gone.
    EXPECT_EQ(fs::hard_link_count(root + "/SAVE-00/DATA.BIN"), 1u);

    // A fresh Game carries nothing over from the save, so the title, the file list and the bytes
    // seen below must come from the slot.
    Game load;
    load.install();
    load.store_params = false;
    // Asking for 64 bytes of a 10-byte file is no error: the read gives the 10 bytes there are.
    load.ops = {read_op("DATA.BIN", 64), read_op("SECURE.DAT", 6, TYPE_SECURE)};
    EXPECT_EQ(auto_load(load, "SAVE-00"), 0u);
    EXPECT_EQ(load.is_new, 0u);
    EXPECT_STREQ(load.stat_params.title, "Chapter 1");
    EXPECT_EQ(load.stat_dir_name, "SAVE-00");
    // PARAM.SFO and PARAM.PFD are in the folder too, but are not counted or listed for the game.
    EXPECT_EQ(load.stat_file_num, 3u);
    EXPECT_EQ(load.stat_files, (std::vector<std::pair<std::string, uint32_t>>{
                                   {"DATA.BIN", TYPE_NORMAL}, {"ICON0.PNG", TYPE_ICON0}, {"SECURE.DAT", TYPE_SECURE}}));
    EXPECT_EQ(load.reads, (std::vector<std::string>{"hello save", "secret"}));
}

TEST_F(SaveDataTest, InPlaceWritesKeepTheRestAndTruncatingWritesReplace) {
    make_save(root, "S", "t", {{"F", std::string(200, 'a')}, {"G", std::string(200, 'g')}});
    // F gets 100 bytes at offset 50 and keeps 50 old bytes on each side. G changes only its first
    // two bytes. H does not exist yet and is written from offset 4, so the gap before it reads as
    // zeros.
    game.ops = {write_op("F", std::string(100, 'b'), TYPE_NORMAL, 50, OP_WRITE),
                write_op("G", "xy", TYPE_NORMAL, 0, OP_WRITE_NOTRUNC), write_op("H", "new", TYPE_NORMAL, 4, OP_WRITE)};
    EXPECT_EQ(auto_save(game, "S"), 0u);
    EXPECT_EQ(slurp(root + "/S/F"), std::string(50, 'a') + std::string(100, 'b') + std::string(50, 'a'));
    EXPECT_EQ(slurp(root + "/S/G"), "xy" + std::string(198, 'g'));
    EXPECT_EQ(slurp(root + "/S/H"), std::string(4, '\0') + "new");  // made, as it was missing
    // Without an explicit operation write_op truncates: of the 200 bytes only "short" remains.
    // file_calls goes back to 0 so that the Game plays its new operations from the first.
    game.ops = {write_op("F", "short")};
    game.file_calls = 0;
    EXPECT_EQ(auto_save(game, "S"), 0u);
    EXPECT_EQ(slurp(root + "/S/F"), "short");
}

// Two writes in one save and a third in the next must still give a single KEY line. The delete
// removes the file but not its line in PARAM.PFD.
TEST_F(SaveDataTest, ASecureFileIsListedOnceAndItsDeleteKeepsTheLine) {
    game.ops = {write_op("KEY", "1", TYPE_SECURE), write_op("KEY", "2", TYPE_SECURE)};
    EXPECT_EQ(auto_save(game, "S"), 0u);
    game.file_calls = 0;
    game.ops = {write_op("KEY", "3", TYPE_SECURE), delete_op("KEY", TYPE_SECURE), delete_op("NOT-THERE")};
    EXPECT_EQ(auto_save(game, "S"), 0u);
    EXPECT_EQ(slurp(root + "/S/PARAM.PFD"), "KEY\n");
    EXPECT_FALSE(fs::exists(root + "/S/KEY"));
    // The last result handed to funcFile belongs to the delete of NOT-THERE: deleting a missing
    // file counts as success.
    EXPECT_EQ(game.exc.back(), 0);
}

TEST_F(SaveDataTest, UnusableFileNamesAndBuffersAreRefused) {
    struct Case {
        const char *what;
        FileOp op;
    };
    // These operations start out valid and have one field spoiled each, so a refusal can only come
    // from that field.
    FileOp no_name = write_op("x", "d");
    no_name.name_addr_override = 0;
    FileOp no_buf = write_op("OK", "d");
    no_buf.buf = 0;
    FileOp outside = write_op("OK", "dd");
    outside.buf = 0xFFFFFFFFu;  // two bytes from the last byte of guest memory
    FileOp type6 = write_op("OK", "d", 6);
    // An empty name is refused here, though an icon may have one, as its type names the file. A
    // line feed matters most for a secure file: PARAM.PFD keeps one name per line, so it would
    // read as two entries.
    const Case cases[] = {{"13 characters", write_op("ABCDEFGHIJKLM", "d")},
                          {"a slash", write_op("a/b", "d")},
                          {"a backslash", write_op("a\\b", "d")},
                          {"a dot", write_op(".", "d")},
                          {"two dots", write_op("..", "d")},
                          {"empty", write_op("", "d")},
                          {"a line feed", write_op("A\nB", "d", TYPE_SECURE)},
                          {"no name", no_name},
                          {"no buffer", no_buf},
                          {"a buffer past the window", outside},
                          {"type 6", type6}};
    make_save(root, "S", "kept", {{"OK", "old"}});
    for (const Case &c : cases) {
        game.file_calls = 0;
        // A valid write comes first, so each case also shows that a refused operation undoes what
        // the same flow had already changed.
        game.ops = {write_op("OK", "changed"), c.op};
        EXPECT_EQ(auto_save(game, "S"), CELL_SAVEDATA_ERROR_PARAM) << c.what;
        EXPECT_EQ(slurp(root + "/S/OK"), "old") << c.what;
    }
    EXPECT_TRUE(hidden_entries(root).empty());
}

// The answer is kept in r and checked only after the capture ends; a failure message printed
// earlier would be swallowed with the library's output.
TEST_F(SaveDataTest, AMissingFileReadPrintsAndEndsWithAnAccessError) {
    make_save(root, "S", "t");
    game.store_params = false;
    game.ops = {read_op("NOPE", 10)};
    testing::internal::CaptureStdout();
    uint32_t r = auto_load(game, "S");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, CELL_SAVEDATA_ERROR_ACCESS_ERROR);
    EXPECT_NE(out.find("[cellSaveData] file read: cannot open '" + root + "/S/NOPE'\n"), std::string::npos);
}

// With file_end 0 funcFile keeps asking for another pass. The engine stops after 1024 calls and
// still answers success.
TEST_F(SaveDataTest, AFuncFileThatNeverFinishesIsCalled1024Times) {
    game.file_end = 0;
    FileOp nothing;
    nothing.op = 4;
    nothing.type = TYPE_ICON0;
    // 2000 operations are more than the limit, so the count of 1024 cannot come from the list
    // running out.
    game.ops.assign(2000, nothing);
    EXPECT_EQ(auto_save(game, "S"), 0u);
    EXPECT_EQ(game.file_calls, 1024u);
}

// Each funcStat and funcFile result, for saves and loads: what the call answers and whether the
// save's new contents were committed.
TEST_F(SaveDataTest, CallbackResultsDecideTheAnswerAndWhetherAnythingIsKept) {
    // stat is funcStat's answer. committed speaks of DATA alone; whether the title was stored is
    // worked out separately in the loop.
    struct Case {
        bool save;
        int32_t stat, file;  // file: what funcFile answers after its one write
        uint32_t rc;
        bool committed;
    } cases[] = {
        {true, 0, 1, 0, true},
        {true, 1, 1, 0, true},   // a save goes on to the file passes after 1
        {true, 2, 1, 0, false},  // the parameters are stored, no file pass runs: DATA stays
        {true, 0, 2, 0, true},
        {true, -1, 1, CELL_SAVEDATA_ERROR_CBRESULT, false},
        {true, -2, 1, CELL_SAVEDATA_ERROR_CBRESULT, false},
        {true, -3, 1, CELL_SAVEDATA_ERROR_CBRESULT, false},
        {true, -4, 1, CELL_SAVEDATA_ERROR_NODATA, false},
        {true, -5, 1, CELL_SAVEDATA_ERROR_CBRESULT, false},
        {true, 0, -1, CELL_SAVEDATA_ERROR_CBRESULT, false},
        {true, 0, -2, CELL_SAVEDATA_ERROR_CBRESULT, false},
        {true, 0, -3, CELL_SAVEDATA_ERROR_CBRESULT, false},
        {true, 0, -4, CELL_SAVEDATA_ERROR_NODATA, false},
        {true, 0, -5, CELL_SAVEDATA_ERROR_CBRESULT, false},
        {false, 0, 1, 0, true},
        {false, 1, 1, 0, false},  // a load ends its work at 1
        {false, -4, 1, 0, false},  // AutoLoad answers NODATA as 0
        {false, -2, 1, CELL_SAVEDATA_ERROR_CBRESULT, false},
        {false, 0, -4, 0, false},
        {false, 0, -1, CELL_SAVEDATA_ERROR_CBRESULT, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Each case gets its own slot, C-0, C-1 and so on, so nothing left by one case can decide
        // the next.
        std::string name = "C-" + std::to_string(n++);
        make_save(root, name, "old title", {{"DATA", "old"}});
        Game g;
        g.install();
        g.stat_result = c.stat;
        g.title = "new title";
        // Loads get the same write: a load whose callbacks succeed commits file changes too.
        g.ops = {write_op("DATA", "new")};
        g.file_end = c.file;
        uint32_t r = c.save ? auto_save(g, name) : auto_load(g, name);
        EXPECT_EQ(r, c.rc) << name;
        EXPECT_EQ(slurp(root + "/" + name + "/DATA"), c.committed ? "new" : "old") << name;
        SaveParamInfo info;
        paramsfo_read_save_params(root + "/" + name, &info);
        // Differs from committed in two ways. A save with funcStat 2 stores the new title but
        // leaves DATA old, and a load that commits DATA leaves the title old.
        bool params_stored = c.save && c.rc == 0;
        EXPECT_STREQ(info.title, params_stored ? "new title" : "old title") << name;
        EXPECT_TRUE(hidden_entries(root).empty()) << name;
    }
}

TEST_F(SaveDataTest, AFailedWriteAnswersAnAccessErrorAndKeepsTheOldSave) {
    make_save(root, "S", "old", {{"A", "alpha"}});
    fs::create_directories(root + "/S/DIR/inner");  // a file name that is a folder cannot be written
    // The write to A succeeds before the one to DIR fails, so finding "alpha" afterwards proves
    // that the whole flow was dropped, not just the failing file.
    game.ops = {write_op("A", "changed"), write_op("DIR", "x")};
    EXPECT_EQ(auto_save(game, "S"), CELL_SAVEDATA_ERROR_ACCESS_ERROR);
    EXPECT_EQ(slurp(root + "/S/A"), "alpha");
    EXPECT_TRUE(hidden_entries(root).empty());
}

TEST_F(SaveDataTest, AFailedParamSfoStoreAnswersAnAccessErrorAndKeepsTheOldSave) {
    make_save(root, "S", "old", {{"A", "alpha"}});
    // make_save left a regular PARAM.SFO. A folder with something in it takes its place, so a file
    // can neither be written there nor renamed over it.
    fs::remove(root + "/S/PARAM.SFO");
    fs::create_directories(root + "/S/PARAM.SFO/blocked");
    game.ops = {write_op("A", "changed")};
    EXPECT_EQ(auto_save(game, "S"), CELL_SAVEDATA_ERROR_ACCESS_ERROR);
    EXPECT_EQ(slurp(root + "/S/A"), "alpha");
    EXPECT_TRUE(hidden_entries(root).empty());
}

// The copy links to the old save's files: an in-place write, a secure-file record and a failed
// flow must never reach the old bytes through a shared name.
TEST_F(SaveDataTest, InPlaceChangesOfAFailedSaveNeverReachTheCommittedFiles) {
    make_save(root, "S", "old", {{"A", "aaaa"}, {"B", "bbbb"}});
    spit(root + "/S/PARAM.PFD", "OTHER\n");
    // In the working copy A becomes "aXXa" and is then deleted, while B becomes "bbYY" and gains a
    // PARAM.PFD line. None of this may show while the flow fails.
    game.ops = {write_op("A", "XX", TYPE_NORMAL, 1, OP_WRITE_NOTRUNC), write_op("B", "YY", TYPE_SECURE, 2, OP_WRITE),
                delete_op("A")};
    // funcFile gives this answer only after its operations, so all three have run when the flow is
    // abandoned.
    game.file_end = -2;
    EXPECT_EQ(auto_save(game, "S"), CELL_SAVEDATA_ERROR_CBRESULT);
    EXPECT_EQ(slurp(root + "/S/A"), "aaaa");
    EXPECT_EQ(slurp(root + "/S/B"), "bbbb");
    EXPECT_EQ(slurp(root + "/S/PARAM.PFD"), "OTHER\n");
    SaveParamInfo info;
    paramsfo_read_save_params(root + "/S", &info);
    EXPECT_STREQ(info.title, "old");
    // The same operations run again with a good ending. Their effects now appear, which shows that
    // the checks above were not passing merely because nothing had been done.
    game.file_calls = 0;
    game.file_end = 1;
    EXPECT_EQ(auto_save(game, "S"), 0u);
    EXPECT_FALSE(fs::exists(root + "/S/A"));
    EXPECT_EQ(slurp(root + "/S/B"), "bbYY");
    EXPECT_EQ(slurp(root + "/S/PARAM.PFD"), "OTHER\nB\n");
}

// The link is replaced by a regular file with the target's content, and the write lands there:
// "IN" over the start of "outside" gives "INtside", while the target keeps its bytes.
TEST_F(SaveDataTest, ASymbolicLinkInASaveIsNeverWrittenThrough) {
    make_save(root, "S", "old");
    spit(t.at("outside.txt"), "outside");
    fs::create_symlink(t.at("outside.txt"), root + "/S/LINK");
    game.ops = {write_op("LINK", "IN", TYPE_NORMAL, 0, OP_WRITE_NOTRUNC)};
    EXPECT_EQ(auto_save(game, "S"), 0u);
    EXPECT_EQ(slurp(t.at("outside.txt")), "outside");
    EXPECT_EQ(slurp(root + "/S/LINK"), "INtside");
    EXPECT_FALSE(fs::is_symlink(root + "/S/LINK"));
}

// DATA-02 and DATA-03 have parameters but no files, so both are stubs; DATA-04 has a file and is
// passed over. The save for DATA-05 goes to DATA-03, the nearer stub, and the game is told that
// the slot is new.
TEST_F(SaveDataTest, ASaveFillsAnEarlierStubOfItsSlotSeriesFirst) {
    make_save(root, "DATA-02", "stub");
    make_save(root, "DATA-03", "stub");
    make_save(root, "DATA-04", "full", {{"X", "x"}});
    testing::internal::CaptureStdout();
    game.ops = {write_op("F", "f")};
    uint32_t r = auto_save(game, "DATA-05");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(game.is_new, 1u);
    EXPECT_TRUE(fs::exists(root + "/DATA-03/F"));
    EXPECT_FALSE(fs::exists(root + "/DATA-05"));
    EXPECT_NE(out.find("[cellSaveData] SAVE: incomplete slot 'DATA-03', using it instead of 'DATA-05'\n"),
              std::string::npos);
}

// With no parameters and no operations there is nothing to keep: the call succeeds, but neither
// the slot nor a working folder remains.
TEST_F(SaveDataTest, ASaveThatWritesNothingLeavesNoFolder) {
    game.store_params = false;
    EXPECT_EQ(auto_save(game, "EMPTY"), 0u);
    EXPECT_FALSE(fs::exists(root + "/EMPTY"));
    EXPECT_TRUE(hidden_entries(root).empty());
}

TEST_F(SaveDataTest, AGuardPageUnderTheBufferIsAnAccessErrorNotACrash) {
    make_save(root, "S", "t", {{"F", std::string(8192, 'f')}});
    // A guest page the host may not write, as a guest stack's guard page is.
    uint32_t guard = 0x10300000u;
    ASSERT_EQ(mprotect(vm_base + guard, 4096, PROT_NONE), 0);
    game.store_params = false;
    FileOp op = read_op("F", 8192);
    // The 8192-byte read starts one page below the guard: its first 4096 bytes fit and the rest
    // falls on the protected page, so the failure comes partway through the buffer.
    op.buf = guard - 4096;
    game.ops = {op};
    uint32_t r = auto_load(game, "S");
    // Access is restored before the answer is checked, so the page is usable again whatever the
    // load returned.
    mprotect(vm_base + guard, 4096, PROT_READ | PROT_WRITE);
    EXPECT_EQ(r, CELL_SAVEDATA_ERROR_ACCESS_ERROR);
}

}  // namespace
