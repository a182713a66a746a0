// The store across processes: the upgrade under the shared mutex, and saves cut short by SIGKILL.
#include "settings/settings.h"
#include "settings/settings_internal.h"
#include "settings_test_records.h"
#include "settings_test_util.h"

#include "platform/platform_named_mutex.h"
#include "platform/platform_process.h"
#include "platform/platform_thread.h"

#include <cstring>

#include <ctime>
#include <random>
#include <sstream>

namespace {

// One helper process and the file that receives its standard output. Whoever starts it must wait
// for and close proc, either through finish_helper or by hand as the kill test does.
struct HelperRun {
    PlatformProcess proc;
    std::string out;
};

// Spawns the helper with args after the program name. ASSERT_ macros need a function returning
// void, so a failure is recorded here with its error text and the bool lets the caller stop the
// test.
bool start_helper(HelperRun *run, const std::vector<std::string> &args, const std::string &out_path) {
    std::vector<std::string> argv = {SETTINGS_TEST_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    PlatformSpawnOptions opt;
    opt.stdout_path = out_path;
    run->out = out_path;
    std::string err;
    bool ok = platform_process_spawn(&run->proc, argv, opt, &err);
    EXPECT_TRUE(ok) << err;
    return ok;
}

// Waits for the helper and returns what it printed.
std::string finish_helper(HelperRun *run, uint32_t timeout_ms = 30000) {
    PlatformExitStatus st;
    EXPECT_EQ(platform_process_wait(&run->proc, timeout_ms, &st), PLATFORM_WAIT_EXITED);
    platform_process_close(&run->proc);
    // The output is read only after the wait, so a helper that exited has written all of it; on a
    // non-zero exit it becomes the failure message.
    std::string text = file_text(run->out);
    EXPECT_EQ(st.status, 0u) << text;
    return text;
}

// Reads the number after the first "name=" in the helper's output, so ok=1 gives 1. A missing name
// gives the largest unsigned value, which fails the comparisons with 1 and 3 below.
unsigned long long field(const std::string &line, const char *name) {
    size_t at = line.find(std::string(name) + "=");
    return at == std::string::npos ? ~0ull : std::stoull(line.substr(at + strlen(name) + 1));
}

long long realtime_ns() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Version 2 of the key map is what makes a load upgrade the file to version 3. Language=fr marks
// the old content, so a test can tell whether it is still there.
const char *OLD_FILE = "[Player]\r\nVersion=1\r\nLanguage=fr\r\n[Keyboard]\r\nkeymap_version=2\r\n";

}  // namespace

class PlayerIniProcess : public SettingsFileTest {};

TEST_F(PlayerIniProcess, TwoProgramsUpgradeOnce) {
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE(round);
        write_utf16_file(path, OLD_FILE);
        ino_t old_ino = file_inode(path);
        // Both start at the same moment, well after both processes are up.
        std::string start = std::to_string(realtime_ns() + 150000000LL);
        HelperRun a, b;
        ASSERT_TRUE(start_helper(&a, {"load", path, start}, dir + "/a.out"));
        ASSERT_TRUE(start_helper(&b, {"load", path, start}, dir + "/b.out"));
        std::string oa = finish_helper(&a), ob = finish_helper(&b);
        EXPECT_EQ(field(oa, "ok"), 1u) << oa;
        EXPECT_EQ(field(ob, "ok"), 1u) << ob;
        EXPECT_EQ(field(oa, "keymap"), 3u);
        EXPECT_EQ(field(ob, "keymap"), 3u);
        // One rewrite: both saw the same replacement file, and it is still the one on disk.
        EXPECT_EQ(field(oa, "ino"), field(ob, "ino"));
        EXPECT_EQ(field(oa, "ino"), static_cast<unsigned long long>(file_inode(path)));
        EXPECT_NE(file_inode(path), old_ino);
        EXPECT_EQ(file_text(path).find("Language=fr"), std::string::npos);
    }
}

TEST_F(PlayerIniProcess, WaiterRereadsVersionAfterAcquiring) {
    write_utf16_file(path, OLD_FILE);
    PlatformNamedMutex m;
    ASSERT_TRUE(platform_named_mutex_open(&m, PLAYER_INI_UPGRADE_MUTEX));
    ASSERT_EQ(platform_named_mutex_wait(&m, 1000), PLATFORM_NAMED_MUTEX_ACQUIRED);
    HelperRun h;
    ASSERT_TRUE(start_helper(&h, {"load", path, "0"}, dir + "/h.out"));
    // Too short a sleep would let the helper read the already upgraded file and never wait; it
    // must also stay well below the five seconds after which an upgrade gives up.
    platform_sleep_ms(400);  // the helper now waits for the mutex
    // Meanwhile "the other program" upgrades the file.
    PlayerSettings other;
    make_test_record(&other, 1);
    ASSERT_TRUE(player_ini_save(&other, path + ".new", nullptr));
    // Renaming swaps the whole file in one step and keeps the inode number of the .new file, which
    // the helper must report below.
    std::filesystem::rename(path + ".new", path);
    // Taken while the mutex is still held, so this cannot be the number of a second rewrite by the
    // helper.
    ino_t upgraded = file_inode(path);
    platform_named_mutex_close(&m);
    std::string out = finish_helper(&h);
    EXPECT_EQ(field(out, "ok"), 1u) << out;
    EXPECT_EQ(field(out, "ino"), static_cast<unsigned long long>(upgraded));  // not rewritten again
    EXPECT_NE(out.find("lang=de"), std::string::npos) << out;              // read the other's file
    player_settings_destroy(&other);
}

TEST_F(PlayerIniProcess, UpgradeGivesUpAfterWaitingFiveSeconds) {
    write_utf16_file(path, OLD_FILE);
    std::vector<unsigned char> before = read_bytes(path);
    PlatformNamedMutex m;
    ASSERT_TRUE(platform_named_mutex_open(&m, PLAYER_INI_UPGRADE_MUTEX));
    ASSERT_EQ(platform_named_mutex_wait(&m, 1000), PLATFORM_NAMED_MUTEX_ACQUIRED);
    PlayerSettings s;
    player_settings_init(&s);
    std::u16string err;
    uint64_t t0 = platform_monotonic_ns();
    EXPECT_FALSE(player_ini_load(&s, path, &err));
    uint64_t waited_ms = (platform_monotonic_ns() - t0) / 1000000;
    platform_named_mutex_close(&m);
    EXPECT_EQ(u8(err), "No se pudo actualizar player.ini");
    EXPECT_EQ(u8(player_ini_error_english(err)), "Could not upgrade player.ini");
    // The 100 ms below five seconds allow for timer tolerance; there is no upper limit, so a slow
    // machine does not fail the test.
    EXPECT_GE(waited_ms, 4900u);
    EXPECT_EQ(read_bytes(path), before);
    EXPECT_EQ(u8(s.Language), "auto");
    player_settings_destroy(&s);
}

TEST_F(PlayerIniProcess, KilledSaveLeavesOldOrNewNeverAMix) {
    // The two complete files a save can leave.
    PlayerSettings rec[2];
    make_test_record(&rec[0], 0);
    make_test_record(&rec[1], 1);
    // This save only creates the file, so both snapshots below come from saves over an existing
    // file, as the helper's saves do.
    ASSERT_TRUE(player_ini_save(&rec[1], path, nullptr));
    ASSERT_TRUE(player_ini_save(&rec[0], path, nullptr));
    std::vector<unsigned char> file_a = read_bytes(path);
    ASSERT_TRUE(player_ini_save(&rec[1], path, nullptr));
    std::vector<unsigned char> file_b = read_bytes(path);
    ASSERT_NE(file_a, file_b);

    std::random_device rd;
    unsigned seed = rd();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < 40; round++) {
        HelperRun h;
        ASSERT_TRUE(start_helper(&h, {"save-loop", path}, dir + "/loop.out"));
        // Waits 5 to 44 ms, so 83 from the generator gives 5 + 3 = 8, and the kill lands at
        // varying points of the helper's loop. The printed seed repeats the sequence.
        platform_sleep_ms(5 + rng() % 40);
        EXPECT_TRUE(platform_process_kill(&h.proc));
        PlatformExitStatus st;
        ASSERT_EQ(platform_process_wait(&h.proc, 10000, &st), PLATFORM_WAIT_EXITED);
        platform_process_close(&h.proc);
        // Without this check a helper that failed early would leave a whole file behind and the
        // round would pass without a kill.
        EXPECT_TRUE(st.signaled) << "the helper stopped by itself: " << st.status;
        std::vector<unsigned char> now = read_bytes(path);
        bool is_a = now == file_a, is_b = now == file_b;
        ASSERT_TRUE(is_a || is_b) << "round " << round << ": a mixed or partial file";
        PlayerSettings back;
        player_settings_init(&back);
        EXPECT_TRUE(player_ini_load(&back, path, nullptr));
        EXPECT_EQ(u8(back.Language), is_a ? "fr" : "de");
        player_settings_destroy(&back);
    }
    player_settings_destroy(&rec[0]);
    player_settings_destroy(&rec[1]);
}
