// Headless play through a copy of QuorlinLauncher (its folder comes from /proc/self/exe, so the copy
// finds the fake runner beside it), and the Play button in process.
#include "launcher/launcher.h"

#include "platform/platform_process.h"
#include "launcher_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

struct Headless {
    LauncherTestDir dir;
    std::string bin;
    std::string data;
    Headless() : bin(dir.join("bin")), data(dir.join("data")) {
        launcher_test_copy_exe(LAUNCHER_PROGRAM, bin + "/QuorlinLauncher");
    }
    // Runs the launcher with args, a minimal environment (no DISPLAY) plus extra entries.
    int run(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {},
            const std::string &cwd = {}) {
        std::vector<std::string> argv{bin + "/QuorlinLauncher"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + dir.path};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        PlatformSpawnOptions options;
        options.env = &env;
        options.cwd = cwd;
        PlatformProcess proc;
        std::string error;
        EXPECT_TRUE(platform_process_spawn(&proc, argv, options, &error)) << error;
        PlatformExitStatus st;
        EXPECT_EQ(platform_process_wait(&proc, 30000, &st), PLATFORM_WAIT_EXITED);
        platform_process_close(&proc);
        return platform_exit_code8(st);
    }
};

TEST(HeadlessPlay, PassesArgumentsOnAndAddsOnlyWhatIsMissing) {
    Headless h;
    fake_runner_install(h.bin, "exit 7\n");
    int code = h.run({"--play", "--game", "/g", "extra", "a\" --data \"b", "end\\"},
                     {"DIZOZEVIRIVUVI_VORO=" + h.data, "PS3_TICK_HZ=120", "PAD_REPLAY=1"});
    EXPECT_EQ(code, 7);
    FakeRun run = fake_runner_report(h.bin);
    ASSERT_TRUE(run.ran);
    EXPECT_EQ(run.argv, (std::vector<std::string>{h.bin + "/QuorlinVextor", "--game", "/g", "extra",
                                                  "a\" --data \"b", "end\\", "--data", h.data}));
    EXPECT_EQ(run.cwd, h.bin);
    EXPECT_EQ(run.env["PS3_PLAYER_CONFIG"], h.data + "/player.ini");
    EXPECT_EQ(run.env["PS3_TITLE"], "Quorlin: Videzo Vandrels");
    EXPECT_EQ(run.env["DIZOZEVIRIVUVI_VORO"], h.data);
    EXPECT_EQ(run.env.count("PS3_VFS_ROOT"), 0u);
    EXPECT_EQ(run.env.count("PS3_TICK_HZ"), 0u);
    EXPECT_EQ(run.env.count("PAD_REPLAY"), 0u);
    EXPECT_EQ(run.env.count("DISPLAY"), 0u);
    EXPECT_EQ(run.env["PS3_INTERNAL"], "720");
    // Both streams in the log, created anew.
    EXPECT_EQ(launcher_test_read(h.data + "/QuorlinVextor.log"), "fake runner out\nfake runner err\n");
}

TEST(HeadlessPlay, DataAndGameFoldersDefaultsAndRelativeForms) {
    Headless h;
    fake_runner_install(h.bin, "");
    launcher_test_mkdirs(h.dir.join("work/rel"));
    // Relative folders are resolved against the launcher's working folder, for the runner too.
    EXPECT_EQ(h.run({"--play", "--data=rel/d", "--game", "rel/g"}, {}, h.dir.join("work")), 0);
    FakeRun run = fake_runner_report(h.bin);
    EXPECT_EQ(run.argv, (std::vector<std::string>{h.bin + "/QuorlinVextor", "--data=" + h.dir.join("work/rel/d"),
                                                  "--game", h.dir.join("work/rel/g")}));
    EXPECT_EQ(run.env["DIZOZEVIRIVUVI_VORO"], h.dir.join("work/rel/d"));
    EXPECT_TRUE(fs::exists(h.dir.join("work/rel/d/QuorlinVextor.log")));

    // "--data=" with nothing after it is no data folder: the per-user one, and the game folder in it.
    fake_runner_install(h.bin, "");
    EXPECT_EQ(h.run({"--play", "--data="}, {"XDG_DATA_HOME=" + h.dir.join("xdg")}), 0);
    run = fake_runner_report(h.bin);
    std::string settings = h.dir.join("xdg/QuorlinVextor");
    EXPECT_EQ(run.argv, (std::vector<std::string>{h.bin + "/QuorlinVextor", "--data=", "--game", settings + "/game"}));
    EXPECT_EQ(run.env["PS3_PLAYER_CONFIG"], settings + "/player.ini");
    EXPECT_EQ(run.env.count("DIZOZEVIRIVUVI_VORO"), 0u);

    // An inherited relative data folder is made absolute too.
    fake_runner_install(h.bin, "");
    EXPECT_EQ(h.run({"--play"}, {"DIZOZEVIRIVUVI_VORO=rel/e"}, h.dir.join("work")), 0);
    run = fake_runner_report(h.bin);
    EXPECT_EQ(run.env["DIZOZEVIRIVUVI_VORO"], h.dir.join("work/rel/e"));
    EXPECT_EQ(run.argv.back(), h.dir.join("work/rel/e"));
}

TEST(HeadlessPlay, MissingRunnerAndSignals) {
    Headless h;
    // The line is appended to an existing log folder only: the folder is made later, for a start.
    EXPECT_EQ(h.run({"--play", "--data", h.data}), 2);
    EXPECT_FALSE(fs::exists(h.data + "/QuorlinVextor.log"));
    launcher_test_mkdirs(h.data);
    EXPECT_EQ(h.run({"--play", "--data", h.data}), 2);
    EXPECT_EQ(launcher_test_read(h.data + "/QuorlinVextor.log"),
              "The game executable is missing: " + h.bin + "/QuorlinVextor\n");

    fake_runner_install(h.bin, "sigill\n");
    EXPECT_EQ(h.run({"--play", "--data", h.data}), 132);

    // A US game with both builds starts the US one.
    fake_runner_install(h.bin, "exit 3\n", true);
    launcher_test_write(h.dir.join("g/PS3_GAME/PARAM.SFO"), "BLUS39127");
    EXPECT_EQ(h.run({"--play", "--data", h.data, "--game", h.dir.join("g")}), 3);
    EXPECT_EQ(fake_runner_report(h.bin).argv.at(0), h.bin + "/QuorlinVextor-US");
}

// ---- Play ----------------------------------------------------------------------------------------------

struct PlayFixture : ::testing::Test {
    LauncherTestDir dir;
    std::string bin, data, game;
    static std::vector<std::string> boxes;
    static int closes;
    static int picks;
    static std::string pick_answer;

    void SetUp() override {
        bin = dir.join("bin");
        data = dir.join("data");
        game = dir.join("bin/game");
        launcher_dir = bin;
        settings_ini_path = data + "/player.ini";
        player_settings_make_defaults(&launcher_settings);
        launcher_env_reset(&launcher_env, {"PATH=/usr/bin:/bin", "PS3_TICK_HZ=60"});
        ui_english = true;
        status_label.clear();
        boxes.clear();
        closes = 0;
        picks = 0;
        pick_answer.clear();
        launcher_ui_ops = LauncherUiOps{};
        launcher_ui_ops.message_box = [](const std::string &text) { boxes.push_back(text); };
        launcher_ui_ops.close_window = [] { ++closes; };
        launcher_ui_ops.pick_executable = [](std::string *path) {
            ++picks;
            if (pick_answer.empty()) {
                return 0;
            }
            *path = pick_answer;
            return 1;
        };
    }
    void TearDown() override { launcher_ui_ops = LauncherUiOps{}; }
};
std::vector<std::string> PlayFixture::boxes;
int PlayFixture::closes;
int PlayFixture::picks;
std::string PlayFixture::pick_answer;

TEST_F(PlayFixture, JudgesTheRunnersFirstMoments) {
    launcher_test_write(game + "/PS3_GAME/USRDIR/EBOOT.elf", "elf");
    const struct {
        std::string config;
        bool english;
        std::string text;  // empty: the window closes
    } cases[] = {
        {"exit 0\n", true, ""},
        {"sleep 2500\n", true, ""},
        {"exit 1\n", true, "QuorlinVextor.exe failed to start (code 1). Check QuorlinVextor.log."},
        {"exit 1\n", false, "QuorlinVextor.exe falló al arrancar (código 1). Revisa QuorlinVextor.log."},
        {"exit 2\n", true,
         "QuorlinVextor.exe aborted on startup (code 2). Verify that your CPU supports AVX2/SSE4.1 and check "
         "QuorlinVextor.log."},
        {"sigill\n", true,
         "QuorlinVextor.exe aborted on startup (code 3221225501). Verify that your CPU supports AVX2/SSE4.1 and "
         "check QuorlinVextor.log."},
        {"sigill\n", false,
         "QuorlinVextor.exe se cerró al arrancar (código 3221225501). Verifica que tu CPU soporte AVX2/SSE4.1 y "
         "revisa QuorlinVextor.log."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        fake_runner_install(bin, c.config);
        ui_english = c.english;
        boxes.clear();
        closes = 0;
        game_play();
        if (c.text.empty()) {
            EXPECT_EQ(closes, 1);
            EXPECT_TRUE(boxes.empty());
        } else {
            EXPECT_EQ(closes, 0);
            EXPECT_EQ(status_label, c.text);
            EXPECT_EQ(boxes, std::vector<std::string>{c.text});
        }
        FakeRun run = fake_runner_report(bin);
        EXPECT_EQ(run.argv, (std::vector<std::string>{bin + "/QuorlinVextor", game + "/PS3_GAME/USRDIR/EBOOT.elf"}));
        EXPECT_EQ(run.cwd, bin);
        EXPECT_EQ(run.env["PS3_VFS_ROOT"], game);
        EXPECT_EQ(run.env["PS3_PLAYER_CONFIG"], settings_ini_path);
        EXPECT_EQ(run.env.count("PS3_TICK_HZ"), 0u);
    }
    // Play saved first.
    EXPECT_TRUE(fs::exists(settings_ini_path));
}

TEST_F(PlayFixture, FindsTheExecutableOrSaysWhy) {
    // Nothing anywhere: the dialog, then its cancel text.
    game_play();
    EXPECT_EQ(picks, 1);
    EXPECT_EQ(status_label, "Select EBOOT.elf to start.");

    // A lower-case usrdir is refused.
    pick_answer = dir.join("elsewhere/PS3_GAME/usrdir/EBOOT.elf");
    launcher_test_write(pick_answer, "elf");
    game_play();
    EXPECT_EQ(status_label, "EBOOT.elf must be inside PS3_GAME/USRDIR.");

    // No runner beside the launcher.
    pick_answer = dir.join("elsewhere/PS3_GAME/USRDIR/EBOOT.elf");
    launcher_test_write(pick_answer, "elf");
    game_play();
    EXPECT_EQ(status_label, "The game executable was not found next to the launcher.");
    EXPECT_FALSE(launcher_env_get(&launcher_env, "PS3_VFS_ROOT", nullptr));

    // A runner that cannot be executed: the spawn's error number.
    launcher_test_write(bin + "/QuorlinVextor", "not a program");
    chmod((bin + "/QuorlinVextor").c_str(), 0644);
    game_play();
    EXPECT_EQ(status_label, "The game could not start. Error 13");

    // A start sets PS3_VFS_ROOT, and the next Play tries that folder first.
    fake_runner_install(bin, "exit 5\n");
    game_play();
    EXPECT_EQ(status_label, "QuorlinVextor.exe failed to start (code 5). Check QuorlinVextor.log.");
    pick_answer.clear();
    picks = 0;
    game_play();
    EXPECT_EQ(picks, 0);
    EXPECT_EQ(fake_runner_report(bin).argv.at(1), dir.join("elsewhere/PS3_GAME/USRDIR/EBOOT.elf"));

    // A PS3_VFS_ROOT without the game falls back to the folders near the launcher.
    launcher_env_set(&launcher_env, "PS3_VFS_ROOT", dir.join("nothing"));
    launcher_test_write(dir.path + "/game/PS3_GAME/USRDIR/EBOOT.elf", "elf");
    // bin/../../game is outside our folder; bin/game is the third candidate.
    launcher_test_write(game + "/PS3_GAME/USRDIR/EBOOT.elf", "elf");
    game_play();
    EXPECT_EQ(picks, 0);
    EXPECT_EQ(fake_runner_report(bin).argv.at(1), game + "/PS3_GAME/USRDIR/EBOOT.elf");
}

// A relative pick made from a working folder that has since been deleted: the folder cannot be
// resolved, and Play says so instead of ending the launcher.
TEST_F(PlayFixture, ARelativePickFromAWorkingFolderThatIsGoneIsRefused) {
    const std::string here = fs::current_path().string();
    const std::string gone = dir.join("gone");
    fs::create_directories(gone);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    fs::remove(gone);
    game_play_with_executable("PS3_GAME/USRDIR/EBOOT.elf");
    ASSERT_EQ(chdir(here.c_str()), 0);
    EXPECT_EQ(status_label, "EBOOT.elf must be inside PS3_GAME/USRDIR.");
}

TEST_F(PlayFixture, AFailedSaveStopsPlay) {
    launcher_test_write(game + "/PS3_GAME/USRDIR/EBOOT.elf", "elf");
    fake_runner_install(bin, "exit 0\n");
    // The settings folder is a file: nothing can be written there.
    launcher_test_write(data, "a file");
    game_play();
    EXPECT_FALSE(fake_runner_report(bin).ran);
    EXPECT_EQ(closes, 0);
    EXPECT_NE(status_label.find("Could not"), std::string::npos) << status_label;
}

}  // namespace
