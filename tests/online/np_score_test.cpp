// Leaderboards against a scripted service on 127.0.0.1: what goes out (counts capped, the comment
// cut, first rank 0 sent as 1, NP ids read at their steps), what comes back into guest records
// (times converted, comments cut, the by-player word), offline answers, an abort whose reply comes
// late, and hostile replies (a table, then mutations of a good one) that end in an error or fewer
// entries, never a write outside the game's arrays.
#include "online/np.h"
#include "online/online_startup.h"

#include "nxrl_test_util.h"
#include "runtime/hle/hle.h"
#include "runtime/ppu/ppu_context.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"

#include <functional>
#include <random>

using namespace nettest;
using namespace nxrltest;

namespace {

constexpr uint32_t FAILED = 0x8002A1A1u;
constexpr uint32_t ABORTED = 0x8002A10Au;
constexpr uint32_t INVALID = 0x8002A106u;
constexpr uint32_t FULL = 0x8002AA04u;

constexpr uint32_t G_COMM = 0x10020000u;
constexpr uint32_t G_WORD = 0x10021000u;   // rank, total, sort date, result words
constexpr uint32_t G_RANKS = 0x10030000u;  // rank records
constexpr uint32_t G_COMMENTS = 0x10040000u;
constexpr uint32_t G_NPIDS = 0x10050000u;
constexpr uint32_t G_STACK = 0x10060000u;  // the caller's frame (r1)
constexpr uint32_t RANKS_SPAN = 0x8000u;  // two halves of the rank area
constexpr uint8_t FILL = 0xEE;

uint32_t w(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// One ranking entry as the service sends it.
std::string entry(uint32_t rank, const std::string &id, int64_t score, const std::string &comment, uint64_t time) {
    std::string name = id;
    name.resize(16, '\0');
    return be32(rank) + name + be64(static_cast<uint64_t>(score)) + be16(static_cast<uint16_t>(comment.size())) +
           comment + be64(time);
}

std::string ranking(uint32_t total, uint16_t count, const std::string &entries) {
    return be32(total) + be16(count) + entries;
}

// A ranking call as lifted code makes it: registers r3..r10 and the caller's stack slots.
struct RankingCall {
    bool by_player = false;
    uint32_t tx = 0, board = 7, first_rank = 1, array_num = 10;
    uint32_t ranks = G_RANKS, comments = G_COMMENTS, npids = G_NPIDS;
    uint32_t sort_date = G_WORD + 16, total = G_WORD + 8;
};

int64_t ranking_call(const RankingCall &a, bool async) {
    PpuContext ctx{};
    ctx.tid = 1;
    ctx.gpr[1] = G_STACK;
    ctx.gpr[3] = a.tx;
    ctx.gpr[4] = a.board;
    uint32_t base = a.by_player ? 128 : 120;
    if (a.by_player) {
        ctx.gpr[5] = a.npids;
        ctx.gpr[7] = a.ranks;
        ctx.gpr[9] = a.comments;
    } else {
        ctx.gpr[5] = a.first_rank;
        ctx.gpr[6] = a.ranks;
        ctx.gpr[8] = a.comments;
    }
    vm_poke64(G_STACK + base, a.array_num);
    vm_poke64(G_STACK + base + 8, a.sort_date);
    vm_poke64(G_STACK + base + 16, a.total);
    const char *name = a.by_player ? (async ? "sceNpScoreGetRankingByNpIdAsync" : "sceNpScoreGetRankingByNpId")
                                   : (async ? "sceNpScoreGetRankingByRangeAsync" : "sceNpScoreGetRankingByRange");
    ppu_hle_dispatch(nid_from_name(name), &ctx);
    return static_cast<int64_t>(ctx.gpr[3]);
}

// The host sleeps a little for real in the waits, so a service thread has time to answer; the tick
// stays fake.
void real_sleep(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms > 2 ? 2 : ms));
    advance(ms);
}

class Leaderboards : public GuestMemory {
protected:
    Service svc;
    std::thread responder;
    std::atomic<bool> stop{false};
    std::mutex seen_lock;
    std::vector<std::string> seen;  // every frame after the login
    std::function<std::string(const std::string &)> answer;
    uint32_t title = 0;

    void SetUp() override {
        GuestMemory::SetUp();
        for (const char *v : {"PS3_NET_ONLINE", "NXRL_SERVER", "PS3_NP_ONLINE_ID", "USERNAME"}) unsetenv(v);
        nxrl_client_reset();
        static const NxrlClockOps ops{fake_tick, fake_wall, real_sleep};
        nxrl_set_clock_ops(&ops);
        ppu_hle_init();
        np_score_register_overrides();
        std::memset(vm_base + G_COMM, 0, 16);
        std::memcpy(vm_base + G_COMM, "NPWR05213", 9);
        vm_poke8(G_COMM + 10, 0);
        std::memset(vm_base + G_RANKS, FILL, 2 * RANKS_SPAN);
    }
    void TearDown() override {
        stop_responder();
        if (title != 0) call(sceNpScoreDestroyTitleCtx_hle, title);
        nxrl_client_reset();
        nxrl_set_clock_ops(nullptr);
        unsetenv("PS3_NET_ONLINE");
        unsetenv("NXRL_SERVER");
    }
    // Logs in through the first title context; then a thread answers every frame with answer().
    void go_online() {
        set_online(svc.listener.port);
        setenv("PS3_NP_ONLINE_ID", "Tester", 1);
        svc.accept_logged_in();
        title = w(call(sceNpScoreCreateTitleCtx_hle, G_COMM));
        svc.join();
        ASSERT_EQ(title, 1u);
        ASSERT_EQ(nxrl_connected(), 1);
        responder = std::thread([this] {
            while (!stop.load()) {
                std::string f = svc.side.read_frame(20);
                if (f.empty()) continue;
                std::string reply;
                {
                    std::lock_guard<std::mutex> hold(seen_lock);
                    seen.push_back(f);
                    if (answer) reply = answer(f);
                }
                if (!reply.empty()) svc.side.send(reply);
            }
        });
    }
    void stop_responder() {
        stop = true;
        if (responder.joinable()) responder.join();
    }
    void set_answer(std::function<std::string(const std::string &)> a) {
        std::lock_guard<std::mutex> hold(seen_lock);
        answer = std::move(a);
    }
    std::string last_seen() {
        std::lock_guard<std::mutex> hold(seen_lock);
        return seen.empty() ? std::string() : seen.back();
    }
    uint32_t new_tx() {
        uint32_t t = w(call(sceNpScoreCreateTransactionCtx_hle, title));
        EXPECT_GE(t, 1u);
        EXPECT_LE(t, 32u);
        return t;
    }
};

// Replies with the given type and payload to every request.
std::function<std::string(const std::string &)> reply_with(uint8_t type, const std::string &payload) {
    return [type, payload](const std::string &f) { return frame(type, get32(f, 3), payload); };
}

}  // namespace

TEST_F(Leaderboards, OfflineEveryContextWorksAndEveryRequestFailsAtOnce) {
    title = w(call(sceNpScoreCreateTitleCtx_hle, G_COMM));
    EXPECT_EQ(title, 1u);
    EXPECT_EQ(nxrl_connected(), 0);
    uint32_t t = new_tx();
    EXPECT_EQ(w(call(sceNpScoreRecordScore_hle, t, 3, 1000, 0, 0, G_WORD)), FAILED);
    EXPECT_EQ(w(call(sceNpScoreRecordScoreAsync_hle, t, 3, 1000, 0, 0, G_WORD)), 0u);
    vm_poke32(G_WORD + 4, 0);
    EXPECT_EQ(w(call(sceNpScorePollAsync_hle, t, G_WORD + 4)), 0u);
    EXPECT_EQ(vm_peek32(G_WORD + 4), FAILED);
    RankingCall a;
    a.tx = t;
    EXPECT_EQ(ranking_call(a, false), static_cast<int64_t>(static_cast<int32_t>(FAILED)));
    EXPECT_EQ(ranking_call(a, true), 0);
    a.by_player = true;
    EXPECT_EQ(ranking_call(a, false), static_cast<int64_t>(static_cast<int32_t>(FAILED)));
    a.tx = 33;
    EXPECT_EQ(ranking_call(a, true), static_cast<int64_t>(static_cast<int32_t>(INVALID)));
    EXPECT_EQ(std::memcmp(vm_base + G_RANKS, std::string(64, static_cast<char>(FILL)).data(), 64), 0);

    // Nine titles, thirty-three transactions: the last of each is refused.
    std::vector<uint32_t> titles;
    for (int i = 0; i < 7; i++) titles.push_back(w(call(sceNpScoreCreateTitleCtx_hle, 0)));
    EXPECT_EQ(w(call(sceNpScoreCreateTitleCtx_hle, 0)), FULL);
    std::vector<uint32_t> txs{t};
    for (int i = 0; i < 31; i++) txs.push_back(new_tx());
    EXPECT_EQ(w(call(sceNpScoreCreateTransactionCtx_hle, title)), FULL);
    for (uint32_t x : txs) EXPECT_EQ(w(call(sceNpScoreDestroyTransactionCtx_hle, x)), 0u);
    EXPECT_EQ(w(call(sceNpScoreDestroyTransactionCtx_hle, t)), INVALID);
    for (uint32_t x : titles) EXPECT_EQ(w(call(sceNpScoreDestroyTitleCtx_hle, x)), 0u);
    EXPECT_EQ(w(call(sceNpScoreCreateTransactionCtx_hle, 9)), INVALID);
}

TEST_F(Leaderboards, AScoreGoesOutWithItsCommentCutAndItsRankComesBack) {
    go_online();
    set_answer(reply_with(0xB0, be32(0x01020304)));
    uint32_t t = new_tx();
    put_text(G_TEXT, std::string(80, 'c'));
    vm_poke32(G_WORD, 0);
    EXPECT_EQ(w(call(sceNpScoreRecordScore_hle, t, 5, static_cast<uint64_t>(-42), G_TEXT, 0, G_WORD)), 0u);
    EXPECT_EQ(vm_peek32(G_WORD), 0x01020304u);
    std::string f = last_seen();
    ASSERT_EQ(f.size(), 7u + 15 + 63);
    EXPECT_EQ(static_cast<uint8_t>(f[0]), 32);
    EXPECT_EQ(f.substr(7, 15), be32(5) + std::string(1, '\0') + be64(static_cast<uint64_t>(-42)) + be16(63));
    EXPECT_EQ(f.substr(22), std::string(63, 'c'));

    // A refusal or a short reply fails the transaction and stores nothing.
    set_answer(reply_with(0xB0, "\x01\x02"));
    vm_poke32(G_WORD, 7);
    EXPECT_EQ(w(call(sceNpScoreRecordScore_hle, t, 5, 1, 0, 0, G_WORD)), FAILED);
    EXPECT_EQ(vm_peek32(G_WORD), 7u);
    EXPECT_EQ(last_seen().size(), 7u + 15);
}

TEST_F(Leaderboards, RangeRankingsFillTheGameRecordsFromTheStackSlots) {
    go_online();
    std::string comment80(80, 'k');
    set_answer(reply_with(0xB1, ranking(5000, 3,
                                        entry(1, "alpha", 999, "gg", 0) + entry(2, "beta_bravo_charlie", -5, comment80, 1) +
                                            entry(3, "gamma", 1, "", 1700000000))));
    uint32_t t = new_tx();
    RankingCall a;
    a.tx = t;
    a.first_rank = 0;
    a.array_num = 250;
    vm_poke64(G_WORD + 16, 0x1111111111111111ull);
    EXPECT_EQ(ranking_call(a, false), 3);
    std::string f = last_seen();
    ASSERT_EQ(f.size(), 7u + 10);
    EXPECT_EQ(f.substr(7), be32(7) + be32(1) + std::string(1, '\0') + std::string(1, '\x64'));  // 250 goes as 100

    EXPECT_EQ(vm_peek32(G_WORD + 8), 5000u);
    EXPECT_EQ(vm_peek64(G_WORD + 16), 0u);
    const uint8_t *r0 = vm_base + G_RANKS;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r0)), "alpha");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r0 + 36)), "alpha");
    EXPECT_EQ(vm_peek32(G_RANKS + 88), 1u);
    EXPECT_EQ(vm_peek32(G_RANKS + 92), 1u);
    EXPECT_EQ(vm_peek32(G_RANKS + 96), 1u);
    EXPECT_EQ(vm_peek64(G_RANKS + 104), 999u);
    EXPECT_EQ(vm_peek64(G_RANKS + 120), 0u);  // time 0 stays 0
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r0 + 128), 16), "beta_bravo_charl");
    EXPECT_EQ(r0[128 + 16], 0);
    EXPECT_EQ(vm_peek64(G_RANKS + 128 + 104), static_cast<uint64_t>(-5));
    EXPECT_EQ(vm_peek64(G_RANKS + 128 + 120), 62135596801000000ull);  // time 1
    EXPECT_EQ(vm_peek64(G_RANKS + 256 + 120), 1700000000ull * 1000000 + 62135596800000000ull);
    // Other bytes of a record are zero; nothing after the third record is touched.
    EXPECT_EQ(vm_peek32(G_RANKS + 100), 0u);
    EXPECT_EQ(r0[384], FILL);
    EXPECT_EQ(get_text(G_COMMENTS), "gg");
    EXPECT_EQ(get_text(G_COMMENTS + 64), std::string(63, 'k'));
    EXPECT_EQ(vm_peek8(G_COMMENTS + 64 + 63), 0);
    EXPECT_EQ(get_text(G_COMMENTS + 128), "");

    // At most arrayNum entries are written, whatever the service sends.
    std::memset(vm_base + G_RANKS, FILL, RANKS_SPAN);
    a.array_num = 1;
    EXPECT_EQ(ranking_call(a, false), 1);
    EXPECT_EQ(static_cast<uint8_t>(last_seen()[16]), 1);
    EXPECT_EQ(r0[128], FILL);
}

TEST_F(Leaderboards, PlayerRankingsSendTheNamesAndMarkRankedEntries) {
    go_online();
    set_answer(reply_with(0xB1, ranking(2, 2, entry(0, "nobody", 0, "", 0) + entry(17, "Tester", 50, "", 2))));
    uint32_t t = new_tx();
    std::memset(vm_base + G_NPIDS, 0, 36 * 2);
    put_text(G_NPIDS, "nobody");
    put_text(G_NPIDS + 36, "Tester");
    vm_poke32(G_NPIDS + 36 + 16, 0x41414141);  // past the name: never sent
    RankingCall a;
    a.by_player = true;
    a.tx = t;
    a.array_num = 2;
    a.comments = 0;
    EXPECT_EQ(ranking_call(a, true), 0);
    vm_poke32(G_WORD + 4, 0);
    EXPECT_EQ(w(call(sceNpScoreWaitAsync_hle, t, G_WORD + 4)), 2u);
    EXPECT_EQ(vm_peek32(G_WORD + 4), 2u);
    std::string f = last_seen();
    ASSERT_EQ(f.size(), 7u + 6 + 32);
    EXPECT_EQ(f.substr(7, 6), be32(7) + std::string(1, '\0') + std::string(1, '\x02'));
    EXPECT_EQ(f.substr(13, 16), std::string("nobody") + std::string(10, '\0'));
    EXPECT_EQ(f.substr(29, 16), std::string("Tester") + std::string(10, '\0'));
    EXPECT_EQ(vm_peek32(G_RANKS), 0u);
    EXPECT_EQ(vm_peek32(G_RANKS + 4), 0xEEEEEEEEu);  // left as it was
    EXPECT_EQ(get_text(G_RANKS + 8), "nobody");
    EXPECT_EQ(vm_peek32(G_RANKS + 136), 1u);
    EXPECT_EQ(get_text(G_RANKS + 136 + 8), "Tester");
    EXPECT_EQ(vm_peek32(G_RANKS + 136 + 8 + 88), 17u);
}

TEST_F(Leaderboards, AnAbortedRequestIgnoresItsLateReplyAndTheNextRequestGetsOnlyItsOwn) {
    go_online();
    std::vector<std::string> held;
    set_answer([&held](const std::string &f) {
        held.push_back(f);  // answered later, by the test
        return std::string();
    });
    uint32_t t = new_tx();
    RankingCall a;
    a.tx = t;
    a.array_num = 4;
    EXPECT_EQ(ranking_call(a, true), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(seen_lock);
        return held.size() == 1;
    }));
    EXPECT_EQ(w(call(sceNpScoreAbortTransaction_hle, t)), 0u);
    vm_poke32(G_WORD + 4, 0);
    EXPECT_EQ(w(call(sceNpScorePollAsync_hle, t, G_WORD + 4)), 0u);
    EXPECT_EQ(vm_peek32(G_WORD + 4), ABORTED);

    // A second request on the same transaction; the first one's reply arrives now, then its own.
    a.ranks = G_RANKS + RANKS_SPAN;
    EXPECT_EQ(ranking_call(a, true), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(seen_lock);
        return held.size() == 2;
    }));
    std::string late, own;
    {
        std::lock_guard<std::mutex> hold(seen_lock);
        late = frame(0xB1, get32(held[0], 3), ranking(9, 1, entry(1, "late", 1, "", 0)));
        own = frame(0xB1, get32(held[1], 3), ranking(8, 1, entry(4, "own", 2, "", 0)));
    }
    svc.side.send(late);
    EXPECT_EQ(w(call(sceNpScorePollAsync_hle, t, G_WORD + 4)), 1u);  // the late reply is not its own
    EXPECT_EQ(vm_base[G_RANKS + RANKS_SPAN], FILL);
    svc.side.send(own);
    EXPECT_EQ(w(call(sceNpScoreWaitAsync_hle, t, G_WORD + 4)), 1u);
    EXPECT_EQ(get_text(G_RANKS + RANKS_SPAN), "own");
    EXPECT_EQ(vm_peek32(G_WORD + 8), 8u);
    EXPECT_EQ(vm_base[G_RANKS], FILL);  // the aborted request's array never got the late reply

    // A transaction destroyed while pending: its reply finds nothing.
    EXPECT_EQ(ranking_call(a, true), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(seen_lock);
        return held.size() == 3;
    }));
    EXPECT_EQ(w(call(sceNpScoreDestroyTransactionCtx_hle, t)), 0u);
    uint32_t t2 = new_tx();
    EXPECT_EQ(t2, t);
    {
        std::lock_guard<std::mutex> hold(seen_lock);
        svc.side.send(frame(0xB1, get32(held[2], 3), ranking(7, 1, entry(5, "stale", 2, "", 0))));
    }
    vm_poke32(G_WORD + 4, 0xABCDu);
    EXPECT_EQ(w(call(sceNpScorePollAsync_hle, t2, G_WORD + 4)), 0u);
    EXPECT_EQ(vm_peek32(G_WORD + 4), 0u);  // created, nothing started
}

TEST_F(Leaderboards, ASilentServiceEndsTheWaitAndALostConnectionFailsWhatIsPending) {
    go_online();
    uint32_t t = new_tx();
    static const NxrlClockOps fast{fake_tick, fake_wall, fake_sleep};
    nxrl_set_clock_ops(&fast);  // a thousand waits pass at once
    EXPECT_EQ(w(call(sceNpScoreRecordScore_hle, t, 1, 1, 0, 0, G_WORD)), FAILED);

    RankingCall a;
    a.tx = t;
    EXPECT_EQ(ranking_call(a, true), 0);
    ASSERT_TRUE(eventually([&] { return !last_seen().empty() && static_cast<uint8_t>(last_seen()[0]) == 33; }));
    stop_responder();
    close(svc.side.fd);
    svc.side.fd = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(w(call(sceNpScoreWaitAsync_hle, t, G_WORD + 4)), FAILED);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[nxrl] connection lost"), std::string::npos);
    EXPECT_EQ(nxrl_connected(), 0);
    EXPECT_EQ(w(call(sceNpScoreRecordScore_hle, t, 1, 1, 0, 0, G_WORD)), FAILED);
}

// Replies a hostile service might send: each ends in an error or in the entries that fit, and
// nothing is written outside the two records and two comment slots the game gave.
TEST_F(Leaderboards, HostileRankingRepliesEndInAnErrorOrTheEntriesThatFit) {
    go_online();
    const std::string good = entry(1, "one", 1, "c1", 5) + entry(2, "two", 2, "c2", 6);
    struct Case {
        const char *what;
        uint8_t type;
        std::string payload;
        uint32_t result;
    } cases[] = {
        {"wrong type", 0xB0, ranking(2, 2, good), FAILED},
        {"a refusal", 0x8F, be32(3), FAILED},
        {"five bytes", 0xB1, std::string(5, '\0'), FAILED},
        {"no payload", 0xB1, "", FAILED},
        {"count past the payload", 0xB1, ranking(2, 60000, good), 2},
        {"a cut entry", 0xB1, ranking(2, 2, good.substr(0, good.size() - 3)), 1},
        {"a comment longer than the payload", 0xB1, ranking(1, 1, be32(1) + std::string(16, 'x') + be64(1) + be16(0xFFFF) + "ab"), 0},
        {"a header only", 0xB1, ranking(0, 0, ""), 0},
        {"an entry one byte short", 0xB1, ranking(1, 1, entry(1, "x", 1, "", 0).substr(0, 37)), 0},
    };
    uint32_t t = new_tx();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_answer(reply_with(c.type, c.payload));
        std::memset(vm_base + G_RANKS, FILL, RANKS_SPAN);
        std::memset(vm_base + G_COMMENTS, FILL, 256);
        RankingCall a;
        a.tx = t;
        a.array_num = 2;
        EXPECT_EQ(static_cast<uint32_t>(ranking_call(a, false)), c.result);
        EXPECT_EQ(vm_base[G_RANKS + 256], FILL);
        EXPECT_EQ(vm_base[G_COMMENTS + 128], FILL);
    }

    // Arrays at the top of guest memory: what would pass its end is skipped (never wrapped to its
    // bottom), the rest still written, and every entry still counts.
    set_answer(reply_with(0xB1, ranking(2, 2, good)));
    std::memset(vm_base, FILL, 256);
    RankingCall a;
    a.tx = t;
    a.array_num = 2;
    a.ranks = 0xFFFFFF80u;
    a.comments = 0xFFFFFFC0u;
    a.total = 0xFFFFFFFEu;
    EXPECT_EQ(ranking_call(a, false), 2);
    EXPECT_EQ(get_text(0xFFFFFF80u), "one");
    EXPECT_EQ(get_text(0xFFFFFFC0u), "c1");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(vm_base), 256), std::string(256, static_cast<char>(FILL)));

    // Mutations of a good reply: bytes changed, cut or grown at random, under the sanitizers.
    std::mt19937 rng(1234);
    const std::string base = ranking(2, 2, good);
    for (int i = 0; i < 300; i++) {
        std::string p = base;
        switch (rng() % 3) {
        case 0:
            for (int k = 0; k < 3; k++) p[rng() % p.size()] = static_cast<char>(rng());
            break;
        case 1: p.resize(rng() % p.size()); break;
        default: p += std::string(rng() % 40, static_cast<char>(rng())); break;
        }
        set_answer(reply_with(0xB1, p));
        std::memset(vm_base + G_RANKS, FILL, 512);
        RankingCall m;
        m.tx = t;
        m.array_num = 2;
        uint32_t r = static_cast<uint32_t>(ranking_call(m, false));
        EXPECT_TRUE(r <= 2 || r == FAILED) << i;
        EXPECT_EQ(vm_base[G_RANKS + 256], FILL) << i;
    }
}
