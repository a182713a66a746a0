// Hostile arguments to the NP libraries: each library's required pointers outside guest memory
// (records that would run past its end, words at its last bytes) get that library's code and
// nothing is written; then every sceNp row of the registration list is called with every argument
// at the edges of the guest window, which must end in a result, never a host fault (this test runs
// under the sanitizers).
#include "online/np.h"
#include "online/np_trophy.h"

#include "nxrl_test_util.h"
#include "runtime/hle/hle.h"
#include "runtime/ppu/guest_call.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"

#include <fstream>
#include <functional>
#include <set>

using namespace nettest;

namespace {

// Checks how the NP handlers treat guest pointers that cannot hold what they should point to. The
// fixture supplies a fresh data folder, a fake clock, a hook that swallows guest calls and a 0x5A
// pattern over the last 16 guest bytes. One test first builds contexts, a handle and stored data,
// so that calls taking those ids get past the id to the pointer, then runs a table of calls and
// compares code, pattern and stored state. The other walks the registration list, passes one edge
// value in all eight arguments and judges just the range of the result.
constexpr uint32_t TOP_RECORD = 0xFFFFFFF0u;  // 16 bytes before the end: too short for the records used
// Two bytes are left from here, so the last byte of a four-byte word would fall at 0x100000001,
// outside a 32-bit address. In the 0x5A pattern these two are indexes 14 and 15, so a partial
// write shows there.
constexpr uint32_t TOP_WORD = 0xFFFFFFFEu;    // too short for a word
constexpr uint32_t G_COMM = 0x10020000u;
// Results sit at fixed offsets: the 16-bit matching context at 0, then 32-bit words for the TUS
// context at 4, signaling at 8, trophy context at 12, trophy handle at 16 and the unlock's output
// at 20. Offset 64 is scratch space clear of those ids.
constexpr uint32_t G_WORDS = 0x10021000u;
constexpr uint32_t G_NPID = 0x10022000u;

// Answers 0 for whatever address is to be called, so made-up callbacks such as 0x20000 need no
// guest code behind them.
uint64_t hook_none(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}

class NpHostile : public GuestMemory {
protected:
    // Temporary folder handed to the code through PS3_GAMEDATA_ROOT; created in SetUp and deleted
    // with its contents in TearDown.
    std::string root;

    void SetUp() override {
        // Has to come first: it reserves guest memory, and the writes below go through vm_base.
        GuestMemory::SetUp();
        // Settings from the developer's own shell would otherwise decide whether the client goes
        // online and under which name.
        for (const char *v : {"PS3_NET_ONLINE", "NXRL_SERVER", "PS3_NP_ONLINE_ID"}) unsetenv(v);
        // mkdtemp replaces the six X's in place, so the template has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/vextor_np_hostile_XXXXXX";
        root = mkdtemp(tmpl);
        setenv("PS3_GAMEDATA_ROOT", root.c_str(), 1);
        nxrl_client_reset();
        trophy_reset();
        nxrltest::use_fake_clock();
        guest_call_hook = hook_none;
        // The 16 bytes are zeroed before the nine characters go in, so the id is followed by NULs
        // whatever the memory held.
        std::memset(vm_base + G_COMM, 0, 16);
        std::memcpy(vm_base + G_COMM, "NPWR05213", 9);
        // The same 36-byte record serves as an id argument and, in the first test, as the data
        // block stored in a TUS slot.
        std::memset(vm_base + G_NPID, 0, 36);
        std::memcpy(vm_base + G_NPID, "Someone", 7);
        std::memset(vm_base + TOP_RECORD, 0x5A, 16);
    }
    void TearDown() override {
        guest_call_hook = nullptr;
        nxrl_client_reset();
        nxrl_set_clock_ops(nullptr);
        std::string cmd = "rm -rf " + root;
        // A failed removal fails the test, so temporary folders do not pile up unnoticed.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        unsetenv("PS3_GAMEDATA_ROOT");
    }
    // Reads a whole file as bytes. A file that cannot be opened gives an empty string, which is
    // why the caller first asserts that its snapshot is not empty.
    static std::string slurp(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // True while all 16 bytes still hold 0x5A. It depends on the pattern having been written again
    // just before the call under test.
    bool top_untouched() {
        for (uint32_t i = 0; i < 16; i++)
            if (vm_base[TOP_RECORD + i] != 0x5A) return false;
        return true;
    }
};

}  // namespace

TEST_F(NpHostile, EachLibraryAnswersItsCodeForPointersPastTheEndOfGuestMemory) {
    // The libraries are started first and asserted, because a call refused for a library that is
    // not running would say nothing about its pointers.
    ASSERT_EQ(r32(call(sceNpInit_hle, 0x40000, 0)), 0u);
    ASSERT_EQ(r32(call(sceNpMatching2Init_hle)), 0u);
    ASSERT_EQ(r32(call(sceNpTusInit_hle)), 0u);
    ASSERT_EQ(r32(call(sceNpSignalingInit_hle)), 0u);
    ASSERT_EQ(r32(call(sceNpCommerce2Init_hle)), 0u);
    ASSERT_EQ(r32(call(sceNpTrophyInit_hle)), 0u);
    ASSERT_EQ(r32(call(sceNpMatching2CreateContext_hle, 0, G_COMM, 0, G_WORDS)), 0u);
    // The matching context id is read as 16 bits, while the TUS, signaling and trophy ids below
    // are 32-bit words.
    uint32_t m2 = vm_peek16(G_WORDS);
    // The lookup calls hand back their ids as the result itself, not through an output pointer;
    // the transaction is made from the title context.
    uint32_t lookup_title = r32(call(sceNpLookupCreateTitleCtx_hle, G_COMM, G_NPID));
    uint32_t lookup_tx = r32(call(sceNpLookupCreateTransactionCtx_hle, lookup_title));
    ASSERT_EQ(r32(call(sceNpTusCreateCtx_hle, G_WORDS + 4)), 0u);
    uint32_t tus = vm_peek32(G_WORDS + 4);
    ASSERT_EQ(r32(call(sceNpSignalingCreateCtx_hle, G_NPID, 0x20000, 0, G_WORDS + 8)), 0u);
    uint32_t sig = vm_peek32(G_WORDS + 8);
    // Fills slot 2 with 36 bytes, so the later "tus get data" cases name a slot that holds data
    // and the bad output pointer is what is left to refuse.
    ASSERT_EQ(r32(call(sceNpTusSetData_hle, tus, 2, G_NPID, 36, 0)), 0u);
    // A registered trophy set with one unlock already in its file.
    trophy_set_register(TROPHY_GAME_COMM_ID, trophy_game_grades(), TROPHY_GAME_COUNT, nullptr);
    ASSERT_EQ(r32(call(sceNpTrophyCreateContext_hle, G_WORDS + 12, G_COMM, 0, 0)), 0u);
    uint32_t trophy = vm_peek32(G_WORDS + 12);
    ASSERT_EQ(r32(call(sceNpTrophyCreateHandle_hle, G_WORDS + 16)), 0u);
    uint32_t handle = vm_peek32(G_WORDS + 16);
    ASSERT_EQ(r32(call(sceNpTrophyRegisterContext_hle, trophy, handle, 0x20000, 0, 0)), 0u);
    // Trophy 3 is unlocked here so the file has content to compare; trophy 4 stays locked for the
    // refused unlock in the table.
    ASSERT_EQ(r32(call(sceNpTrophyUnlockTrophy_hle, trophy, handle, 3, G_WORDS + 20)), 0u);
    const std::string trophy_file = trophy_file_path(TROPHY_GAME_COMM_ID);
    const std::string trophies_before = slurp(trophy_file);
    ASSERT_NE(trophies_before, "");

    struct Case {
        const char *what;
        // A std::function, because rows that need the ids made above capture them by value while
        // the others capture nothing.
        std::function<uint64_t()> row;
        // The expected code depends on the library: core, basic and lookup share 0x8002AA03, while
        // util, TUS, signaling, commerce, matching and trophy have one each. A few rows pass 0 for
        // a required pointer instead of a high address, such as "basic presence", and expect the
        // same code as their neighbours.
        uint32_t code;
    } cases[] = {
        {"core GetNpId", [] { return call(sceNpGetNpId_hle, 0, TOP_RECORD); }, 0x8002AA03u},
        {"core GetOnlineId", [] { return call(sceNpGetOnlineId_hle, 0, TOP_RECORD); }, 0x8002AA03u},
        {"core GetOnlineName", [] { return call(sceNpGetOnlineName_hle, 0, TOP_RECORD); }, 0x8002AA03u},
        {"core GetUserProfile", [] { return call(sceNpGetUserProfile_hle, 0, TOP_RECORD); }, 0x8002AA03u},
        {"core GetAccountAge", [] { return call(sceNpGetAccountAge_hle, 0, TOP_WORD); }, 0x8002AA03u},
        {"core GetMyLanguages", [] { return call(sceNpGetMyLanguages_hle, 0xFFFFFFF8u); }, 0x8002AA03u},
        {"core ManagerGetStatus", [] { return call(sceNpManagerGetStatus_hle, TOP_WORD); }, 0x8002AA03u},
        {"core ManagerGetNpId", [] { return call(sceNpManagerGetNpId_hle, TOP_RECORD); }, 0x8002AA03u},
        {"core ManagerGetOnlineId", [] { return call(sceNpManagerGetOnlineId_hle, TOP_RECORD); }, 0x8002AA03u},
        {"basic friend count", [] { return call(sceNpBasicGetFriendListEntryCount_hle, TOP_WORD); }, 0x8002AA03u},
        {"basic block count", [] { return call(sceNpBasicGetBlockListEntryCount_hle, TOP_WORD); }, 0x8002AA03u},
        {"basic presence", [] { return call(sceNpBasicSetPresence_hle, 0); }, 0x8002AA03u},
        {"util bandwidth status", [] { return call(sceNpUtilBandwidthTestGetStatus_hle, TOP_RECORD); }, 0x80022502u},
        {"util GetNpEnv", [] { return call(sceNpUtilGetNpEnv_hle, TOP_WORD); }, 0x80022502u},
        {"util CheckOnlineId", [] { return call(sceNpUtilCheckOnlineId_hle, 0); }, 0x80022502u},
        {"util CmpNpId", [] { return call(sceNpUtilCmpNpId_hle, TOP_RECORD, G_NPID); }, 0x80022502u},
        {"util CmpNpIdInOrder", [] { return call(sceNpUtilCmpNpIdInOrder_hle, G_NPID, G_NPID, TOP_WORD); }, 0x80022502u},
        {"lookup user profile", [=] { return call(sceNpLookupUserProfile_hle, lookup_tx, TOP_RECORD); }, 0x8002AA03u},
        {"lookup profile info", [=] { return call(sceNpLookupUserProfile_hle, lookup_tx, G_NPID, TOP_RECORD); }, 0x8002AA03u},
        {"lookup profile country",
         [=] { return call(sceNpLookupUserProfile_hle, lookup_tx, G_NPID, G_WORDS + 64, 0, 0, TOP_WORD); }, 0x8002AA03u},
        {"lookup avatar", [=] { return call(sceNpLookupAvatarImage_hle, lookup_tx, 0, TOP_RECORD); }, 0x8002AA03u},
        {"lookup poll", [=] { return call(sceNpLookupPollAsync_hle, lookup_tx, TOP_WORD); }, 0x8002AA03u},
        {"core rating flag", [] { return call(sceNpManagerGetContentRatingFlag_hle, 0, TOP_WORD); }, 0x8002AA03u},
        {"core chat flag", [] { return call(sceNpManagerGetChatRestrictionFlag_hle, TOP_WORD); }, 0x8002AA03u},
        {"basic invitation", [] { return call(sceNpBasicRecvInGameInvitation_hle, 0, 0, TOP_WORD); }, 0x8002AA03u},
        {"basic history", [] { return call(sceNpBasicAddPlayersHistoryAsync_hle, G_NPID, 1, 0, TOP_WORD); }, 0x8002AA03u},
        {"util parental info", [] { return call(sceNpUtilGetParentalControlInfo_hle, 0, TOP_WORD); }, 0x80022502u},
        {"tus context", [] { return call(sceNpTusCreateCtx_hle, TOP_WORD); }, 0x80022E03u},
        {"tus variable", [=] { return call(sceNpTusGetVariable_hle, tus, G_NPID, 1, TOP_RECORD); }, 0x80022E03u},
        {"tus slot list", [=] { return call(sceNpTusDeleteMultiSlotVariable_hle, tus, TOP_RECORD, 100); }, 0x80022E03u},
        {"tus data", [=] { return call(sceNpTusSetData_hle, tus, 1, TOP_RECORD, 64, 0); }, 0x80022E03u},
        {"tus data info", [=] { return call(sceNpTusSetData_hle, tus, 1, G_NPID, 36, TOP_RECORD); }, 0x80022E03u},
        {"tus try-and-set out", [=] { return call(sceNpTusTryAndSetVariable_hle, tus, 5, G_NPID, 9, TOP_RECORD); }, 0x80022E03u},
        {"tus add-and-get out", [=] { return call(sceNpTusAddAndGetVariable_hle, tus, 6, 9, TOP_RECORD); }, 0x80022E03u},
        {"tus get data out", [=] { return call(sceNpTusGetData_hle, tus, G_NPID, 2, TOP_RECORD, 36); }, 0x80022E03u},
        {"tus get data size", [=] { return call(sceNpTusGetData_hle, tus, G_NPID, 2, 0, 0, TOP_WORD); }, 0x80022E03u},
        {"tus get data info", [=] { return call(sceNpTusGetData_hle, tus, G_NPID, 2, 0, 0, 0, TOP_RECORD); }, 0x80022E03u},
        {"signaling context", [] { return call(sceNpSignalingCreateCtx_hle, G_NPID, 0x20000, 0, TOP_WORD); }, 0x80022A03u},
        {"signaling info", [=] { return call(sceNpSignalingGetConnectionInfo_hle, sig, 1, TOP_RECORD); }, 0x80022A03u},
        {"signaling status", [=] { return call(sceNpSignalingGetConnectionStatus_hle, sig, 1, 0, 0, 0xFFFFFFFFu); }, 0x80022A03u},
        {"signaling local info", [] { return call(sceNpSignalingGetLocalNetInfo_hle, 0, 0xFFFFFFFFu); }, 0x80022A03u},
        {"signaling peer info", [=] { return call(sceNpSignalingGetPeerNetInfo_hle, sig, 1, 0, 0xFFFFFFFFu); }, 0x80022A03u},
        {"commerce context", [] { return call(sceNpCommerce2CreateCtx_hle, 1, G_NPID, 0x20000, TOP_WORD); }, 0x80024402u},
        {"commerce result", [] { return call(sceNpCommerce2GetResult_hle, 1, TOP_WORD); }, 0x80024402u},
        {"commerce session info", [] { return call(sceNpCommerce2GetSessionInfo_hle, 1, TOP_RECORD); }, 0x80024402u},
        {"matching communication id", [] { return call(sceNpMatching2CreateContext_hle, 0, TOP_WORD, 0, G_WORDS); }, 0x80022C03u},
        {"matching context out", [] { return call(sceNpMatching2CreateContext_hle, 0, G_COMM, 0, 0xFFFFFFFFu); }, 0x80022C03u},
        {"matching option", [=] { return call(sceNpMatching2SetDefaultRequestOptParam_hle, m2, 0xFFFFFFFCu); }, 0x80022C03u},
        {"matching event data", [=] { return call(sceNpMatching2GetEventData_hle, m2, 1, 0, 16); }, 0x80022C03u},
        {"matching signaling status",
         [=] { return call(sceNpMatching2SignalingGetConnectionStatus_hle, m2, 1, 1, TOP_WORD); }, 0x80022C03u},
        {"matching signaling port",
         [=] { return call(sceNpMatching2SignalingGetConnectionStatus_hle, m2, 1, 1, 0, 0, 0xFFFFFFFFu); }, 0x80022C03u},
        {"matching ping room", [=] { return call(sceNpMatching2SignalingGetPingInfo_hle, m2, TOP_WORD); }, 0x80022C03u},
        {"trophy context out", [] { return call(sceNpTrophyCreateContext_hle, TOP_WORD, G_COMM, 0, 0); }, 0x80551603u},
        {"trophy communication id", [] { return call(sceNpTrophyCreateContext_hle, G_WORDS, TOP_WORD, 0, 0); }, 0x80551603u},
        {"trophy handle out", [] { return call(sceNpTrophyCreateHandle_hle, TOP_WORD); }, 0x80551603u},
        {"trophy storage path", [] { return call(sceNpTrophySetStoragePath_hle, 0xFFFFFFFFu); }, 0x80551603u},
        {"trophy game details", [=] { return call(sceNpTrophyGetGameInfo_hle, trophy, handle, TOP_RECORD); }, 0x80551603u},
        {"trophy game data", [=] { return call(sceNpTrophyGetGameInfo_hle, trophy, handle, 0, TOP_RECORD); }, 0x80551603u},
        {"trophy details", [=] { return call(sceNpTrophyGetTrophyInfo_hle, trophy, handle, 3, TOP_RECORD); }, 0x80551603u},
        {"trophy data", [=] { return call(sceNpTrophyGetTrophyInfo_hle, trophy, handle, 3, 0, TOP_WORD); }, 0x80551603u},
        {"trophy unlock platinum out",
         [=] { return call(sceNpTrophyUnlockTrophy_hle, trophy, handle, 4, TOP_WORD); }, 0x80551603u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Written afresh for each row, so a stray write by one case is not blamed on the next.
        std::memset(vm_base + TOP_RECORD, 0x5A, 16);
        // Results are cut to 32 bits before comparing, so the upper half of the 64-bit return
        // value does not matter.
        EXPECT_EQ(r32(c.row()), c.code);
        EXPECT_TRUE(top_untouched());
    }
    // Refused before anything changed: the unlock never reached the trophy file, and the variables
    // the refused calls named are still unset.
    EXPECT_EQ(slurp(trophy_file), trophies_before);
    // The same trophy as in the refused "platinum out" row, now with 0 for the output pointer,
    // which is accepted: the refusal came from the address and left trophy 4 free to unlock.
    EXPECT_EQ(r32(call(sceNpTrophyUnlockTrophy_hle, trophy, handle, 4, 0)), 0u);
    // Slots 5 and 6 are the ones named by the try-and-set and add-and-get rows. Had either stored
    // its 9 before checking the output pointer, the read would return 0 here and not 0x80022E06.
    EXPECT_EQ(r32(call(sceNpTusGetVariable_hle, tus, G_NPID, 5, G_WORDS + 64)), 0x80022E06u);
    EXPECT_EQ(r32(call(sceNpTusGetVariable_hle, tus, G_NPID, 6, G_WORDS + 64)), 0x80022E06u);
}

// Every sceNp row with each argument at 0, 1, the last record's place and the last byte: a result
// comes back for each call and the host never faults. (A handful of rows only queue or log.)
TEST_F(NpHostile, EveryRowSurvivesArgumentsAtTheEdgesOfGuestMemory) {
    // The last two values share their low 32 bits; the final one also sets the upper half, which
    // reaches handlers that look at a full 64-bit argument.
    const uint64_t edges[] = {0, 1, TOP_RECORD, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull};
    std::set<std::string> seen;
    // Called before the rows and their count are read from the table.
    ppu_hle_init();
    const HleMainEntry *rows = ppu_hle_main_rows();
    for (uint32_t i = 0; i < ppu_hle_main_count(); i++) {
        const HleMainEntry &e = rows[i];
        // The null test guards rows without a handler, which could not be called; the name test
        // keeps those whose first five characters are "sceNp".
        if (e.handler == nullptr || std::strncmp(e.name, "sceNp", 5) != 0) continue;
        // A set, so a name listed twice counts once in the totals below.
        seen.insert(e.name);
        for (int pass = 0; pass < 2; pass++) {
            // The second pass runs with every library started, so the checks behind init run too.
            if (pass == 1) {
                // Repeated for every row, since a row called earlier may have stopped a library.
                // The results are ignored because a library may already be running.
                call(sceNpInit_hle, 0x40000, 0);
                call(sceNpMatching2Init_hle);
                call(sceNpTusInit_hle);
                call(sceNpSignalingInit_hle);
                call(sceNpCommerce2Init_hle);
                call(sceNpTrophyInit_hle);
            }
            for (uint64_t v : edges) {
                SCOPED_TRACE(e.name);
                // One value fills all eight arguments, so pointers, sizes and ids go to the edge
                // together. With two passes and five values, a row is called ten times.
                uint64_t r = e.handler(v, v, v, v, v, v, v, v);
                uint32_t low = static_cast<uint32_t>(r);
                // Accepts small results and values with the top bit set, as error codes have: 0
                // and 0x80022C03 pass, while 0x20000 fails. A leaked address such as 0x10020000
                // would fail too.
                EXPECT_TRUE(low < 0x10000u || low >= 0x80000000u) << std::hex << low;
            }
        }
        // Addresses 0 and 1 were passed as pointers, so a row may have written there; clearing the
        // first 64 bytes keeps its output from becoming the next row's input.
        std::memset(vm_base, 0, 64);
    }
    // Without a lower bound, a list that came back empty or a filter that matched nothing would
    // let the loop pass without testing anything.
    EXPECT_GT(seen.size(), 100u);
    EXPECT_TRUE(seen.count("sceNpTrophyUnlockTrophy") == 1 && seen.count("sceNpMatching2SearchRoom") == 1);
}
