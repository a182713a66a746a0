// Saves survive a killed runner: a child process saves one slot again and again (two data files and
// PARAM.SFO stamped with a generation) and is killed at random moments; each time, a load through
// cellSaveData sees one generation everywhere, the last one the child finished or the one it was
// writing, and no hidden folder. Likewise for a child that saves and deletes in turn: the slot is
// whole or gone.
#include "tests/libs/cellSaveData/savedata_test_util.h"

#include "platform/platform_process.h"

#include <chrono>
#include <random>
#include <thread>

#ifndef SAVEDATA_CRASH_CHILD
#define SAVEDATA_CRASH_CHILD "savedata_crash_child"
#endif

namespace {

using namespace save_test;

// The last "<what> <n>" line of the child's output, or -1.
long long last_line(const std::string &out, const std::string &what) {
    long long last = -1;
    size_t at = 0;
    while ((at = out.find(what + " ", at)) != std::string::npos) {
        if (at == 0 || out[at - 1] == '\n') {
            size_t nl = out.find('\n', at);
            if (nl == std::string::npos) break;  // a line cut by the kill does not count
            last = std::stoll(out.substr(at + what.size() + 1, nl - at - what.size() - 1));
        }
        at += what.size();
    }
    return last;
}

struct Loaded {
    bool present = false;
    std::string a, b, detail;
};

Loaded load_slot(Game &g) {
    Loaded l;
    g.file_calls = 0;
    g.reads.clear();
    g.store_params = false;
    // A first look recovers the root and tells whether the slot is there; then its files are read.
    g.ops.clear();
    EXPECT_EQ(auto_load(g, "SLOT"), 0u);
    l.present = g.is_new == 0;
    if (!l.present) return l;
    g.file_calls = 0;
    g.ops = {read_op("A.DAT", 300000), read_op("B.DAT", 70000, TYPE_SECURE)};
    EXPECT_EQ(auto_load(g, "SLOT"), 0u);
    if (g.reads.size() == 2) {
        l.a = g.reads[0];
        l.b = g.reads[1];
        l.detail = g.stat_params.detail;
    }
    return l;
}

long long generation_of(const std::string &bytes) {
    if (bytes.size() < 12 || bytes.compare(0, 4, "gen=") != 0) return -1;
    long long g = std::stoll(bytes.substr(4, 8));
    char fill = static_cast<char>('a' + g % 26);
    for (size_t i = 13; i < bytes.size(); ++i) {
        if (bytes[i] != fill) return -2;  // two generations in one file
    }
    return g;
}

void run_rounds(const std::string &mode, int rounds, const std::string &gamedata, const std::string &root,
                Game &game) {
    std::mt19937 rng(std::random_device{}());
    long long next = 1;
    int killed_mid = 0;
    int interrupted = 0;
    int finished = 0;
    for (int round = 0; round < rounds; ++round) {
        std::string out_path = gamedata + "/child.out";
        PlatformProcess child;
        PlatformSpawnOptions opts;
        opts.stdout_path = out_path;
        std::string err;
        ASSERT_TRUE(platform_process_spawn(&child, {SAVEDATA_CRASH_CHILD, gamedata, mode, std::to_string(next)}, opts,
                                           &err))
            << err;
        if (round % 2 == 0) {
            // Early: in start-up or the first save.
            std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 90));
        } else {
            // Once a save has finished, whatever the child's start-up costs on this machine: from
            // then on the child is nearly always inside a flow, so the kill lands mid-save.
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (last_line(slurp(out_path), "saved") < 0 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
        }
        platform_process_kill(&child);
        PlatformExitStatus st;
        ASSERT_EQ(platform_process_wait(&child, 10000, &st), PLATFORM_WAIT_EXITED);
        platform_process_close(&child);
        ASSERT_TRUE(st.signaled) << "the child ended by itself with " << st.status;
        std::string out = slurp(out_path);
        long long saved = last_line(out, "saved");
        long long deleted = last_line(out, "deleted");
        if (saved >= 0) finished++;
        if (!hidden_entries(root).empty()) interrupted++;  // killed inside a flow: recovery has work
        Loaded l = load_slot(game);
        EXPECT_TRUE(hidden_entries(root).empty()) << "round " << round;
        if (!l.present) {
            // Gone: never saved in this round, or deleted (or being deleted) after its last save.
            EXPECT_TRUE(mode == "delete" || saved < 0) << "round " << round;
            next = std::max(next, saved + 1);
            continue;
        }
        long long ga = generation_of(l.a), gb = generation_of(l.b);
        EXPECT_GE(ga, 0) << "round " << round;
        EXPECT_EQ(ga, gb) << "round " << round;
        EXPECT_EQ(l.detail, "gen=" + std::to_string(ga)) << "round " << round;
        if (saved >= 0) {
            // The last finished save, or the one after it when the kill came after its commit.
            EXPECT_TRUE(ga == saved || ga == saved + 1) << "round " << round << ": " << ga << " after " << saved;
            if (ga == saved + 1) killed_mid++;
        }
        if (mode == "delete" && deleted >= 0 && deleted == saved) {
            EXPECT_EQ(ga, saved + 1) << "round " << round;  // present after its delete: the next save
        }
        next = std::max(ga, saved) + 1;
    }
    std::printf("[crash test] %s: %d rounds, %d after a finished save, %d killed inside a flow, %d after a commit "
                "before its report\n",
                mode.c_str(), rounds, finished, interrupted, killed_mid);
    // Without these the checks above may have had nothing to judge.
    EXPECT_GT(finished, 0) << "no round saw a finished save";
    EXPECT_GT(interrupted + killed_mid, 0) << "no kill landed inside a save";
}

TEST_F(SaveDataTest, AKilledSaverLeavesOneWholeGeneration) {
    run_rounds("save", 16, t.at("gamedata"), root, game);
}

TEST_F(SaveDataTest, AKilledDeleterLeavesTheSaveWholeOrGone) {
    run_rounds("delete", 16, t.at("gamedata"), root, game);
}

}  // namespace
