// Matching against a scripted service on 127.0.0.1: a context started both ways, a room created
// and read back through the event data (whole and cut buffers), twenty members kept as sixteen,
// room pushes with the signaling events they start, a refused leave, a join reply for a context
// made again, and hostile replies and pushes (a table, then mutations) that end in an error or a
// drop, never a host fault.
#include "online/np.h"
#include "online/np_matching2_internal.h"

#include "libs/cellSysutil/cell_sysutil.h"
#include "nxrl_test_util.h"
#include "runtime/ppu/guest_call.h"

#include <netinet/tcp.h>
#include <random>

using namespace nettest;
using namespace nxrltest;

namespace {

// Drives the matching handlers from both ends: the test calls them as a game would, and plays the
// service by reading request frames and sending hand-built replies and pushes. Guest callbacks are
// not run; a hook records them in g_calls, and drain() pumps the client and returns what that one
// pump produced. The usual path is start_online(), then create_join() to enter a room, then pushes
// or further requests, with checks on the recorded arguments and on the signaling status of single
// members. Signaling delay is set to 0 and the clock is fake, so events do not wait for real time.
constexpr uint32_t G_COMM = 0x10020000u;
constexpr uint32_t G_WORDS = 0x10021000u;  // context id, request ids, signaling answers
constexpr uint32_t G_OPT = 0x10022000u;    // request option: callback, argument
constexpr uint32_t G_PARAM = 0x10023000u;
constexpr uint32_t G_EVENT = 0x10030000u;  // event data buffer

// The values just have to differ, since the hook records the address instead of running it, and
// calls_to() sorts calls by it.
constexpr uint32_t CB_CONTEXT = 0x20000u, CB_REQUEST = 0x20010u, CB_ROOM = 0x20020u, CB_MESSAGE = 0x20030u,
                   CB_SIGNAL = 0x20040u;
// Both halves are non-zero and different, so a room id cut to 32 bits or with its halves swapped
// would not match.
constexpr uint64_t ROOM = 0x0000000500000007ull;

// One recorded callback. The array counts from zero, so a[0] is the callback's first argument.
struct GuestCall {
    uint32_t opd;
    uint64_t a[8];
};
// Shared by the hook and the fixture; drain() empties it before pumping, so callers work on the
// returned copy.
std::vector<GuestCall> g_calls;
uint64_t hook_double(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                     uint64_t a7, uint64_t a8) {
    g_calls.push_back({opd, {a1, a2, a3, a4, a5, a6, a7, a8}});
    return 0;
}

uint32_t w(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// Wire pieces of the service's replies and pushes.
std::string int_attr(uint16_t id, uint32_t v) {
    // Seven bytes: a 16-bit id, the kind byte 0 and a 32-bit value.
    return be16(id) + std::string(1, '\0') + be32(v);
}
std::string bin_attr(uint16_t id, const std::string &bytes) {
    // Kind byte 1 is followed by a 16-bit length and the bytes, so the id 0x58 with "internal"
    // takes 2 + 1 + 2 + 8 = 13 bytes.
    return be16(id) + std::string(1, '\1') + be16(static_cast<uint16_t>(bytes.size())) + bytes;
}
// The prefix counts bytes, not attributes: a block with one integer attribute starts with 7 and is
// 9 bytes long.
std::string block(const std::string &attrs) {
    return be16(static_cast<uint16_t>(attrs.size())) + attrs;
}
// A member takes 31 bytes plus its attributes, with the name padded or cut to 16. The port is 4000
// plus the id, which lets a test tell whose address came back. The address literal is given its
// length because it contains zero bytes.
std::string member(uint16_t id, const std::string &name, const std::string &attrs = "") {
    std::string n = name;
    n.resize(16, '\0');
    return be16(id) + be32(1000u + id) + n + std::string("\x7F\x00\x00\x02", 4) + be16(static_cast<uint16_t>(4000 + id)) +
           std::string(1, '\0') + be16(static_cast<uint16_t>(attrs.size())) + attrs;
}
// A fixed part of 17 bytes, two attribute blocks, a one-byte member count and then the members,
// numbered from 1. With the default attribute that makes 17 + 9 + 15 + 1 = 42 bytes before the
// first member. With no members the count is the last byte, which the malformed replies below rely
// on when they cut it off.
std::string room_reply(uint16_t own, uint16_t owner, uint32_t members, const std::string &ext = int_attr(0x4C, 3)) {
    std::string p = be64(ROOM) + be16(own) + be16(owner) + std::string(1, '\x10') + be32(0) + block(ext) +
                    block(bin_attr(0x58, "internal")) + std::string(1, static_cast<char>(members));
    for (uint32_t i = 1; i <= members; i++) p += member(static_cast<uint16_t>(i), "player" + std::to_string(i));
    return p;
}

class Matching : public GuestMemory {
protected:
    Service svc;
    uint32_t ctx = 0;

    void SetUp() override {
        GuestMemory::SetUp();
        for (const char *v : {"PS3_NET_ONLINE", "NXRL_SERVER", "PS3_NP_ONLINE_ID", "USERNAME"}) unsetenv(v);
        // With no delay, signaling events for new members are due at the next pump.
        setenv("PS3_NP_SIGNALING_DELAY_MS", "0", 1);
        nxrl_client_reset();
        use_fake_clock();
        guest_call_hook = hook_double;
        g_calls.clear();
        std::memset(vm_base + G_COMM, 0, 16);
        std::memcpy(vm_base + G_COMM, "NPWR05213", 9);
        ASSERT_EQ(w(call(sceNpMatching2Init_hle, 0, 0)), 0u);
        ctx = create_context();
        // The request option is two words, the callback and its argument; 0x77 comes back as a[6]
        // of the request callback and shows that this option was the one used.
        vm_poke32(G_OPT, CB_REQUEST);
        vm_poke32(G_OPT + 4, 0x77);
    }
    void TearDown() override {
        // Terminating and draining come before the hook is removed, so calls still queued are
        // recorded and do not reach a null hook.
        call(sceNpMatching2Term_hle);
        drain();
        guest_call_hook = nullptr;
        nxrl_client_reset();
        nxrl_set_clock_ops(nullptr);
        unsetenv("PS3_NET_ONLINE");
        unsetenv("NXRL_SERVER");
    }
    uint32_t create_context() {
        // Cleared first, so an id left by an earlier context cannot pass for the new one.
        vm_poke16(G_WORDS, 0);
        EXPECT_EQ(w(call(sceNpMatching2CreateContext_hle, 0, G_COMM, 0, G_WORDS)), 0u);
        uint32_t id = vm_peek16(G_WORDS);
        // The callbacks belong to a context id, so a context made again has to register them
        // again, as this helper does. Their arguments, 1 to 4, differ by kind.
        call(sceNpMatching2RegisterContextCallback_hle, id, CB_CONTEXT, 1);
        call(sceNpMatching2RegisterRoomEventCallback_hle, id, CB_ROOM, 2);
        call(sceNpMatching2RegisterRoomMessageCallback_hle, id, CB_MESSAGE, 3);
        call(sceNpMatching2RegisterSignalingCallback_hle, id, CB_SIGNAL, 4);
        return id;
    }
    // The game's system-callback check: the client pumped, the queued guest calls made.
    std::vector<GuestCall> drain() {
        // Cleared before the pump, so the result holds this pump's calls and anything from before
        // is dropped.
        g_calls.clear();
        call(cellSysutilCheckCallback_hle);
        return g_calls;
    }
    // Pumps as well as filters: calls to other callbacks in the same pump are lost to the caller.
    // Where the order between callbacks matters, use drain() once and sort the result.
    std::vector<GuestCall> calls_to(uint32_t opd) {
        std::vector<GuestCall> out;
        for (const GuestCall &c : drain())
            if (c.opd == opd) out.push_back(c);
        return out;
    }
    void start_online() {
        set_online(svc.listener.port);
        setenv("PS3_NP_ONLINE_ID", "Tester", 1);
        // The service is set to accept before the context start and joined after it; svc.side is
        // used from then on.
        svc.accept_logged_in();
        ASSERT_EQ(w(call(sceNpMatching2ContextStart_hle, ctx)), 0u);
        svc.join();
        // Pushes go out at once, not after the client's delayed acknowledgement.
        int one = 1;
        setsockopt(svc.side.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto started = calls_to(CB_CONTEXT);
        ASSERT_EQ(started.size(), 1u);
        // The counterpart of 0x6F01, which the offline test gets in the same argument.
        EXPECT_EQ(started[0].a[1], 0x6F02u);
    }
    // CreateJoinRoom answered with the given reply; the request callback's call.
    GuestCall create_join(uint8_t type, const std::string &payload) {
        std::memset(vm_base + G_PARAM, 0, 100);
        // The parameter block is zeroed and this one word set, the same values in each test that
        // creates a room.
        vm_poke32(G_PARAM + 16, 4);
        EXPECT_EQ(w(call(sceNpMatching2CreateJoinRoom_hle, ctx, G_PARAM, G_OPT, G_WORDS + 4)), 0u);
        std::string f = svc.side.read_frame();
        // An empty frame becomes 0 and fails the check instead of being indexed.
        EXPECT_EQ(f.empty() ? 0 : static_cast<uint8_t>(f[0]), 16);
        // Bytes 3 to 6 of a request carry its id, hence the minimum of seven bytes. The reply
        // repeats the id so the client can pair it with the request.
        if (f.size() >= 7) svc.side.send(frame(type, get32(f, 3), payload));
        auto got = calls_to(CB_REQUEST);
        EXPECT_EQ(got.size(), 1u);
        // With no callback recorded, a zeroed call is returned, so the caller's checks can run on
        // without reading an empty vector.
        return got.empty() ? GuestCall{} : got[0];
    }
    // The answer the signaling query gives for a member: the status word.
    uint32_t member_status(uint16_t m) {
        // Preset to 9, a value no check here expects, so a status word the call left alone cannot
        // pass as 0 or 2.
        vm_poke32(G_WORDS + 16, 9);
        EXPECT_EQ(w(call(sceNpMatching2SignalingGetConnectionStatus_hle, ctx, ROOM, m, G_WORDS + 16, G_WORDS + 20,
                         G_WORDS + 24)),
                  0u);
        return vm_peek32(G_WORDS + 16);
    }
};

}  // namespace

TEST_F(Matching, OfflineTheStartFailsAndRoomRequestsAreRefused) {
    // The start itself returns 0 even offline; the failure arrives at the next pump through the
    // context callback, with the code in a[3].
    ASSERT_EQ(w(call(sceNpMatching2ContextStart_hle, ctx)), 0u);
    auto got = calls_to(CB_CONTEXT);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].a[0], ctx);
    EXPECT_EQ(got[0].a[1], 0x6F01u);
    EXPECT_EQ(got[0].a[3], 0x80022C05u);
    EXPECT_EQ(got[0].a[4], 1u);
    std::memset(vm_base + G_PARAM, 0, 100);
    EXPECT_EQ(w(call(sceNpMatching2CreateJoinRoom_hle, ctx, G_PARAM, G_OPT, G_WORDS + 4)), 0x80022C05u);
    // An id that was not created gets its own code even though the client is offline, so the
    // context is looked up before the online state is considered.
    EXPECT_EQ(w(call(sceNpMatching2CreateJoinRoom_hle, 7, G_PARAM, G_OPT, G_WORDS + 4)), 0x80022C07u);
}

TEST_F(Matching, ARoomOfTwentyKeepsSixteenAndItsDataReadsWholeOrCut) {
    start_online();
    GuestCall done = create_join(0x90, room_reply(1, 1, 20));
    EXPECT_EQ(done.a[0], ctx);
    EXPECT_EQ(done.a[2], 0x0101u);
    EXPECT_EQ(done.a[4], 0u);
    EXPECT_EQ(done.a[6], 0x77u);
    // For a finished request, a[3] is the key that fetches the event data, a[4] the error and a[5]
    // the size in bytes.
    uint32_t key = w(done.a[3]), size = w(done.a[5]);
    // Makes sure the 16-byte read further down really cuts the data short.
    ASSERT_GT(size, 16u);

    // Whole, then into 16 and 4 bytes: the count copied, pointers inside the copy relocated.
    std::memset(vm_base + G_EVENT, 0xEE, size + 64);
    EXPECT_EQ(w(call(sceNpMatching2GetEventData_hle, ctx, key, G_EVENT, size)), size);
    uint32_t room_at = vm_peek32(G_EVENT);
    EXPECT_GT(room_at, G_EVENT);
    EXPECT_LT(room_at, G_EVENT + size);
    EXPECT_EQ(vm_base[G_EVENT + size], 0xEE);
    std::memset(vm_base + G_EVENT, 0xEE, 64);
    EXPECT_EQ(w(call(sceNpMatching2GetEventData_hle, ctx, key, G_EVENT, 16)), 16u);
    // The pointer matches the one from the whole copy although 16 bytes arrived, so it is
    // relocated against the buffer's address and not against the length copied.
    EXPECT_EQ(vm_peek32(G_EVENT), room_at);
    EXPECT_EQ(vm_base[G_EVENT + 16], 0xEE);
    std::memset(vm_base + G_EVENT, 0xEE, 64);
    EXPECT_EQ(w(call(sceNpMatching2GetEventData_hle, ctx, key, G_EVENT, 4)), 4u);
    EXPECT_EQ(vm_peek32(G_EVENT), room_at);
    EXPECT_EQ(vm_base[G_EVENT + 4], 0xEE);
    // A key that names no event is told apart from a bad buffer: 0x80022C08 here, 0x80022C03 for
    // the null and overrunning buffers that follow.
    EXPECT_EQ(w(call(sceNpMatching2GetEventData_hle, ctx, key + 64, G_EVENT, 4)), 0x80022C08u);
    EXPECT_EQ(w(call(sceNpMatching2GetEventData_hle, ctx, key, 0, 4)), 0x80022C03u);
    // 16 bytes are left at this address and size was asserted to be larger, so the copy would run
    // past the end.
    EXPECT_EQ(w(call(sceNpMatching2GetEventData_hle, ctx, key, 0xFFFFFFF0u, size)), 0x80022C03u);

    // Sixteen members kept, the other fifteen signaled as reachable at the next pump (delay 0).
    EXPECT_EQ(member_status(16), 2u);
    // Member 16 was sent with port 4000 + 16, so the address stored is that member's own. Member
    // 17 was in the reply but not kept, and its status is 0.
    EXPECT_EQ(vm_peek16(G_WORDS + 24), 4016u);
    EXPECT_EQ(member_status(17), 0u);
    auto signals = calls_to(CB_SIGNAL);
    EXPECT_EQ(signals.size(), 15u);
    for (const GuestCall &s : signals) EXPECT_EQ(s.a[3], M2_SIGNALING_ESTABLISHED);
}

TEST_F(Matching, AnOptionOrRequestIdPastTheEndIsRefusedBeforeARequestIsMade) {
    start_online();
    std::memset(vm_base + G_PARAM, 0, 100);
    vm_poke32(G_PARAM + 16, 4);
    std::memset(vm_base + 0xFFFFFFF8u, 0x5A, 8);
    // Four bytes are left at 0xFFFFFFFC: the option's callback word fits, but its argument at
    // offset 4 does not. The request id at 0xFFFFFFFE fails in the same way, with two bytes left.
    EXPECT_EQ(w(call(sceNpMatching2CreateJoinRoom_hle, ctx, G_PARAM, 0xFFFFFFFCu, G_WORDS + 4)), 0x80022C03u);
    EXPECT_EQ(w(call(sceNpMatching2CreateJoinRoom_hle, ctx, G_PARAM, G_OPT, 0xFFFFFFFEu)), 0x80022C03u);
    EXPECT_EQ(w(call(sceNpMatching2GetServerInfo_hle, ctx, 1, 0xFFFFFFFCu, G_WORDS + 4)), 0x80022C03u);
    EXPECT_EQ(w(call(sceNpMatching2GetServerInfo_hle, ctx, 1, G_OPT, 0xFFFFFFFEu)), 0x80022C03u);
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(vm_base[0xFFFFFFF8u + i], 0x5A);
    EXPECT_TRUE(calls_to(CB_REQUEST).empty());
    // Nothing went out: the next frame the service reads is the good request's, with its callback.
    EXPECT_EQ(create_join(0x90, room_reply(1, 1, 2)).a[6], 0x77u);
}

TEST_F(Matching, RoomPushesReachTheGameAndStartSignaling) {
    start_online();
    ASSERT_EQ(create_join(0x90, room_reply(1, 1, 2)).a[4], 0u);
    // Discards the signaling event for member 2, so the single event expected below belongs to the
    // newcomer.
    drain();
    svc.side.send(push(0xA1, be64(ROOM) + member(9, "newcomer")));
    svc.side.send(push(0xA1, be64(ROOM + 1) + member(10, "elsewhere")));  // an unknown room: dropped
    auto room_events = calls_to(CB_ROOM);
    ASSERT_EQ(room_events.size(), 1u);
    EXPECT_EQ(room_events[0].a[2], M2_ROOM_MEMBER_JOINED);
    EXPECT_EQ(member_status(9), 2u);
    EXPECT_EQ(member_status(10), 0u);
    EXPECT_EQ(calls_to(CB_SIGNAL).size(), 1u);

    svc.side.send(push(0xA3, be64(ROOM) + std::string(1, '\1') + block(int_attr(0x4D, 8))));
    svc.side.send(push(0xA4, be64(ROOM) + be16(9) + be16(0) + be16(5) + "hello"));
    svc.side.send(push(0xA2, be64(ROOM) + be16(9) + be16(2)));  // leaves, and member 2 owns the room
    auto all = drain();
    std::vector<uint32_t> seen;
    // Reduces calls to one number each so their order can be compared as a list. Signaling events
    // get 0x5000 added to keep them apart from room events; the event is in a[3] for signaling and
    // messages and in a[2] for room calls.
    for (const GuestCall &c : all)
        seen.push_back(c.opd == CB_SIGNAL ? 0x5000u | w(c.a[3]) : c.opd == CB_MESSAGE ? w(c.a[3]) : w(c.a[2]));
    // The single leave push makes the last three calls, in this order: the connection ends, the
    // member leaves, the owner changes.
    EXPECT_EQ(seen, (std::vector<uint32_t>{M2_ROOM_DATA_UPDATED, M2_ROOM_MESSAGE, 0x5000u | M2_SIGNALING_DEAD,
                                           M2_ROOM_MEMBER_LEFT, M2_ROOM_OWNER_CHANGED}));
    EXPECT_EQ(member_status(9), 0u);

    svc.side.send(push(0xA5, be64(ROOM)));
    auto kicked = drain();
    ASSERT_FALSE(kicked.empty());
    // Looks at the last call because others, such as the end of signaling with the members still
    // present, may come before it.
    EXPECT_EQ(kicked.back().a[2], M2_ROOM_KICKED);
    EXPECT_EQ(member_status(2), 0u);
}

TEST_F(Matching, ARefusedLeaveStillLeavesAndALateJoinFindsTheContextMadeAgain) {
    start_online();
    ASSERT_EQ(create_join(0x90, room_reply(1, 1, 2)).a[4], 0u);
    drain();
    vm_poke64(G_PARAM, ROOM);
    EXPECT_EQ(w(call(sceNpMatching2LeaveRoom_hle, ctx, G_PARAM, G_OPT, G_WORDS + 4)), 0u);
    std::string f = svc.side.read_frame();
    ASSERT_EQ(static_cast<uint8_t>(f[0]), 19);
    svc.side.send(frame(0x8F, get32(f, 3), be32(2)));
    auto left = calls_to(CB_REQUEST);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].a[2], 0x0103u);
    // The service's refusal code 2 reaches the game as this error, yet the room is gone locally,
    // as the member's status of 0 shows next.
    EXPECT_EQ(left[0].a[4], 0x80022B13u);
    EXPECT_EQ(member_status(2), 0u);

    // A join whose context is destroyed and made again before the reply comes.
    vm_poke64(G_PARAM, ROOM);
    vm_poke32(G_PARAM + 16, 0);
    EXPECT_EQ(w(call(sceNpMatching2JoinRoom_hle, ctx, G_PARAM, G_OPT, G_WORDS + 4)), 0u);
    f = svc.side.read_frame();
    ASSERT_EQ(static_cast<uint8_t>(f[0]), 18);
    EXPECT_EQ(w(call(sceNpMatching2DestroyContext_hle, ctx)), 0u);
    // The new context gets the same id as the destroyed one, so the late reply cannot be told
    // apart by id alone. It must report an unknown context and not put the new one into a room.
    EXPECT_EQ(create_context(), ctx);
    svc.side.send(frame(0x90, get32(f, 3), room_reply(2, 1, 2)));
    auto late = calls_to(CB_REQUEST);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].a[4], 0x80022C07u);
    EXPECT_EQ(late[0].a[3], 0u);  // no data
}

// Replies a hostile service might send to a room request: each is an error or a room that holds
// only what fit, and mutations of a good reply and of pushes never fault (run under the sanitizers).
TEST_F(Matching, HostileRepliesAndPushesEndInAnErrorOrADrop) {
    start_online();
    const std::string good = room_reply(1, 1, 3);
    // The cuts follow the reply's layout: the first 17 bytes are the fixed part, so be16(500) then
    // claims 500 bytes with one behind it, and "\x05" claims five members with one present. The
    // two odd attributes expect error 0, because the room is still accepted.
    struct Case {
        const char *what;
        uint8_t type;
        std::string payload;
        uint32_t error;
    } cases[] = {
        {"sixteen bytes", 0x90, good.substr(0, 16), M2_SERVER},
        {"an attribute block past the payload", 0x90, good.substr(0, 17) + be16(500) + "x", M2_SERVER},
        {"no member count", 0x90, room_reply(1, 1, 0).substr(0, room_reply(1, 1, 0).size() - 1), M2_SERVER},
        {"members counted past the payload", 0x90, room_reply(1, 1, 0).substr(0, room_reply(1, 1, 0).size() - 1) + "\x05" + member(1, "a"), M2_SERVER},
        {"a cut member", 0x90, good.substr(0, good.size() - 5), M2_SERVER},
        {"a 257-byte attribute", 0x90, room_reply(1, 1, 1, bin_attr(0x56, std::string(257, 'z'))), 0},
        {"an attribute of an unknown kind", 0x90, room_reply(1, 1, 1, be16(1) + std::string(1, '\7') + be32(1)), 0},
        {"a search reply instead", 0x91, good, M2_SERVER},
        {"an empty refusal", 0x8F, "", M2_SERVER},
        {"a refusal", 0x8F, be32(4), 0x80022B07u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GuestCall done = create_join(c.type, c.payload);
        EXPECT_EQ(w(done.a[4]), c.error);
        // Success must come with a key to event data, and an error must come without one.
        EXPECT_EQ(done.a[3] == 0, c.error != 0);
        drain();
    }

    // A fixed seed makes each run produce the same mutations, so a failure can be repeated.
    std::mt19937 rng(99);
    // Overwrites four bytes, cuts the text to a shorter length that may be 0, or appends up to 63
    // copies of one byte. The input must not be empty, as its size is used as a divisor.
    auto mutate = [&rng](std::string p) {
        switch (rng() % 3) {
        case 0:
            for (int k = 0; k < 4; k++) p[rng() % p.size()] = static_cast<char>(rng());
            break;
        case 1: p.resize(rng() % p.size()); break;
        default: p += std::string(rng() % 64, static_cast<char>(rng())); break;
        }
        return p;
    };
    for (int i = 0; i < 150; i++) {
        GuestCall done = create_join(0x90, mutate(good));
        uint32_t size = w(done.a[5]);
        // A mutated reply may still be accepted; its data is then read back in full, as long as it
        // is no larger than the space allowed in the event buffer.
        if (w(done.a[4]) == 0 && size <= 0x8000) {
            EXPECT_EQ(w(call(sceNpMatching2GetEventData_hle, ctx, w(done.a[3]), G_EVENT, size)), size) << i;
        }
        drain();
    }

    // Pushes of every room type, cut and changed, into a room the context is in.
    ASSERT_EQ(create_join(0x90, good).a[4], 0u);
    const std::string pushes[] = {
        push(0xA1, be64(ROOM) + member(7, "late")),
        push(0xA2, be64(ROOM) + be16(2) + be16(3)),
        push(0xA3, be64(ROOM) + std::string(1, '\1') + block(int_attr(1, 1) + bin_attr(2, "ab"))),
        push(0xA3, be64(ROOM) + std::string(1, '\2') + be16(4) + be32(0x20000000)),
        push(0xA4, be64(ROOM) + be16(1) + be16(0) + be16(3) + "abc"),
    };
    for (int i = 0; i < 400; i++) {
        // The 5 has to match the number of entries in pushes; an added entry would not be picked
        // without changing it.
        const std::string &base = pushes[rng() % 5];
        // The three header bytes are stripped before mutating and push() builds a new header, so
        // the damage stays in the body.
        std::string body = mutate(base.substr(3));
        // Half the time the room id is put back, so the push gets past the room lookup and the
        // damage reaches the code behind it. A body cut below eight bytes gets as much of the id
        // as fits.
        if (rng() % 2 == 0) std::memcpy(body.data(), be64(ROOM).data(), body.size() < 8 ? body.size() : 8);
        svc.side.send(push(static_cast<uint8_t>(base[0]), body));
        // Pumping once in twenty lets pushes pile up, so several are handled in one go, and the
        // clock moves on between batches.
        if (i % 20 == 0) {
            drain();
            advance(10);
        }
    }
    drain();
    svc.side.send(push(0xA5, be64(ROOM)));
    drain();
    // After all the damaged bodies the connection must still be up: a bad push costs that push,
    // not the session.
    EXPECT_EQ(nxrl_connected(), 1);
}
