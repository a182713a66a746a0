// The runner ended from outside, as a supervisor or a terminal ends it: a real runner (the real
// start-up) runs a game that is in the middle of a save, gets SIGTERM, SIGINT or SIGHUP, lets the
// save finish, tears down as for a closed window and ends with 128 + the signal's number, with its
// renderer and without one (no shaders/present.hlsl beside it, so the renderer cannot start). A
// second signal during the tear-down ends it at once. The game's save goes on only once the test
// creates its "go" file (/dev_hdd0/go), so the save is still in flight when the request comes.
#include "platform/platform_process.h"
#include "platform/platform_thread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

constexpr const char *SAVED_DATA = "the data of a save that was in flight";

struct Ending {
    bool signaled = false;
    uint32_t status = 0;
    std::string out;
    std::string err;
};

class StopSignal : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override {
        dir = testing::TempDir() + "vextor_stop_" + std::to_string(getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir + "/run");
        fs::create_directories(dir + "/home");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Lets the game's save go on.
    void go() const { std::ofstream(dir + "/hdd0/go") << "go"; }

    std::string save_file() const { return dir + "/data/dev_hdd0/home/00000001/savedata/STOP-00/DATA.BIN"; }

    // The runner as built, or a hard link to it in a folder of its own without shaders/.
    std::string runner(bool renderer) {
        if (renderer) return STOP_SAVE_RUNNER;
        std::string exe = dir + "/bare/QuorlinVextor";
        fs::create_directories(dir + "/bare");
        std::error_code ec;
        fs::create_hard_link(STOP_SAVE_RUNNER, exe, ec);
        if (ec) fs::copy_file(STOP_SAVE_RUNNER, exe);
        return exe;
    }

    bool start(PlatformProcess *proc, const std::string &exe) {
        fs::create_directories(dir + "/hdd0");
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir + "/home", "XDG_RUNTIME_DIR=" + dir + "/run",
                                        "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "LANG=C",
                                        "PS3_HDD0_ROOT=" + dir + "/hdd0"};
        PlatformSpawnOptions opt;
        opt.stdin_path = "/dev/null";
        opt.stdout_path = dir + "/stdout.txt";
        opt.stderr_path = dir + "/stderr.txt";
        opt.cwd = dir;
        opt.env = &env;
        std::string error;
        bool ok = platform_process_spawn(proc, {exe, "--game", STOP_SAVE_GAME, "--data", dir + "/data"}, opt, &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    // Waits (up to two minutes: the sanitizer builds start slowly) until the file holds the text.
    bool wait_for(const std::string &file, const std::string &text) {
        for (int i = 0; i < 12000; ++i) {
            if (contains(read_file(file), text)) return true;
            platform_sleep_ms(10);
        }
        return false;
    }

    Ending finish(PlatformProcess *proc) {
        Ending e;
        PlatformExitStatus st;
        if (platform_process_wait(proc, 120000, &st) != PLATFORM_WAIT_EXITED) {
            platform_process_kill(proc);
            platform_process_wait(proc, 0xFFFFFFFFu, &st);
            ADD_FAILURE() << "the runner did not end";
        }
        platform_process_close(proc);
        e.signaled = st.signaled;
        e.status = st.status;
        e.out = read_file(dir + "/stdout.txt");
        e.err = read_file(dir + "/stderr.txt");
        return e;
    }
};

TEST_F(StopSignal, EachRequestLetsTheSaveInFlightFinishAndEndsWith128PlusItsNumber) {
    const struct {
        PlatformStopRequest request;
        int number;
        bool renderer;
    } rows[] = {
        {PLATFORM_STOP_TERMINATE, 15, true},
        {PLATFORM_STOP_INTERRUPT, 2, true},
        {PLATFORM_STOP_HANGUP, 1, true},
        {PLATFORM_STOP_TERMINATE, 15, false},
        {PLATFORM_STOP_INTERRUPT, 2, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string("signal ") + std::to_string(row.number) + (row.renderer ? " with" : " without") +
                     " a renderer");
        fs::remove_all(dir + "/data");
        fs::remove_all(dir + "/hdd0");
        PlatformProcess proc;
        ASSERT_TRUE(start(&proc, runner(row.renderer)));
        // The renderer's start-up (or its failure) comes first: the loop that notices the request
        // runs after it.
        EXPECT_TRUE(wait_for(dir + "/stderr.txt", row.renderer ? "backend init OK" : "backend init FAILED"))
            << read_file(dir + "/stderr.txt");
        ASSERT_TRUE(wait_for(dir + "/stdout.txt", "[stop_save] writing")) << read_file(dir + "/stdout.txt");
        ASSERT_TRUE(platform_process_request_stop(&proc, row.request));
        // The tear-down has begun and waits for the save, which goes on only now.
        EXPECT_TRUE(wait_for(dir + "/stderr.txt", "[shutdown] signal " + std::to_string(row.number)))
            << read_file(dir + "/stderr.txt");
        go();
        Ending e = finish(&proc);
        EXPECT_FALSE(e.signaled) << e.err;
        EXPECT_EQ(e.status, 128u + static_cast<uint32_t>(row.number)) << e.err;
        EXPECT_TRUE(contains(e.err, "[shutdown] signal " + std::to_string(row.number) +
                                        "; shutting down subsystems\n"))
            << e.err;
        EXPECT_TRUE(contains(e.out, "[stop_save] saved 00000000\n")) << e.out;
        EXPECT_EQ(read_file(save_file()), SAVED_DATA);
    }
}

TEST_F(StopSignal, ASecondRequestDuringTheTearDownEndsAtOnce) {
    PlatformProcess proc;
    ASSERT_TRUE(start(&proc, runner(false)));
    ASSERT_TRUE(wait_for(dir + "/stdout.txt", "[stop_save] writing")) << read_file(dir + "/stdout.txt");
    ASSERT_TRUE(platform_process_request_stop(&proc, PLATFORM_STOP_TERMINATE));
    // The tear-down waits for the save, which never goes on: the second request comes inside it.
    ASSERT_TRUE(wait_for(dir + "/stderr.txt", "[shutdown] signal 15; shutting down subsystems\n"));
    ASSERT_TRUE(platform_process_request_stop(&proc, PLATFORM_STOP_INTERRUPT));
    Ending e = finish(&proc);
    EXPECT_FALSE(e.signaled) << e.err;
    EXPECT_EQ(e.status, 130u) << e.err;
    EXPECT_FALSE(contains(e.out, "[stop_save] saved")) << e.out;
    EXPECT_FALSE(fs::exists(save_file())) << "the save never got its commit";
}

}  // namespace
