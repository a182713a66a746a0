// Trophies on real files in a temporary folder: the file's exact bytes, what a file line may hold,
// the platinum rule, unlocks of other processes merged, two processes with two threads each
// unlocking at once, a write that fails part-way, and storage paths that try to leave their root.
#include "online/np.h"
#include "online/np_trophy.h"

#include "nxrl_test_util.h"
#include "runtime/ppu/guest_call.h"

#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace nettest;

namespace {

// These guest addresses lie a page (0x1000) apart, so a test can write a few words or a short name
// at one without touching the next.
constexpr uint32_t G_COMM = 0x10030000u;
constexpr uint32_t G_WORDS = 0x10031000u;   // context id, handle id, platinum id...
// Tests that ask for two records at once put the second one 0x1000 higher, where the first cannot
// reach it.
constexpr uint32_t G_RECORD = 0x10032000u;  // records the library writes

// One call into guest code as the hook saw it: the descriptor address and the first five of its
// eight arguments.
struct HookCall {
    uint32_t opd;
    uint64_t a[5];
};
std::vector<HookCall> g_hook_calls;
// Stands in for running guest code. SetUp installs it as guest_call_hook, so a status callback is
// recorded here and answers 0 instead of needing a real guest function at the address.
uint64_t hook_double(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t, uint64_t,
                     uint64_t) {
    g_hook_calls.push_back({opd, {a1, a2, a3, a4, a5}});
    return 0;
}

// Pairs of trophy id and the "earlier" flag. The tests expect 1 for a trophy found in the file at
// registration and 0 for one unlocked during the run, in the order they were reported.
std::vector<std::pair<uint32_t, uint32_t>> g_heard;
void listener_double(uint32_t id, uint32_t earlier) {
    g_heard.emplace_back(id, earlier);
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as a crash.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text
// can be read back by the next one. The folder must exist already, which is why tests call
// trophy_dir_create first unless an unlock has made it.
void spit(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// Keeps the low 32 bits of a call's 64-bit result, so an error code with its top bit set compares
// equal whatever the upper half holds.
uint32_t r(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// Gives each test its own storage root, guest memory, hook, listener and fixed wall clock. Nothing
// is initialised on the library side: a test calls open_set, or sceNpTrophyInit itself when it
// checks the codes before that.
class Trophies : public GuestMemory {
protected:
    std::string root;
    std::string file;
    uint32_t ctx = 0, handle = 0;

    void SetUp() override {
        GuestMemory::SetUp();
        // mkdtemp writes over the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/vextor_trophy_XXXXXX";
        root = mkdtemp(tmpl);
        setenv("PS3_GAMEDATA_ROOT", root.c_str(), 1);
        trophy_reset();
        trophy_set_register(TROPHY_GAME_COMM_ID, trophy_game_grades(), TROPHY_GAME_COUNT, listener_double);
        file = root + "/trophies/NPWR05213.json";
        guest_call_hook = hook_double;
        nxrltest::use_fake_clock();
        // The wall clock counts seconds and stands still until a test moves it, so the timestamps
        // in the file can be compared exactly.
        nxrltest::g_wall = 1700000000;
        g_hook_calls.clear();
        g_heard.clear();
    }
    void TearDown() override {
        // The hook and the clock are process-wide, so they are taken out again for whatever test
        // runs next. The root variable stays set and is overwritten by the next SetUp.
        guest_call_hook = nullptr;
        nxrl_set_clock_ops(nullptr);
        std::string cmd = "rm -rf " + root;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // Init, a context for the comm id, a handle; registered unless told not to.
    void open_set(const char *comm = "NPWR05213", bool registered = true) {
        // An ASSERT that fails in here returns from this helper alone. The calling test goes on,
        // with ctx or handle possibly still 0.
        ASSERT_EQ(r(call(sceNpTrophyInit_hle)), 0u);
        // Clearing 16 bytes first supplies the terminator, since the copy below leaves it out.
        std::memset(vm_base + G_COMM, 0, 16);
        std::memcpy(vm_base + G_COMM, comm, std::strlen(comm));
        ASSERT_EQ(r(call(sceNpTrophyCreateContext_hle, G_WORDS, G_COMM, 0, 0)), 0u);
        ctx = vm_peek32(G_WORDS);
        ASSERT_EQ(r(call(sceNpTrophyCreateHandle_hle, G_WORDS + 4)), 0u);
        handle = vm_peek32(G_WORDS + 4);
        if (registered) {
            ASSERT_EQ(r(call(sceNpTrophyRegisterContext_hle, ctx, handle, 0x20000, 7, 0)), 0u);
        }
    }
    // The platinum id lands in the word at out (each thread of a test its own).
    uint32_t unlock(uint32_t id, uint32_t out = G_WORDS + 8) {
        // The filler tells a word the call wrote from one it left alone: "no platinum" is written
        // as 0xFFFFFFFF, which must differ from the starting value.
        vm_poke32(out, 0xAAAAAAAAu);
        return r(call(sceNpTrophyUnlockTrophy_hle, ctx, handle, id, out));
    }
    uint32_t platinum_word() { return vm_peek32(G_WORDS + 8); }
};

// Builds the expected text of a whole file, with entries in the order given. The comma goes in
// front of each entry but the first, so an empty list yields the same text as a record without
// unlocks.
std::string entries(std::initializer_list<std::pair<uint32_t, uint64_t>> list) {
    std::string s = "{\n  \"trophies\": [";
    bool first = true;
    for (auto [id, t] : list) {
        s += (first ? "" : ",") + std::string("\n    { \"id\": ") + std::to_string(id) + ", \"timestamp\": " + std::to_string(t) + " }";
        first = false;
    }
    return s + "\n  ]\n}\n";
}

}  // namespace

TEST_F(Trophies, TheFileHasItsExactFormAndGrowsWithEachUnlock) {
    // A count of 57 with nothing unlocked still prints an empty list: the text depends on the
    // unlocked trophies, not on the size of the set.
    TrophyRecord empty{};
    empty.count = 57;
    EXPECT_EQ(trophy_file_text(&empty), "{\n  \"trophies\": [\n  ]\n}\n");
    open_set();
    EXPECT_EQ(unlock(5), 0u);
    EXPECT_EQ(platinum_word(), 0xFFFFFFFFu);
    EXPECT_EQ(slurp(file), "{\n  \"trophies\": [\n    { \"id\": 5, \"timestamp\": 1700000000 }\n  ]\n}\n");
    // Moving the clock shows that the second entry takes the new time while the first keeps the
    // one it was written with.
    nxrltest::g_wall = 1700000123;
    EXPECT_EQ(unlock(12), 0u);
    EXPECT_EQ(slurp(file), entries({{5, 1700000000}, {12, 1700000123}}));
    // Unlocking 12 again is refused. The listener's list further down has just two pairs, so the
    // refusal is not reported as an unlock either.
    EXPECT_EQ(unlock(12), 0x80022915u);
    EXPECT_FALSE(exists(file + ".tmp"));
    EXPECT_TRUE(exists(file + ".lock")) << "the lock file stays";
    EXPECT_EQ(g_heard, (std::vector<std::pair<uint32_t, uint32_t>>{{5, 0}, {12, 0}}));
    // The registration called the status callback at once with 3, and queued the 8 for later.
    ASSERT_EQ(g_hook_calls.size(), 1u);
    EXPECT_EQ(g_hook_calls[0].opd, 0x20000u);
    EXPECT_EQ(g_hook_calls[0].a[0], ctx);
    EXPECT_EQ(g_hook_calls[0].a[1], 3u);
    EXPECT_EQ(g_hook_calls[0].a[4], 7u);
}

TEST_F(Trophies, FileLinesAreReadByTheirFieldsAndBadOnesIgnored) {
    ASSERT_TRUE(trophy_dir_create());
    // The file must be in place before open_set, because registration reads it. Id 200 lies
    // outside the set of 57, id 4 has no time, id 9 lacks the usual spacing, and the last two
    // lines hold no usable id.
    spit(file, "{\n  \"trophies\": [\n    { \"id\": 200, \"timestamp\": 5 },\n    { \"id\": 4 },\n"
               "    {\"id\": 9, \"timestamp\": 1600000000},\n garbage\n    { \"id\": x }\n  ]\n}\n");
    open_set();
    ASSERT_EQ(r(call(sceNpTrophyGetTrophyInfo_hle, ctx, handle, 4, G_RECORD, G_RECORD + 0x1000)), 0u);
    EXPECT_EQ(vm_peek64(G_RECORD + 0x1000), 0u) << "an unknown time is not written";
    // The data record holds the time in its first 8 bytes, then the id at 8 and the unlocked flag
    // as a byte at 12.
    EXPECT_EQ(vm_peek32(G_RECORD + 0x1000 + 8), 4u);
    EXPECT_EQ(vm_peek8(G_RECORD + 0x1000 + 12), 1u);
    EXPECT_EQ(vm_peek32(G_RECORD), 4u);
    EXPECT_EQ(vm_peek32(G_RECORD + 4), 4u) << "bronze";
    EXPECT_EQ(get_text(G_RECORD + 8), "Trophy 4");
    // The name starts at 8 and the description at 136, which leaves 128 bytes for the name.
    EXPECT_EQ(get_text(G_RECORD + 136), "Trophy #4 description");
    ASSERT_EQ(r(call(sceNpTrophyGetTrophyInfo_hle, ctx, handle, 9, 0, G_RECORD + 0x1000)), 0u);
    // Seconds become microseconds and are shifted by 62135596800 seconds, the span from the year 1
    // to 1970. For id 9 that gives 1600000000000000 + 62135596800000000 = 63735596800000000.
    EXPECT_EQ(vm_peek64(G_RECORD + 0x1000), 1600000000ull * 1000000ull + 62135596800000000ull);
    // Ids run from 0 to 56, so 57 is the first one past the end.
    EXPECT_EQ(r(call(sceNpTrophyGetTrophyInfo_hle, ctx, handle, 57, G_RECORD, 0)), 0x80551603u);
    ASSERT_EQ(r(call(sceNpTrophyGetTrophyUnlockState_hle, ctx, handle, G_RECORD, G_RECORD + 16)), 0u);
    // One bit per id, counted from the lowest: 4 and 9 give 0x10 + 0x200 = 0x210. The separate
    // word holds the size of the set, not the number unlocked.
    EXPECT_EQ(vm_peek32(G_RECORD), (1u << 4) | (1u << 9));
    EXPECT_EQ(vm_peek32(G_RECORD + 16), 57u);
    EXPECT_EQ(g_heard, (std::vector<std::pair<uint32_t, uint32_t>>{{4, 1}, {9, 1}}));
}

TEST_F(Trophies, TheLastRegularTrophyUnlocksThePlatinumWithTheSameTime) {
    ASSERT_TRUE(trophy_dir_create());
    std::string text = "{\n  \"trophies\": [";
    // Leaves 55 of the 56 regular trophies unlocked, so that 30 is the one still missing.
    for (uint32_t id = 1; id < 57; id++) {
        if (id == 30) continue;
        text += std::string(id == 1 ? "" : ",") + "\n    { \"id\": " + std::to_string(id) + ", \"timestamp\": 1 }";
    }
    spit(file, text + "\n  ]\n}\n");
    open_set();
    EXPECT_EQ(unlock(0), 0x80022914u) << "the platinum is never unlocked directly";
    // Registration reported the 55 trophies from the file. Dropping them leaves the two new
    // unlocks to compare.
    g_heard.clear();
    nxrltest::g_wall = 1700000999;
    ASSERT_EQ(unlock(30), 0u);
    EXPECT_EQ(platinum_word(), 0u);
    // The file is ordered by id, not by time of unlock, so the platinum stands first although it
    // came last.
    EXPECT_NE(slurp(file).find("\n    { \"id\": 0, \"timestamp\": 1700000999 },\n    { \"id\": 1, "), std::string::npos);
    EXPECT_NE(slurp(file).find("{ \"id\": 30, \"timestamp\": 1700000999 }"), std::string::npos);
    // The listener hears of the trophy that was asked for before the platinum it brought.
    EXPECT_EQ(g_heard, (std::vector<std::pair<uint32_t, uint32_t>>{{30, 0}, {0, 0}}));
    ASSERT_EQ(r(call(sceNpTrophyGetGameProgress_hle, ctx, handle, G_RECORD)), 0u);
    EXPECT_EQ(vm_peek32(G_RECORD), 100u);
    ASSERT_EQ(r(call(sceNpTrophyGetGameInfo_hle, ctx, handle, G_RECORD, G_RECORD + 0x1000)), 0u);
    // The total comes first and the counts per grade follow; they must add up to it: 1 + 2 + 2 +
    // 52 = 57.
    EXPECT_EQ(vm_peek32(G_RECORD), 57u);
    EXPECT_EQ(vm_peek32(G_RECORD + 4), 1u);
    EXPECT_EQ(vm_peek32(G_RECORD + 8), 2u);
    EXPECT_EQ(vm_peek32(G_RECORD + 12), 2u);
    EXPECT_EQ(vm_peek32(G_RECORD + 16), 52u);
    EXPECT_EQ(get_text(G_RECORD + 20), "PS3 Game");
    EXPECT_EQ(vm_peek32(G_RECORD + 0x1000), 57u);
    EXPECT_EQ(vm_peek32(G_RECORD + 0x1000 + 4), 1u);
}

TEST_F(Trophies, ProgressIsAWholePercentOfTheSet) {
    ASSERT_TRUE(trophy_dir_create());
    std::string text = "{\n  \"trophies\": [";
    // 19 of 57 is a third: 1900 / 57 = 33.33, of which the whole part 33 is reported.
    for (uint32_t id = 1; id <= 19; id++) text += std::string(id == 1 ? "" : ",") + "\n    { \"id\": " + std::to_string(id) + ", \"timestamp\": 1 }";
    spit(file, text + "\n  ]\n}\n");
    open_set();
    ASSERT_EQ(r(call(sceNpTrophyGetGameProgress_hle, ctx, handle, G_RECORD)), 0u);
    EXPECT_EQ(vm_peek32(G_RECORD), 33u);
}

TEST_F(Trophies, AnUnlockMergesWhatAnotherProcessUnlockedMeanwhile) {
    open_set();
    ASSERT_EQ(unlock(5), 0u);
    // Another runner wrote 9 and 5 since.
    spit(file, entries({{5, 1700000000}, {9, 1650000000}}));
    // This context was registered before 9 appeared in the file, so the "already unlocked" code
    // shows that an unlock reads the file again before it decides.
    EXPECT_EQ(unlock(9), 0x80022915u);
    ASSERT_EQ(unlock(10), 0u);
    // Entry 9 keeps the other writer's time, and 10 is added beside it. Writing from memory alone
    // would have lost 9.
    EXPECT_EQ(slurp(file), entries({{5, 1700000000}, {9, 1650000000}, {10, 1700000000}}));
}

TEST_F(Trophies, TwoProcessesWithTwoThreadsEachLoseNoUnlock) {
    // Two sets: the game's (the last regular unlock brings the platinum) and a set of 128 without a
    // grade table.
    const struct {
        const char *comm;
        uint32_t first, last;  // unlocked ids
        size_t expected;
    } sets[] = {{"NPWR05213", 1, 56, 57}, {"NPWR00001", 0, 127, 128}};
    for (const auto &set : sets) {
        pid_t children[2];
        for (int p = 0; p < 2; p++) {
            children[p] = fork();
            ASSERT_GE(children[p], 0);
            if (children[p] == 0) {
                // The child starts with a copy of the parent's trophy state, so it resets that and
                // registers the set anew, here without a listener.
                trophy_reset();
                trophy_set_register(TROPHY_GAME_COMM_ID, trophy_game_grades(), TROPHY_GAME_COUNT, nullptr);
                open_set(set.comm);
                std::atomic<int> failures{0};
                auto work = [&](int lane) {
                    for (uint32_t id = set.first; id <= set.last; id++) {
                        // The remainder by 4 picks one thread for each id: process 0 takes
                        // remainders 0 and 1, process 1 takes 2 and 3. Id 7, for example, has
                        // remainder 3 and goes to process 1, lane 1.
                        if (static_cast<int>(id % 4) != p * 2 + lane) continue;
                        uint32_t rc = unlock(id, G_WORDS + 16 + 4 * static_cast<uint32_t>(lane));
                        // The platinum may already have come with another lane's last unlock.
                        if (rc != 0 && rc != 0x80022915u) failures++;
                    }
                };
                std::thread a(work, 0), b(work, 1);
                a.join();
                b.join();
                // The child leaves through _exit so that it runs neither the rest of the test
                // program nor TearDown, which would delete the folder the other process is still
                // writing to.
                _exit(failures.load() == 0 ? 0 : 1);
            }
        }
        for (pid_t c : children) {
            int status = 0;
            ASSERT_EQ(waitpid(c, &status, 0), c);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << set.comm;
        }
        std::string text = slurp(root + "/trophies/" + set.comm + ".json");
        size_t count = 0;
        // Counts the id keys. Stepping one character past a match keeps find from returning the
        // same one again.
        for (size_t at = 0; (at = text.find("\"id\":", at)) != std::string::npos; at++) count++;
        // The first set gives 56 unlocks plus the platinum. The second has ids 0 to 127 and no
        // grade table, so 0 is unlocked directly like the others.
        EXPECT_EQ(count, set.expected) << set.comm;
        EXPECT_NE(text.find("{ \"id\": 0,"), std::string::npos) << set.comm;
    }
}

TEST_F(Trophies, AWriteThatFailsLeavesTheFileAsItWasAndNoTemporary) {
    open_set();
    ASSERT_EQ(unlock(5), 0u);
    std::string before = slurp(file);
    // The size limit set below cannot be raised again by an ordinary process, so the failing write
    // is made in a child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default, passing the size limit kills the process with SIGXFSZ. Once the signal is
        // ignored, the write returns an error the library can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // The second entry needs 42 more bytes with its comma and line break, so ten spare bytes
        // let the write begin and then run out.
        rlimit lim{static_cast<rlim_t>(before.size() + 10), static_cast<rlim_t>(before.size() + 10)};
        setrlimit(RLIMIT_FSIZE, &lim);
        _exit(unlock(6) == 0x8055160Eu ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(slurp(file), before);
    EXPECT_FALSE(exists(file + ".tmp"));
    // This process's context kept its state, and a later unlock still works.
    ASSERT_EQ(unlock(6), 0u);
    EXPECT_EQ(slurp(file), entries({{5, 1700000000}, {6, 1700000000}}));
}

TEST_F(Trophies, AStoragePathIsAConfinedGuestPathOrNothingChanges) {
    std::string hdd0 = root + "/hdd0";
    setenv("PS3_HDD0_ROOT", hdd0.c_str(), 1);
    // The rows share one state and run in order, before Init. The last row must come after the
    // accepted path, as it shows that a refusal does not replace it.
    const struct {
        const char *path;  // null: the null pointer
        uint32_t result;
    } cases[] = {
        {"/dev_hdd0/../../escape", 0x80551603u},
        {"/dev_hdd0/home/../../../escape", 0x80551603u},
        {"../../escape", 0x80551603u},
        {nullptr, 0u},
        {"/dev_hdd0/home/00000001/trophy", 0u},
        {"/dev_hdd0/../../escape", 0x80551603u},  // a refusal after an accepted path keeps it
    };
    for (const auto &k : cases) {
        if (k.path != nullptr) put_text(G_TEXT, k.path);
        EXPECT_EQ(r(call(sceNpTrophySetStoragePath_hle, k.path != nullptr ? G_TEXT : 0)), k.result)
            << (k.path ? k.path : "null");
    }
    // Unterminated at the top of guest memory, and outside it.
    std::memset(vm_base + 0xFFFFFFF0u, 'a', 16);
    EXPECT_EQ(r(call(sceNpTrophySetStoragePath_hle, 0xFFFFFFF0u)), 0x80551603u);
    open_set();
    ASSERT_EQ(unlock(3), 0u);
    // The /dev_hdd0 part is replaced by the folder in PS3_HDD0_ROOT, and the path set before Init
    // is still in force afterwards.
    EXPECT_TRUE(exists(hdd0 + "/home/00000001/trophy/NPWR05213.json"));
    EXPECT_FALSE(exists(root + "/escape"));
    EXPECT_FALSE(exists(root + "/../escape"));
    EXPECT_FALSE(exists(file));
}

TEST_F(Trophies, CallsAnswerTheirCodesInTheirOrder) {
    // Nothing is initialised yet, and that code comes first.
    EXPECT_EQ(r(call(sceNpTrophyCreateHandle_hle, G_WORDS)), 0x80551601u);
    EXPECT_EQ(r(call(sceNpTrophyTerm_hle)), 0x80551601u);
    ASSERT_EQ(r(call(sceNpTrophyInit_hle)), 0u);
    EXPECT_EQ(r(call(sceNpTrophyInit_hle)), 0x80551602u);
    put_text(G_COMM, "NPWr05213");
    EXPECT_EQ(r(call(sceNpTrophyCreateContext_hle, G_WORDS, G_COMM, 0, 0)), 0x80551603u) << "lower case";
    put_text(G_COMM, "NPWR05213");
    EXPECT_EQ(r(call(sceNpTrophyCreateContext_hle, 0, G_COMM, 0, 0)), 0x80551603u);
    // Just 8 bytes remain from this address to the end of guest memory, fewer than the id needs.
    EXPECT_EQ(r(call(sceNpTrophyCreateContext_hle, G_WORDS, 0xFFFFFFF8u, 0, 0)), 0x80551603u) << "outside memory";
    // Context ids count up from 1, the same comm id may be used again, and a fifth context is
    // refused.
    for (uint32_t i = 1; i <= 4; i++) {
        ASSERT_EQ(r(call(sceNpTrophyCreateContext_hle, G_WORDS, G_COMM, 0, 0)), 0u);
        EXPECT_EQ(vm_peek32(G_WORDS), i);
    }
    EXPECT_EQ(r(call(sceNpTrophyCreateContext_hle, G_WORDS, G_COMM, 0, 0)), 0x80551604u);
    ASSERT_EQ(r(call(sceNpTrophyCreateHandle_hle, G_WORDS + 4)), 0u);
    uint32_t h = vm_peek32(G_WORDS + 4);
    EXPECT_EQ(r(call(sceNpTrophyGetGameInfo_hle, 1, h, G_RECORD, 0)), 0x80551607u) << "not registered";
    EXPECT_EQ(r(call(sceNpTrophyRegisterContext_hle, 9, h, 0x20000, 0, 0)), 0x80551605u);
    EXPECT_EQ(r(call(sceNpTrophyRegisterContext_hle, 1, 3, 0x20000, 0, 0)), 0x80551606u);
    EXPECT_EQ(r(call(sceNpTrophyRegisterContext_hle, 1, h, 0, 0, 0)), 0x80551603u);
    // Registration has to call the status callback. Without a hook it fails, and it must leave the
    // context unregistered: the next attempt succeeds instead of answering "already registered".
    guest_call_hook = nullptr;
    EXPECT_EQ(r(call(sceNpTrophyRegisterContext_hle, 1, h, 0x20000, 0, 0)), 0x805516FFu);
    guest_call_hook = hook_double;
    ASSERT_EQ(r(call(sceNpTrophyRegisterContext_hle, 1, h, 0x20000, 0, 0)), 0u);
    EXPECT_EQ(r(call(sceNpTrophyRegisterContext_hle, 1, h, 0x20000, 0, 0)), 0x8055160Cu);
    EXPECT_EQ(r(call(sceNpTrophyGetRequiredDiskSpace_hle, 1, h, G_RECORD)), 0u);
    EXPECT_EQ(vm_peek64(G_RECORD), 1048576u);
    // The size is a 64-bit value, and from 0xFFFFFFFC there is room for 4 bytes.
    EXPECT_EQ(r(call(sceNpTrophyGetRequiredDiskSpace_hle, 1, h, 0xFFFFFFFCu)), 0x80551603u);
    EXPECT_EQ(r(call(sceNpTrophyGetTrophyUnlockState_hle, 1, h, G_RECORD, 0)), 0x80551603u);
    EXPECT_EQ(r(call(sceNpTrophyGetGameProgress_hle, 1, h, 0)), 0x80551603u);
    EXPECT_EQ(r(call(sceNpTrophyUnlockTrophy_hle, 1, 4, 1, 0)), 0x80551606u);
    EXPECT_EQ(r(call(sceNpTrophyUnlockTrophy_hle, 1, h, 57, 0)), 0x80551603u);
    // Context 2 exists but was never registered, which gives a different code from an unknown
    // context such as 9 above.
    EXPECT_EQ(r(call(sceNpTrophyUnlockTrophy_hle, 2, h, 1, 0)), 0x80551607u);
    EXPECT_EQ(r(call(sceNpTrophyDestroyHandle_hle, 4)), 0x80551606u);
    EXPECT_EQ(r(call(sceNpTrophyDestroyContext_hle, 1)), 0u);
    EXPECT_EQ(r(call(sceNpTrophyDestroyContext_hle, 1)), 0x80551605u);
    // Term succeeds although contexts 2 to 4 and the handle are still open. Afterwards "not
    // initialised" is the answer, even for a context that existed until then.
    EXPECT_EQ(r(call(sceNpTrophyTerm_hle)), 0u);
    EXPECT_EQ(r(call(sceNpTrophyGetGameProgress_hle, 2, h, G_RECORD)), 0x80551601u);
}

// A plain test without the fixture: it computes a path and creates nothing. The variable has to be
// removed because earlier tests in the process may have left it set. The file name drops the "_00"
// suffix.
TEST(TrophyFolder, WithoutARootTheFilesLieUnderTheWorkingFolder) {
    unsetenv("PS3_GAMEDATA_ROOT");
    trophy_reset();
    EXPECT_EQ(trophy_file_path("NPWR05213_00"), "gamedata/trophies/NPWR05213.json");
}
