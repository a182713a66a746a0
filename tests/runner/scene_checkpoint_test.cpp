// Scene checkpoints: the keys' edges and focus, the snapshot's recording, save-data copy and
// scene.ini, the folder copy's failures, and the reload marker with exit code 9 (in a child).
#include "runner/scene/scene_checkpoint.h"

#include "gpu/backend.h"
#include "platform/platform_process.h"
#include "platform/platform_thread.h"
#include "tests/runner/runner_test_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

// Drives the checkpoint code through its one entry, scene_checkpoint_poll, and checks the folders,
// files and messages it leaves. In process, install_fakes hooks up fake keys and a fake replay
// position, and a test sets the g_ variables between polls. The snapshot runs on its own thread,
// so a test waits for it to end before it reads the checkpoint. A successful reload ends the
// process, so those tests run a helper program through run_child and look at its exit status and
// output. The globals and the environment variables are not put back, and tests count on finding
// the globals at their initial values.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// The checkpoint folders (those with the given name prefix) under the scene folder.
std::vector<std::string> checkpoint_folders(const std::string &scene, const std::string &name) {
    std::vector<std::string> out;
    // With the error code, a scene folder that does not exist gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(scene, ec)) {
        std::string n = e.path().filename().string();
        // rfind with position 0 can match only at the start, so it tests a prefix: for the name
        // "boss", "boss-quick-20260101-000000" is taken and "partial-quick-20260101-000000" is
        // not.
        if (e.is_directory() && n.rfind(name + "-quick-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
}

// Keys as the tests set them.
struct FakeKeys {
    std::atomic<bool> focus{true};
    std::atomic<bool> f5{false};
    std::atomic<bool> f9{false};
    // Counts how often the keys were sampled, so that a test can prove that they were not looked
    // at.
    std::atomic<int> calls{0};
};
FakeKeys g_keys;

// Reports the keys even when it returns false for the focus, so the polling code has to act on the
// return value and not on the two flags alone.
bool fake_keys(bool *f5, bool *f9) {
    g_keys.calls++;
    *f5 = g_keys.f5;
    *f9 = g_keys.f9;
    return g_keys.focus;
}

// The index of the sample the replay has reached; -1 means that no replay is running.
std::atomic<int> g_replay_position{-1};
std::atomic<bool> g_replay_hold{false};
int fake_replay_position() {
    // Holds the snapshot thread while a test looks at the busy state.
    while (g_replay_hold) platform_sleep_ms(1);
    return g_replay_position;
}

// Call this before the first poll that should see the fakes. The hooks are global and nothing here
// puts the real ones back.
void install_fakes() {
    scene_checkpoint_ops.keys = fake_keys;
    scene_checkpoint_ops.replay_position = fake_replay_position;
}

// Bounded only so that a broken snapshot cannot hang the run.
bool wait_snapshot_done() {
    // At 1 ms or more per turn the limit is at least a minute. The state is asked for once more
    // after the loop, so a snapshot that ends during the last sleep still counts as done.
    for (int i = 0; i < 60000 && scene_snapshot_running(); ++i) platform_sleep_ms(1);
    return !scene_snapshot_running();
}

// One whole key press: the first poll sees F5 go down and starts the snapshot, the second sees it
// released, so that a later press is an edge again. A failed ASSERT leaves only this helper, and
// the calling test goes on.
void press_f5_and_wait() {
    g_keys.f5 = true;
    scene_checkpoint_poll();
    g_keys.f5 = false;
    scene_checkpoint_poll();
    ASSERT_TRUE(wait_snapshot_done());
}

// A scene folder, a game-data root with saves, and the recording switches cleared.
struct SceneEnv {
    TempFolder t;
    std::string scene;
    std::string saves;
    SceneEnv() {
        // Only the path is set: the first poll creates the scene folder. The save-data path also
        // stays missing until a test writes below it.
        scene = t.at("scenes");
        saves = t.at("gd/dev_hdd0/home/00000001/savedata");
        setenv("PS3_SCENE_DIR", scene.c_str(), 1);
        setenv("PS3_GAMEDATA_ROOT", t.at("gd").c_str(), 1);
        // Values inherited from the shell would otherwise choose the source of the recording, the
        // name of the checkpoint or its note.
        unsetenv("PAD_RECORD");
        unsetenv("PAD_REPLAY");
        unsetenv("PS3_SCENE_NAME");
        unsetenv("PS3_SCENE_NOTE");
        install_fakes();
    }
};

// "YYYYMMDD-HHMMSS". (No std::regex: GCC 12 warns inside it under the sanitizers.)
bool is_timestamp(const std::string &s) {
    // Checks the form only: "20260101-000000" has 15 characters with the dash at index 8. Month,
    // day and hour are not checked for their range.
    if (s.size() != 15 || s[8] != '-') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
    }
    return true;
}

// ---- Switch and keys ---------------------------------------------------------------------------

TEST(SceneCheckpoint, OffWithoutSceneDirPrintsAndSamplesNothing) {
    unsetenv("PS3_SCENE_DIR");
    install_fakes();
    // Both keys are held down, so a poll that did sample them would have something to act on. Zero
    // calls then shows that without PS3_SCENE_DIR the keys hook is not even asked.
    g_keys.f5 = true;
    g_keys.f9 = true;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) scene_checkpoint_poll();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_keys.calls, 0);
    EXPECT_FALSE(scene_snapshot_running());
}

TEST(SceneCheckpoint, NoWindowMeansNoFocus) {
    // Both flags start as true, so the test sees that the call clears them and does not merely
    // leave them alone.
    bool f5 = true;
    bool f9 = true;
    EXPECT_FALSE(backend_checkpoint_keys(&f5, &f9));
    EXPECT_FALSE(f5);
    EXPECT_FALSE(f9);
}

TEST(SceneCheckpoint, EdgesBusyStateAndFocus) {
    SceneEnv env;
    // PAD_REPLAY has to name an existing file, or the snapshot would fail for want of a recording
    // and print no success line.
    write_bytes(env.t.at("replay.padrec"), "0 0 0 128 128 128 128\n");
    setenv("PAD_REPLAY", env.t.at("replay.padrec").c_str(), 1);
    testing::internal::CaptureStderr();
    // The first poll, with no key down, creates the scene folder and prints the line that explains
    // the keys.
    scene_checkpoint_poll();
    EXPECT_TRUE(fs::is_directory(env.scene));

    // F5 starts a snapshot that stays busy; F9 meanwhile only asks to wait, another F5 is ignored.
    g_replay_hold = true;
    g_keys.f5 = true;
    scene_checkpoint_poll();
    EXPECT_TRUE(scene_snapshot_running());
    g_keys.f9 = true;
    scene_checkpoint_poll();
    g_keys.f9 = false;
    g_keys.f5 = false;
    scene_checkpoint_poll();
    // F5 was seen released by the poll before, so this is a real new edge. It is dropped and not
    // queued: the counts below allow two snapshots, this one and the one after the focus returns.
    g_keys.f5 = true;
    scene_checkpoint_poll();
    // The snapshot thread loops in fake_replay_position until this is cleared, so it has to come
    // before the wait.
    g_replay_hold = false;
    ASSERT_TRUE(wait_snapshot_done());

    // Still held: no new press. Focus lost with the key held, then back: a new press.
    scene_checkpoint_poll();
    // F5 stays down in the fake, but without focus it counts as released. That is why the poll
    // after the focus returns sees an edge and starts the second snapshot.
    g_keys.focus = false;
    scene_checkpoint_poll();
    // Covers two polls: the one with F5 still held after the first snapshot, and the one without
    // focus. Neither may start a snapshot.
    EXPECT_FALSE(scene_snapshot_running());
    g_keys.focus = true;
    scene_checkpoint_poll();
    g_keys.f5 = false;
    ASSERT_TRUE(wait_snapshot_done());
    std::string err = testing::internal::GetCapturedStderr();

    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
        return n;
    };
    // Position 0 ties the line to the very start of the output, so nothing may be printed before
    // it.
    EXPECT_EQ(err.rfind("[scene] F5 guarda checkpoint; F9 recarga el ultimo (" + env.scene + ")\n", 0), 0u) << err;
    EXPECT_EQ(count("[scene] guardando checkpoint...\n"), 2u) << err;
    EXPECT_EQ(count("[scene] checkpoint guardado en "), 2u) << err;
    EXPECT_EQ(count("[scene] espera a que termine el checkpoint antes de recargar\n"), 1u) << err;
    // The order shows that F9 was answered while the snapshot was still held up, not after it had
    // ended.
    EXPECT_LT(err.find("espera a que termine"), err.find("checkpoint guardado")) << err;
    // The F9 pressed during the snapshot is not remembered: no reload follows once the checkpoint
    // is written.
    EXPECT_FALSE(fs::exists(env.scene + "/.reload"));
}

TEST(SceneCheckpoint, ReloadWithoutCheckpointsSaysSoAndKeepsRunning) {
    SceneEnv env;
    // Neither entry counts as a checkpoint: the folder has a recording but no scene.ini, and the
    // .ini file lies loose in the scene folder.
    write_bytes(env.scene + "/partial-quick-20260101-000000/scene.padrec", "1 2 0 128 128 128 128\n");
    write_bytes(env.scene + "/stray.ini", "x");
    testing::internal::CaptureStderr();
    scene_checkpoint_poll();
    g_keys.f9 = true;
    // With a checkpoint to load, this poll would end the process. That the test gets past it is
    // the proof that the program keeps running.
    scene_checkpoint_poll();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[scene] no hay checkpoints en " + env.scene + "\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(env.scene + "/.reload"));
}

// ---- The snapshot ------------------------------------------------------------------------------

TEST(SceneSnapshot, RecordingCutToWholeLinesWithSavesAndSceneIni) {
    SceneEnv env;
    // The last line, "2033 121 1", has no line end, like a line caught half written. The copy must
    // stop after the line before it, which is why scene.ini below names 2016 and 120 as its
    // target.
    write_bytes(env.t.at("rec.padrec"),
                "# ps3vextor pad recording v1\n# t_ms flips mask lx ly rx ry\n"
                "100 6 0 128 128 128 128\n2016 120 16 0 255 128 128\n2033 121 1");
    setenv("PAD_RECORD", env.t.at("rec.padrec").c_str(), 1);
    setenv("PS3_SCENE_NAME", "boss", 1);
    setenv("PS3_SCENE_NOTE", "before the door", 1);
    write_bytes(env.saves + "/SLOT00/DATA.BIN", "save");
    write_bytes(env.saves + "/SLOT00/sub/ICON0.PNG", "icon");
    write_bytes(env.saves + "/top.txt", "top");
    testing::internal::CaptureStderr();
    scene_checkpoint_poll();
    press_f5_and_wait();
    std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::string> folders = checkpoint_folders(env.scene, "boss");
    ASSERT_EQ(folders.size(), 1u);
    const std::string &cp = folders[0];
    std::string leaf = fs::path(cp).filename().string();
    // "boss-quick-" has 11 characters, so the timestamp starts at index 11. The prefix is checked
    // first, which ensures that the name is long enough for substr.
    EXPECT_TRUE(leaf.rfind("boss-quick-", 0) == 0 && is_timestamp(leaf.substr(11))) << leaf;
    EXPECT_NE(err.find("[scene] checkpoint guardado en " + cp + "\n"), std::string::npos) << err;
    EXPECT_EQ(read_text(cp + "/scene.padrec"),
              "# ps3vextor pad recording v1\n# t_ms flips mask lx ly rx ry\n"
              "100 6 0 128 128 128 128\n2016 120 16 0 255 128 128\n");
    EXPECT_EQ(read_text(cp + "/savedata/SLOT00/DATA.BIN"), "save");
    EXPECT_EQ(read_text(cp + "/savedata/SLOT00/sub/ICON0.PNG"), "icon");
    EXPECT_EQ(read_text(cp + "/savedata/top.txt"), "top");

    std::string ini = read_text(cp + "/scene.ini");
    size_t created_at = ini.find("\ncreated=");
    ASSERT_NE(created_at, std::string::npos) << ini;
    // "\ncreated=" is 9 characters long and a timestamp 15. The test cannot know the time in
    // advance, so it takes it from the file, checks its form and puts it into the expected text.
    std::string created = ini.substr(created_at + 9, 15);
    EXPECT_TRUE(is_timestamp(created)) << ini;
    std::string exe = platform_self_executable_path();
    ASSERT_FALSE(exe.empty());
    // Compares the whole file, so the order of the keys and the absence of further ones are
    // checked too.
    EXPECT_EQ(ini, "version=1\nname=boss\ncreated=" + created +
                       "\nsource=record\nrecording=" + cp + "/scene.padrec\ntarget_ms=2016\ntarget_flip=120\n"
                       "savedata=savedata\nexe=" + exe + "\nnote=before the door\n");
}

struct ReplayCase {
    const char *name;
    // What fake_replay_position returns. It counts valid samples from 0, not lines of the file.
    int position;
    const char *padrec_samples;  // after the two header lines
    const char *target;          // "target_ms=..\ntarget_flip=..\n"
};

// The replay file: comments, blank and malformed lines between twelve samples, CRLF on some.
const char *REPLAY_FILE =
    "# ps3vextor pad recording v1\n"
    "0 0 0 128 128 128 128\n"
    "\n"
    "16 1 0 128 128 128 128\r\n"
    "# a comment 1 2 3 4 5 6 7\n"
    "33 2 1 128 128 128 128\n"
    "50 3 1 120 128 128\n"
    "66 4 2 128 128 128 128\n"
    "-1 5 2 128 128 128 128\n"
    "83 5 2 128 128 128 128 trailing\n"
    "100 6 4 128 128 128 128\n"
    "116 7 4 128 128 128 128\n"
    "133 8 8 0 0 255 255\n"
    "150 9 8 0 0 255 255\n"
    "166 10 0 128 128 128 128\n"
    "4294967296 11 0 128 128 128 128\n"
    "183 11 0 128 128 128 128";

// The eleven samples that survive from REPLAY_FILE. Dropped are the line with six numbers, the one
// with time -1 and the one with 4294967296, which is 2^32 and does not fit in 32 bits. The line
// with "trailing" is kept without that word, and carriage returns go. The last sample counts
// although it has no line end, unlike in a recording still being written.
const char *ALL_SAMPLES =
    "0 0 0 128 128 128 128\n16 1 0 128 128 128 128\n33 2 1 128 128 128 128\n66 4 2 128 128 128 128\n"
    "83 5 2 128 128 128 128\n100 6 4 128 128 128 128\n116 7 4 128 128 128 128\n133 8 8 0 0 255 255\n"
    "150 9 8 0 0 255 255\n166 10 0 128 128 128 128\n183 11 0 128 128 128 128\n";

// GoogleTest finds this overload through the namespace of ReplayCase and uses it to show the
// parameter. Without it the struct would be printed as raw bytes.
void PrintTo(const ReplayCase &c, std::ostream *os) {
    *os << c.name;
}

class SceneSnapshotReplay : public testing::TestWithParam<ReplayCase> {};

TEST_P(SceneSnapshotReplay, CopiesSamplesUpToThePlayedOne) {
    const ReplayCase &c = GetParam();
    SceneEnv env;
    write_bytes(env.t.at("replay.padrec"), REPLAY_FILE);
    setenv("PAD_REPLAY", env.t.at("replay.padrec").c_str(), 1);
    // Has to be set before F5 is pressed, because the snapshot thread asks for the position on its
    // own schedule.
    g_replay_position = c.position;
    testing::internal::CaptureStderr();
    scene_checkpoint_poll();
    press_f5_and_wait();
    std::string err = testing::internal::GetCapturedStderr();
    // PS3_SCENE_NAME is unset here, so the name falls back to "quick" and the folder is called
    // "quick-quick-" plus the timestamp.
    std::vector<std::string> folders = checkpoint_folders(env.scene, "quick");
    ASSERT_EQ(folders.size(), 1u) << err;
    const std::string &cp = folders[0];
    // REPLAY_FILE has only the first of these two header lines, so the snapshot writes the header
    // itself and does not copy it.
    EXPECT_EQ(read_text(cp + "/scene.padrec"),
              std::string("# ps3vextor pad recording v1\n# t_ms flips mask lx ly rx ry\n") + c.padrec_samples);
    std::string ini = read_text(cp + "/scene.ini");
    EXPECT_NE(ini.find("\nsource=replay\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find(std::string("\n") + c.target), std::string::npos) << ini;
    EXPECT_NE(ini.find("\nnote=\n"), std::string::npos) << ini;
    // No saves: only the empty folder.
    EXPECT_TRUE(fs::is_directory(cp + "/savedata"));
    EXPECT_TRUE(fs::is_empty(cp + "/savedata"));
}

// While a replay runs, the copy ends with an added sample 250 ms and 30 flips after the last one
// copied, with mask 0 and all sticks at 128. Sample 9 is "166 10", which gives 166 + 250 = 416 and
// 10 + 30 = 40; past the end it is 183 + 250 = 433 and 11 + 30 = 41. With position -1 nothing is
// added, and the target is the last sample itself. The target in scene.ini always equals the last
// line of the copy.
INSTANTIATE_TEST_SUITE_P(
    Positions, SceneSnapshotReplay,
    testing::Values(
        ReplayCase{"AtSample9", 9,
                   "0 0 0 128 128 128 128\n16 1 0 128 128 128 128\n33 2 1 128 128 128 128\n"
                   "66 4 2 128 128 128 128\n83 5 2 128 128 128 128\n100 6 4 128 128 128 128\n"
                   "116 7 4 128 128 128 128\n133 8 8 0 0 255 255\n150 9 8 0 0 255 255\n"
                   "166 10 0 128 128 128 128\n416 40 0 128 128 128 128\n",
                   "target_ms=416\ntarget_flip=40\n"},
        ReplayCase{"AtSample0", 0, "0 0 0 128 128 128 128\n250 30 0 128 128 128 128\n",
                   "target_ms=250\ntarget_flip=30\n"},
        ReplayCase{"NoReplayRunning", -1, ALL_SAMPLES, "target_ms=183\ntarget_flip=11\n"},
        // Past the end: every sample, then the closing one.
        ReplayCase{"PastTheEnd", 500,
                   "0 0 0 128 128 128 128\n16 1 0 128 128 128 128\n33 2 1 128 128 128 128\n"
                   "66 4 2 128 128 128 128\n83 5 2 128 128 128 128\n100 6 4 128 128 128 128\n"
                   "116 7 4 128 128 128 128\n133 8 8 0 0 255 255\n150 9 8 0 0 255 255\n"
                   "166 10 0 128 128 128 128\n183 11 0 128 128 128 128\n433 41 0 128 128 128 128\n",
                   "target_ms=433\ntarget_flip=41\n"}),
    [](const testing::TestParamInfo<ReplayCase> &info) { return std::string(info.param.name); });

struct FailureCase {
    const char *name;
    bool record;         // PAD_RECORD names an existing file
    bool saves_is_file;  // the save-data folder is a plain file: it cannot be listed
    const char *message; // after "no se pudo guardar el checkpoint: "; %S stands for the saves path
};

void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}

class SceneSnapshotFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SceneSnapshotFailure, ReportsAndWritesNoSceneIni) {
    const FailureCase &c = GetParam();
    SceneEnv env;
    if (c.record) {
        write_bytes(env.t.at("rec.padrec"), "10 1 0 128 128 128 128\n");
        setenv("PAD_RECORD", env.t.at("rec.padrec").c_str(), 1);
    } else {
        // Named but missing files are no recording in progress.
        setenv("PAD_RECORD", env.t.at("missing-rec").c_str(), 1);
        setenv("PAD_REPLAY", env.t.at("missing-replay").c_str(), 1);
    }
    // A missing save-data folder is no failure, as the replay cases show. A plain file in its
    // place exists but cannot be listed, and that has to be reported.
    if (c.saves_is_file) write_bytes(env.saves, "not a folder");
    testing::internal::CaptureStderr();
    scene_checkpoint_poll();
    press_f5_and_wait();
    std::string err = testing::internal::GetCapturedStderr();
    std::string message = c.message;
    // The case table is fixed before the temporary folder exists, so the path of the saves is
    // filled in here.
    size_t at = message.find("%S");
    if (at != std::string::npos) message.replace(at, 2, env.saves);
    EXPECT_NE(err.find("[scene] no se pudo guardar el checkpoint: " + message + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("checkpoint guardado"), std::string::npos) << err;
    // A failed snapshot may leave a folder behind or none at all; both pass. What counts is that
    // no scene.ini is there, since that file is what makes a folder a checkpoint to reload.
    for (const std::string &cp : checkpoint_folders(env.scene, "quick")) {
        EXPECT_FALSE(fs::exists(cp + "/scene.ini"));
    }
}

// The lambda turns each case's name into the end of the test's name, so the names must be unique
// and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, SceneSnapshotFailure,
    testing::Values(FailureCase{"NoRecording", false, false, "no hay PAD_RECORD ni PAD_REPLAY activo"},
                    FailureCase{"SavesUnlistable", true, true, "no se pudo copiar el savedata %S"}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// ---- Files -------------------------------------------------------------------------------------

TEST(SceneCopyTree, ReportsWhatItCouldNotCopy) {
    TempFolder t;
    write_bytes(t.at("src/a.txt"), "new");
    write_bytes(t.at("src/sub/deeper/b.txt"), "b");
    write_bytes(t.at("dst/a.txt"), "old");
    write_bytes(t.at("plain"), "x");
    // copy_tree returns 1 when everything was copied and 0 when anything failed. An existing file
    // is replaced, while files already in the target do not stop the copy.
    EXPECT_EQ(copy_tree(t.at("src").c_str(), t.at("dst").c_str()), 1);
    EXPECT_EQ(read_text(t.at("dst/a.txt")), "new");  // replaced
    EXPECT_EQ(read_text(t.at("dst/sub/deeper/b.txt")), "b");

    const struct {
        std::string src;
        std::string dst;
    } failing[] = {
        {"", t.at("d1")},
        {t.at("missing"), t.at("d2")},
        {t.at("plain"), t.at("d3")},  // the listing cannot start
    };
    for (const auto &f : failing) EXPECT_EQ(copy_tree(f.src.c_str(), f.dst.c_str()), 0) << f.src;

    // A file that cannot be written over (a folder stands in its place) is a failed copy; the rest
    // is still copied.
    write_bytes(t.at("src2/x/inner.txt"), "inner");
    write_bytes(t.at("src2/y.txt"), "y");
    // "blocker" keeps the folder that stands in the file's place from being empty, so it cannot
    // simply be removed to make room.
    fs::create_directories(t.at("dst2/x/inner.txt/blocker"));
    EXPECT_EQ(copy_tree(t.at("src2").c_str(), t.at("dst2").c_str()), 0);
    EXPECT_EQ(read_text(t.at("dst2/y.txt")), "y");
}

TEST(SceneReadWholeFile, TerminatesAndRefusesAbove64MiB) {
    TempFolder t;
    // The length is given because the bytes contain a null, at which the plain constructor would
    // stop after "ab".
    write_bytes(t.at("small"), std::string("ab\0c", 4));
    // Starts at a wrong value, so that the 4 below proves that the function sets the size.
    size_t n = 99;
    char *data = read_whole_file(t.at("small").c_str(), &n);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(n, 4u);
    // Reads one byte more than the reported size: a null follows the data and is not counted in
    // it.
    EXPECT_EQ(std::string(data, 5), std::string("ab\0c\0", 5));
    // The buffer belongs to the caller, who releases it with free.
    std::free(data);

    write_bytes(t.at("big"), "");
    // 0x4000001 is 64 MiB plus one byte, the smallest size to be refused. resize_file sets it
    // without the test having to write that much data.
    fs::resize_file(t.at("big"), 0x4000001);
    EXPECT_EQ(read_whole_file(t.at("big").c_str(), &n), nullptr);
    EXPECT_EQ(read_whole_file(t.at("absent").c_str(), &n), nullptr);
}

// ---- The reload --------------------------------------------------------------------------------

struct ChildRun {
    // Tells how the waiting ended. The status is only meaningful when this is
    // PLATFORM_WAIT_EXITED, so the tests assert that first.
    PlatformWaitResult wait;
    PlatformExitStatus status;
    std::string out;
    std::string err;
};

// Runs the helper with its output sent to files in the temporary folder and returns once it has
// ended or been killed. The files are read after that, so they hold all that it wrote.
ChildRun run_child(const TempFolder &t, const char *mode, const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string s = *e;
        // The prefixes take out PS3_SCENE_DIR, _NAME and _NOTE as well as PAD_RECORD and
        // PAD_REPLAY. The child then sees only the values passed in extra, with no inherited
        // duplicate beside them.
        bool ours = s.rfind("PS3_SCENE", 0) == 0 || s.rfind("PAD_RE", 0) == 0 || s.rfind("PS3_GAMEDATA_ROOT=", 0) == 0;
        if (!ours) env.push_back(s);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    PlatformSpawnOptions options;
    options.stdout_path = t.at("child.out");
    options.stderr_path = t.at("child.err");
    options.env = &env;
    PlatformProcess proc;
    std::string error;
    ChildRun run{};
    EXPECT_TRUE(platform_process_spawn(&proc, {SCENE_RELOAD_CHILD, mode}, options, &error)) << error;
    // Two minutes is longer than the child's own limit of about one for its snapshot, so a stuck
    // snapshot normally shows up as exit code 92 and not as a timeout.
    run.wait = platform_process_wait(&proc, 120000, &run.status);
    if (run.wait != PLATFORM_WAIT_EXITED) {
        platform_process_kill(&proc);
        // Waits again after the kill, so that the child is gone before its output files are read.
        platform_process_wait(&proc, 30000, nullptr);
    }
    platform_process_close(&proc);
    run.out = read_text(t.at("child.out"));
    run.err = read_text(t.at("child.err"));
    return run;
}

TEST(SceneReload, SaveThenReloadEndsWith9AndNamesTheCheckpoint) {
    TempFolder t;
    std::string scene = t.at("scenes");
    write_bytes(t.at("rec.padrec"), "500 30 0 128 128 128 128\n");
    write_bytes(t.at("gd/dev_hdd0/home/00000001/savedata/SLOT/DATA.BIN"), "save");
    ChildRun run = run_child(t, "save-reload",
                             {"PS3_SCENE_DIR=" + scene, "PAD_RECORD=" + t.at("rec.padrec"),
                              "PS3_GAMEDATA_ROOT=" + t.at("gd"), "PS3_SCENE_NAME=door"});
    ASSERT_EQ(run.wait, PLATFORM_WAIT_EXITED);
    EXPECT_FALSE(run.status.signaled);
    // The child's own failures end with 90 to 93, and 93 means that the F9 poll returned. A 9
    // therefore comes from the reload itself.
    EXPECT_EQ(run.status.status, 9u) << run.err;
    // The child's first line is still in its stdio buffer when the reload ends the process, since
    // output to a file is not flushed at each line. Seeing it here shows that the exit flushes.
    EXPECT_EQ(run.out, "child before reload\n[cellAudio] Quit()\n");  // the reload stops audio

    std::vector<std::string> folders = checkpoint_folders(scene, "door");
    ASSERT_EQ(folders.size(), 1u) << run.err;
    const std::string &cp = folders[0];
    EXPECT_EQ(read_text(scene + "/.reload"), cp);  // no line end
    EXPECT_EQ(read_text(cp + "/scene.padrec"), "500 30 0 128 128 128 128\n");
    EXPECT_EQ(read_text(cp + "/savedata/SLOT/DATA.BIN"), "save");
    // The recording has one sample, "500 30", and a recording gets no closing sample, so its own
    // time and flip are the target.
    EXPECT_NE(read_text(cp + "/scene.ini").find("\ntarget_ms=500\ntarget_flip=30\n"), std::string::npos);
    EXPECT_EQ(run.err, "[scene] F5 guarda checkpoint; F9 recarga el ultimo (" + scene + ")\n"
                       "[scene] guardando checkpoint...\n"
                       "[scene] checkpoint guardado en " + cp + "\n"
                       "[scene] recargando " + cp + "; cerrando para que el lanzador lo reproduzca\n");
}

TEST(SceneReload, PicksTheLatestSceneIniNotTheName) {
    TempFolder t;
    std::string scene = t.at("scenes");
    auto now = fs::file_time_type::clock::now();
    // The names are chosen against the expected result: "a-newest" sorts first, and "c-partial",
    // which sorts last and is written last, has no scene.ini. Choosing by name or by folder time
    // would pick a wrong one.
    write_bytes(scene + "/a-newest/scene.ini", "version=1\n");
    write_bytes(scene + "/b-older/scene.ini", "version=1\n");
    write_bytes(scene + "/c-partial/scene.padrec", "1 1 0 128 128 128 128\n");
    // The times are set after the writes because writing a file renews its time. Fixed distances
    // of 100 and 200 seconds keep the order clear on file systems with coarse times.
    fs::last_write_time(scene + "/a-newest/scene.ini", now - std::chrono::seconds(100));
    fs::last_write_time(scene + "/b-older/scene.ini", now - std::chrono::seconds(200));
    // The folders' own times do not count.
    fs::last_write_time(scene + "/b-older", now);
    ChildRun run = run_child(t, "reload", {"PS3_SCENE_DIR=" + scene});
    ASSERT_EQ(run.wait, PLATFORM_WAIT_EXITED);
    EXPECT_EQ(run.status.status, 9u) << run.err;
    EXPECT_EQ(read_text(scene + "/.reload"), scene + "/a-newest");
    EXPECT_NE(run.err.find("[scene] recargando " + scene + "/a-newest; cerrando"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "child before reload\n[cellAudio] Quit()\n");  // the reload stops audio
}

}  // namespace
