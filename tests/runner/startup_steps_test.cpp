// Start-up's building blocks in process: the command line, the title-id scan, the guest path root,
// the save-data root and its one-time migration, PARAM.SFO, the processor check's texts and the
// effective settings. Each TEST runs in its own process, so environment changes stay local.
#include "host/input/input.h"
#include "libs/cellGame/cell_game.h"
#include "libs/cellOskDialog/cell_osk_dialog.h"
#include "runner/cpu_check.h"
#include "runner/startup/startup.h"
#include "tests/runner/runner_test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---- The command line ----------------------------------------------------------------------------

TEST(StartupArgs, ScansOptionsAndThePlainArgument) {
    // The result is true exactly when a game path was found. The other fields are filled in either
    // way: "--data d" alone returns false and still leaves data as "d". An empty "--game=" erases
    // the path given before it, so that row fails too.
    const struct {
        std::vector<const char *> argv;
        bool ok;
        const char *game;
        const char *data;
    } cases[] = {
        {{"r", "eboot.elf"}, true, "eboot.elf", ""},
        {{"r", "--game", "g", "--data", "d"}, true, "g", "d"},
        {{"r", "--game=g", "--data=d"}, true, "g", "d"},
        {{"r", "first", "second"}, true, "first", ""},      // later plain arguments are ignored
        {{"r", "first", "--game", "g"}, true, "g", ""},     // options overwrite
        {{"r", "--data", "d"}, false, "", "d"},
        {{"r", "--game"}, false, "", ""},                    // no value: an ordinary '-' argument
        {{"r", "-v", "x"}, true, "x", ""},
        {{"r", "--game", "g", "--game="}, false, "", ""},
        {{"r", "--data"}, false, "", ""},
        {{"r", "--game", "--data"}, true, "--data", ""},     // the next argument is the value
    };
    for (const auto &c : cases) {
        // A new object for each row, so nothing found in one command line carries over to the
        // next.
        StartupArgs args;
        std::vector<char *> argv;
        // The parser takes char ** as main does, but these are string literals, so it must not
        // write into the arguments.
        for (const char *a : c.argv) argv.push_back(const_cast<char *>(a));
        EXPECT_EQ(startup_parse_args(static_cast<int>(argv.size()), argv.data(), &args), c.ok) << c.argv[1];
        EXPECT_EQ(args.game, c.game);
        EXPECT_EQ(args.data, c.data);
    }
}

// If the value after --username were not consumed, it would be taken for the plain argument:
// "--username g" would then start a game called "g".
TEST(StartupArgs, UsernameIsConsumedLikeDataAndTheLastOneWins) {
    const struct {
        std::vector<const char *> argv;
        const char *game;
        const char *username;
    } cases[] = {
        {{"r", "--username", "Quorlin_1", "eboot.elf"}, "eboot.elf", "Quorlin_1"},
        {{"r", "eboot.elf", "--username=Quorlin_1"}, "eboot.elf", "Quorlin_1"},
        {{"r", "--username", "first", "--username=second", "g"}, "g", "second"},
        {{"r", "--username", "g"}, "", "g"},  // the value is never the game path
        {{"r", "g", "--username"}, "g", ""},   // no value: nothing to take
        {{"r", "--username=", "g"}, "g", ""},
    };
    for (const auto &c : cases) {
        StartupArgs args;
        std::vector<char *> argv;
        for (const char *a : c.argv) argv.push_back(const_cast<char *>(a));
        // The result is not checked, because one row names no game; only the two fields matter
        // here.
        startup_parse_args(static_cast<int>(argv.size()), argv.data(), &args);
        EXPECT_EQ(args.game, c.game) << c.argv[1];
        EXPECT_EQ(args.username, c.username) << c.argv[1];
    }
}

// ---- Title ids ---------------------------------------------------------------------------------

TEST(TitleIdInFile, FindsTheIdAnywhereAndRefusesWhatCannotHoldIt) {
    TempFolder t;
    write_bytes(t.at("start"), std::string("BLES09143") + std::string(100, 'x'));
    write_bytes(t.at("end"), std::string(100, '\0') + "BLES09143");
    // The file ends one character before the id would be complete, so a search that looked beyond
    // the bytes it had read could go wrong here.
    write_bytes(t.at("cut"), std::string(100, '\0') + "BLES0914");
    write_bytes(t.at("exact"), "BLES09143");
    write_bytes(t.at("short"), "BLES");
    write_bytes(t.at("empty"), "");
    // After "BL" the next character is B where E is expected, and the real id starts at that very
    // B. A search that skipped past the characters it had compared would miss it.
    write_bytes(t.at("overlap"), "BLBLES09143");
    EXPECT_TRUE(title_id_in_file(t.at("start").c_str(), "BLES09143"));
    EXPECT_TRUE(title_id_in_file(t.at("end").c_str(), "BLES09143"));
    EXPECT_FALSE(title_id_in_file(t.at("cut").c_str(), "BLES09143"));
    EXPECT_TRUE(title_id_in_file(t.at("exact").c_str(), "BLES09143"));
    EXPECT_FALSE(title_id_in_file(t.at("short").c_str(), "BLES09143"));
    EXPECT_FALSE(title_id_in_file(t.at("empty").c_str(), "BLES09143"));
    EXPECT_TRUE(title_id_in_file(t.at("overlap").c_str(), "BLES09143"));
    EXPECT_FALSE(title_id_in_file(t.at("missing").c_str(), "BLES09143"));
    EXPECT_FALSE(title_id_in_file(t.path.c_str(), "BLES09143"));  // a folder
    // The region's name comes from the id found inside the file, not from the file's name. With
    // the id cut short, the answer is the text for an unknown title.
    EXPECT_STREQ(startup_region_name(t.at("end").c_str()), "BLES09143 (PAL)");
    EXPECT_STREQ(startup_region_name(t.at("cut").c_str()), "an unknown title");
}

// ---- Guest path root -----------------------------------------------------------------------------

TEST(VfsRoot, CutsThreeComponentsOffTheExecutable) {
    // Three cuts take off the file name, USRDIR and PS3_GAME. "USRDIR/EBOOT.elf" has one separator
    // and so allows one cut, which leaves "USRDIR". Backslashes count as separators and come out
    // as slashes. Where the cuts leave nothing, as with "/EBOOT.elf", the root becomes ".".
    const struct {
        const char *elf;
        const char *root;
    } cases[] = {
        {"/g/PS3_GAME/USRDIR/EBOOT.elf", "/g"},
        {"C:\\Games\\Q\\PS3_GAME\\USRDIR\\EBOOT.elf", "C:/Games/Q"},
        {"USRDIR/EBOOT.elf", "USRDIR"},  // each cut needs a separator
        {"a/b/c/d", "a"},
        {"EBOOT.elf", "EBOOT.elf"},  // no separator: nothing to cut
        {"/EBOOT.elf", "."},
        {"/PS3_GAME/USRDIR/EBOOT.elf", "."},
    };
    // The value before any call, so code that runs earlier sees the current folder.
    EXPECT_STREQ(vfs_root, ".");
    for (const auto &c : cases) {
        // Each call replaces the root of the one before, so the rows do not depend on their order.
        vfs_root_init(c.elf);
        EXPECT_STREQ(vfs_root, c.root) << c.elf;
    }
    // The variable wins over the path of the executable and is taken as it stands, with nothing
    // cut off.
    setenv("PS3_VFS_ROOT", "/over/ride", 1);
    vfs_root_init("/g/PS3_GAME/USRDIR/EBOOT.elf");
    EXPECT_STREQ(vfs_root, "/over/ride");
}

TEST(VfsRoot, KeepsNonAsciiPathsIntact) {
    // The bytes C3 A9 are "é" in UTF-8. They have to come through unchanged, although the path is
    // cut and searched for separators.
    vfs_root_init("/jeux/\xC3\xA9t\xC3\xA9/PS3_GAME/USRDIR/EBOOT.elf");
    EXPECT_STREQ(vfs_root, "/jeux/\xC3\xA9t\xC3\xA9");
}

// ---- Save-data root ------------------------------------------------------------------------------

TEST(GamedataRoot, LauncherFolderWinsWithoutMigration) {
    TempFolder t;
    // The two slashes at the end are removed before the path is exported, as the comparison below
    // shows. The folder does not exist yet and has to be created.
    setenv("DIZOZEVIRIVUVI_VORO", (t.at("launcher") + "//").c_str(), 1);
    setenv("XDG_DATA_HOME", t.at("xdg").c_str(), 1);
    gamedata_root_init();
    EXPECT_STREQ(std::getenv("PS3_GAMEDATA_ROOT"), t.at("launcher").c_str());
    EXPECT_TRUE(fs::is_directory(t.at("launcher")));
    // The XDG folder would be the next choice. It must not be created when the launcher's folder
    // is used.
    EXPECT_FALSE(fs::exists(t.at("xdg")));
}

TEST(GamedataRoot, SeparatorsOnlyCountAsUnset) {
    TempFolder t;
    // Once the trailing separators are removed nothing is left, so the variable counts as unset
    // and the root falls to the QuorlinVextor folder below XDG_DATA_HOME.
    setenv("DIZOZEVIRIVUVI_VORO", "//", 1);
    setenv("XDG_DATA_HOME", t.at("xdg").c_str(), 1);
    // The search for older saves starts from the guest root, so the root is pointed into the
    // temporary folder, where there are none beside the game.
    vfs_root_init((t.at("game") + "/PS3_GAME/USRDIR/EBOOT.elf").c_str());
    gamedata_root_init();
    EXPECT_STREQ(std::getenv("PS3_GAMEDATA_ROOT"), t.at("xdg/QuorlinVextor").c_str());
}

TEST(GamedataRoot, ExistingRootIsKept) {
    setenv("PS3_GAMEDATA_ROOT", "/kept", 1);
    // Set as well, to show the order: a root that is already in the environment comes before the
    // launcher's folder.
    setenv("DIZOZEVIRIVUVI_VORO", "/elsewhere", 1);
    gamedata_root_init();
    EXPECT_STREQ(std::getenv("PS3_GAMEDATA_ROOT"), "/kept");
}

TEST(GamedataRoot, MigratesOlderSavesOnceWithoutOverwriting) {
    TempFolder t;
    unsetenv("DIZOZEVIRIVUVI_VORO");
    unsetenv("PS3_GAMEDATA_ROOT");
    setenv("XDG_DATA_HOME", t.at("xdg").c_str(), 1);
    // The game lies one level down so that the candidate "<root>/../gamedata", here
    // games/gamedata, stays inside the temporary folder.
    std::string game = t.at("games/q");
    vfs_root_init((game + "/PS3_GAME/USRDIR/EBOOT.elf").c_str());
    // "<root>/../gamedata" comes before "<root>/gamedata".
    std::string old_saves = t.at("games/gamedata/dev_hdd0/home/00000001/savedata");
    write_bytes(old_saves + "/SLOT0/DATA.BIN", "old slot 0");
    write_bytes(old_saves + "/SLOT1/DATA.BIN", "old slot 1");
    // A slot that exists only in the second candidate. If it turned up in the new root, the search
    // would have gone on after its first find.
    write_bytes(game + "/gamedata/dev_hdd0/home/00000001/savedata/SLOT2/DATA.BIN", "second candidate");
    std::string root = t.at("xdg/QuorlinVextor");
    std::string saves = root + "/dev_hdd0/home/00000001/savedata";
    // SLOT1 is present on both sides before the migration, and the copy in the new root has to
    // survive.
    write_bytes(saves + "/SLOT1/DATA.BIN", "newer slot 1");

    testing::internal::CaptureStdout();
    gamedata_root_init();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[boot] save data root: " + root + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[boot] migrating save data from " + game + "/../gamedata\n"), std::string::npos) << out;
    EXPECT_EQ(read_text(saves + "/SLOT0/DATA.BIN"), "old slot 0");
    EXPECT_EQ(read_text(saves + "/SLOT1/DATA.BIN"), "newer slot 1");
    EXPECT_FALSE(fs::exists(saves + "/SLOT2"));
    // The marker holds the folder the saves came from, as the path was put together, with the ".."
    // still in it.
    EXPECT_EQ(read_text(root + "/.gamedata-migrated"), game + "/../gamedata\n");

    // The marker: a second start migrates nothing, even what is new in the old folder.
    write_bytes(old_saves + "/SLOT3/DATA.BIN", "later");
    // The first call exported the root, and a root that is already set is kept. Without this line
    // the second call would stop there, and the marker would not be tested at all.
    unsetenv("PS3_GAMEDATA_ROOT");
    testing::internal::CaptureStdout();
    gamedata_root_init();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("migrating"), std::string::npos);
    EXPECT_FALSE(fs::exists(saves + "/SLOT3"));
}

TEST(GamedataRoot, MarkerSaysNoneWhenNothingWasFound) {
    TempFolder t;
    unsetenv("DIZOZEVIRIVUVI_VORO");
    unsetenv("PS3_GAMEDATA_ROOT");
    setenv("XDG_DATA_HOME", t.at("xdg").c_str(), 1);
    vfs_root_init((t.at("g") + "/PS3_GAME/USRDIR/EBOOT.elf").c_str());
    // The temporary folder holds no gamedata, while the folder the tests were started from might.
    fs::current_path(t.path);  // "." is the last candidate
    testing::internal::CaptureStdout();
    gamedata_root_init();
    testing::internal::GetCapturedStdout();
    // The marker is written even when no older saves were found, with "none" in place of a path.
    EXPECT_EQ(read_text(t.at("xdg/QuorlinVextor/.gamedata-migrated")), "none\n");
}

// ---- Game parameters -------------------------------------------------------------------------------

// A PARAM.SFO with text entries (format 0x0204) and one integer.
std::string param_sfo(const std::vector<std::pair<std::string, std::string>> &texts) {
    // Three parts grow side by side: the names, the values and the index that points into both.
    // They are joined behind the header at the end, once their sizes are known.
    std::string keys, data, index;
    // Low byte first, whatever the machine's own order: le32(0x101) gives the bytes 01 01 00 00.
    auto le16 = [](uint32_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; };
    auto le32 = [&](uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
    for (const auto &[key, value] : texts) {
        // The room for a value: its length plus the terminator, rounded up to a multiple of 4.
        // "HG" needs 3 bytes and gets 4; "BLES09143" needs 10 and gets 12.
        uint32_t max = static_cast<uint32_t>((value.size() + 1 + 3) & ~3u);
        // The offsets are the sizes of keys and data at this moment, so the index entry has to be
        // written before the two are extended.
        index += le16(static_cast<uint32_t>(keys.size())) + le16(0x0204) + le32(static_cast<uint32_t>(value.size() + 1)) +
                 le32(max) + le32(static_cast<uint32_t>(data.size()));
        keys += key + '\0';
        // The zeros that fill up the room also end the text: 12 - 9 = 3 of them after "BLES09143".
        data += value + std::string(max - value.size(), '\0');
    }
    // The integer entry, format 0x0404: its length and its room are both 4 bytes, and it has no
    // terminator.
    index += le16(static_cast<uint32_t>(keys.size())) + le16(0x0404) + le32(4) + le32(4) + le32(static_cast<uint32_t>(data.size()));
    keys += std::string("PARENTAL_LEVEL") + '\0';
    data += le32(5);
    uint32_t count = static_cast<uint32_t>(texts.size() + 1);
    // The header is 20 bytes and each index entry 16. With two texts and the integer, count is 3
    // and the names start at 20 + 48 = 68. The names take 9 + 9 + 15 = 33 bytes, so the values
    // start at 101.
    uint32_t key_table = 20 + 16 * count;
    uint32_t data_table = key_table + static_cast<uint32_t>(keys.size());
    // The length 4 is needed because the first byte is a null, which would otherwise end the
    // string at once.
    return std::string("\0PSF", 4) + le32(0x101) + le32(key_table) + le32(data_table) + le32(count) + index + keys + data;
}

TEST(GameParameters, ReadsTheGamesParamSfoAndSetsTheDefaults) {
    TempFolder t;
    write_bytes(t.at("g/PS3_GAME/PARAM.SFO"), param_sfo({{"TITLE_ID", "BLES09143"}, {"CATEGORY", "HG"}}));
    vfs_root_init((t.at("g") + "/PS3_GAME/USRDIR/EBOOT.elf").c_str());
    // Both variables have to be absent, because the defaults checked below are only used where the
    // player has set nothing.
    unsetenv("PS3_SAVEDATA_HIDE_LOAD");
    unsetenv("PS3_PLAYER_NAME");
    startup_game_parameters();
    EXPECT_STREQ(cellGame_get_title_id(), "BLES09143");
    // With category HG the hard-disk title id is the title id itself. With DG, or with no
    // PARAM.SFO at all, it is null, as the next two tests show.
    EXPECT_STREQ(cellGame_get_hdd_title_id(), "BLES09143");
    EXPECT_STREQ(std::getenv("PS3_SAVEDATA_HIDE_LOAD"), "BLES09143-PLAYER-DATA-00");
    EXPECT_STREQ(cellOskDialog_default_response(), "PLAYER");
}

TEST(GameParameters, MissingParamSfoKeepsTheDefaultTitle) {
    TempFolder t;
    vfs_root_init((t.at("g") + "/PS3_GAME/USRDIR/EBOOT.elf").c_str());
    // A value that is already set must stay as it is; it is compared again at the end.
    setenv("PS3_SAVEDATA_HIDE_LOAD", "mine", 1);
    // Longer than the dialog's answer can be: 600 characters go in and the last check expects the
    // first 512.
    setenv("PS3_PLAYER_NAME", std::string(600, 'n').c_str(), 1);
    testing::internal::CaptureStderr();
    startup_game_parameters();
    std::string err = testing::internal::GetCapturedStderr();
    std::string expected = "[cellGame] PARAM.SFO not read ('" + t.at("g") + "/PS3_GAME/PARAM.SFO'); keeping title id 'BLES00000'\n";
    EXPECT_EQ(err, expected);
    EXPECT_STREQ(cellGame_get_title_id(), "BLES00000");
    EXPECT_EQ(cellGame_get_hdd_title_id(), nullptr);
    EXPECT_STREQ(std::getenv("PS3_SAVEDATA_HIDE_LOAD"), "mine");
    EXPECT_EQ(std::string(cellOskDialog_default_response()), std::string(512, 'n'));
}

TEST(GameParameters, FallsBackToTheParentFolderLayout) {
    TempFolder t;
    // PARAM.SFO lies beside the root folder "g" and not in g/PS3_GAME, so it is found only when
    // the first place has failed.
    write_bytes(t.at("PARAM.SFO"), param_sfo({{"TITLE_ID", "BLUS39127"}, {"CATEGORY", "DG"}}));
    // The root itself must exist: on POSIX systems a path that goes through "g/.." cannot be
    // resolved without "g".
    fs::create_directories(t.at("g"));
    vfs_root_init((t.at("g") + "/PS3_GAME/USRDIR/EBOOT.elf").c_str());
    startup_game_parameters();
    EXPECT_STREQ(cellGame_get_title_id(), "BLUS39127");
    EXPECT_EQ(cellGame_get_hdd_title_id(), nullptr);  // a disc game
}

// ---- Helpers -----------------------------------------------------------------------------------

TEST(ExportEnv, SetsOnlyAbsentVariablesAndKeepsUtf8) {
    unsetenv("QV_TEST_A");
    // The value goes in as UTF-16 and comes out as UTF-8: U+00E9 becomes C3 A9, U+65E5 becomes E6
    // 97 A5 and U+672C becomes E6 9C AC.
    export_env_if_unset("QV_TEST_A", std::u16string(u"caf\u00E9 \u65E5\u672C"));
    EXPECT_STREQ(std::getenv("QV_TEST_A"), "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC");
    export_env_if_unset("QV_TEST_A", std::u16string(u"other"));
    EXPECT_STREQ(std::getenv("QV_TEST_A"), "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC");
    setenv("QV_TEST_B", "", 1);  // present, though empty
    export_env_if_unset("QV_TEST_B", std::u16string(u"x"));
    EXPECT_STREQ(std::getenv("QV_TEST_B"), "");
    unsetenv("QV_TEST_C");
    // An empty value sets nothing. The variable stays absent, which differs from QV_TEST_B, where
    // it is present and empty.
    export_env_if_unset("QV_TEST_C", std::u16string());
    EXPECT_EQ(std::getenv("QV_TEST_C"), nullptr);
}

TEST(CopyTree, CopiesRecursivelyAndNeverOverwrites) {
    TempFolder t;
    write_bytes(t.at("src/a.txt"), "a");
    write_bytes(t.at("src/sub/deeper/b.txt"), "b");
    // This file has to survive, in contrast to copy_tree of the scene checkpoints, which replaces
    // what it finds.
    write_bytes(t.at("dst/a.txt"), "mine");
    copy_tree_no_overwrite(t.at("src").c_str(), t.at("dst").c_str());
    EXPECT_EQ(read_text(t.at("dst/a.txt")), "mine");
    EXPECT_EQ(read_text(t.at("dst/sub/deeper/b.txt")), "b");
    // With no source there is nothing to copy, yet the target folder is created along with its
    // missing parent.
    copy_tree_no_overwrite(t.at("nothing").c_str(), t.at("dst2/x").c_str());
    EXPECT_TRUE(fs::is_directory(t.at("dst2/x")));
}

// ---- The processor check ---------------------------------------------------------------------------

TEST(CpuCheck, NamesWhatIsMissing) {
    // The bits as CPUID reports them: the first argument is ECX of leaf 1, with SSE4.1, OSXSAVE,
    // AVX and FMA, and the second is EBX of leaf 7, with AVX2.
    const unsigned SSE41 = 1u << 19, OSXSAVE = 1u << 27, AVX = 1u << 28, FMA = 1u << 12, AVX2 = 1u << 5;
    EXPECT_EQ(cpu_check_features(SSE41 | OSXSAVE | AVX | FMA, AVX2), CPU_MISSING_NONE);
    EXPECT_EQ(cpu_check_features(OSXSAVE | AVX | FMA, AVX2), CPU_MISSING_SSE41);
    // When everything is missing, SSE4.1 is the one named, so it is checked before AVX2.
    EXPECT_EQ(cpu_check_features(0, 0), CPU_MISSING_SSE41);
    EXPECT_EQ(cpu_check_features(SSE41 | AVX | FMA, AVX2), CPU_MISSING_AVX2);  // the OS does not save AVX state
    EXPECT_EQ(cpu_check_features(SSE41 | OSXSAVE | FMA, AVX2), CPU_MISSING_AVX2);
    EXPECT_EQ(cpu_check_features(SSE41 | OSXSAVE | AVX | FMA, 0), CPU_MISSING_AVX2);
    // Lifted code uses FMA: without it the AVX2 test fails, with the AVX2 messages.
    EXPECT_EQ(cpu_check_features(SSE41 | OSXSAVE | AVX, AVX2), CPU_MISSING_AVX2);
}

TEST(CpuCheck, TextsFollowTheLocale) {
    // The first of LC_ALL, LC_MESSAGES and LANG that is not empty decides, and its language has to
    // be "es". An English LC_ALL therefore beats a Spanish LANG, while an empty one is passed
    // over. The "e" row is too short to hold a language code and must count as not Spanish.
    const struct {
        const char *lc_all, *lc_messages, *lang;
        bool spanish;
    } cases[] = {
        {nullptr, nullptr, "es_ES.UTF-8", true}, {"", "", "es", true},
        {"en_US.UTF-8", nullptr, "es_ES.UTF-8", false}, {nullptr, "es_MX", "en_GB", true},
        {nullptr, nullptr, nullptr, false}, {nullptr, nullptr, "e", false},
    };
    for (const auto &c : cases) {
        // The first pair spells out the type, which the two braced ones after it take on. A null
        // value unsets the variable, so that absent and empty are tested as different states.
        for (auto [name, value] : {std::pair{"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}}) {
            if (value != nullptr) setenv(name, value, 1);
            else unsetenv(name);
        }
        EXPECT_EQ(cpu_check_locale_is_spanish(), c.spanish) << (c.lang ? c.lang : "-");
    }
    CpuCheckTexts sse = cpu_check_texts(CPU_MISSING_SSE41, false);
    EXPECT_STREQ(sse.console, "This build requires SSE4.1. Rebuild with -DPORT_SPU_SSE41=OFF for this CPU.\n");
    EXPECT_STREQ(sse.caption, "Quorlin: Videzo Vandrels");
    // The second argument asks for Spanish. The caption is checked in the English case and the
    // dialog text in the Spanish one.
    EXPECT_STREQ(cpu_check_texts(CPU_MISSING_AVX2, true).text,
                 "Este procesador (o el sistema operativo) no soporta AVX2, necesario para ejecutar Quorlin: Videzo "
                 "Vandrels.");
    EXPECT_STREQ(cpu_check_texts(CPU_MISSING_AVX2, false).console,
                 "This build requires AVX2. Rebuild with -DPORT_SPU_AVX2=OFF for this CPU.\n");
}

// ---- Effective settings ------------------------------------------------------------------------------

TEST(EffectiveSettings, FrameGenerationIsNeverFsr3Here) {
    PlayerSettings s;
    player_settings_make_defaults(&s);
    // A valid environment value comes before the record, and fsr3 is asked for by both ways in
    // different rows. Each of them still ends as "off", because frame generation is not available
    // here.
    const struct {
        const char *env;
        const char16_t *record;
        const char16_t *expected;
    } cases[] = {
        {nullptr, u"off", u"off"}, {nullptr, u"fsr3", u"off"}, {"fsr3", u"off", u"off"},
        {"off", u"fsr3", u"off"},  {"FSR3", u"off", u"off"},   {"fsr3x", u"off", u"off"},
    };
    // The capture spans all the rows, so the single line expected below is the total for the whole
    // loop and not for one call.
    testing::internal::CaptureStderr();
    for (const auto &c : cases) {
        if (c.env != nullptr) setenv("PS3_FRAME_GEN", c.env, 1);
        else unsetenv("PS3_FRAME_GEN");
        s.frame_gen = c.record;
        EXPECT_EQ(player_frame_gen_effective(&s), c.expected);
    }
    std::string err = testing::internal::GetCapturedStderr();
    // One line for the whole process, however often it is asked.
    EXPECT_EQ(err, "[fsr3] frame generation is not available on this system; running without it\n");
    // Goes with player_settings_make_defaults above; the settings are used for all the rows and
    // released once.
    player_settings_destroy(&s);
}

TEST(EffectiveSettings, ButtonPromptsPreferAValidEnvironmentValue) {
    PlayerSettings s;
    player_settings_make_defaults(&s);
    // The environment's value is compared without regard to case and returned in its plain
    // spelling: "Nintendo" gives "nintendo". If it is empty, unknown or too long, as the one with
    // 34 characters is, the record's value is used. If the record's value is unknown as well, the
    // result is "auto".
    const struct {
        const char *env;
        const char16_t *record;
        const char16_t *expected;
    } cases[] = {
        {nullptr, u"xbox", u"xbox"},
        {"Nintendo", u"xbox", u"nintendo"},
        {"keyboard_mouse", u"auto", u"keyboard_mouse"},
        {"", u"xbox", u"xbox"},           // empty: the record's value
        {"sega", u"xbox", u"xbox"},       // naming no family: the player's setting stands
        {"0123456789012345678901234567890123", u"playstation", u"playstation"},  // too long
        {nullptr, u"bogus", u"auto"},
    };
    for (const auto &c : cases) {
        if (c.env != nullptr) setenv("PS3_BUTTON_PROMPTS", c.env, 1);
        else unsetenv("PS3_BUTTON_PROMPTS");
        s.button_prompts = c.record;
        EXPECT_EQ(player_button_prompts_effective(&s), c.expected) << (c.env ? c.env : "unset");
    }
    player_settings_destroy(&s);
}

}  // namespace
