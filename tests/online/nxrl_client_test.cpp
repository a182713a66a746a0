// The online client: who the player is, which endpoint it reaches and that it tries once, pending
// requests and their loss, the registration and probe schedules, the relay decision, datagrams
// that only the service may send, and relay streams both ways. Timing runs on the fake clock; the
// service is a scripted peer on 127.0.0.1 and names go through a lookup double.
#include "nxrl_test_util.h"

#include <map>
#include <set>

using namespace nxrltest;

namespace {

// The names asked for, in order. Its size tells a test how many connection attempts got as far as
// a lookup.
std::vector<std::string> g_lookups;

// Names of the tests' own: "svc.test" and numeric loopback are 127.0.0.1, the rest do not resolve.
int lookup_double(const char *name, int, PlatformSockAddr *out, int max) {
    // The name is recorded before it can be refused, so failed lookups are counted too.
    g_lookups.push_back(name);
    if (max < 1) return -1;
    if (std::string(name) != "svc.test" && std::string(name) != "127.0.0.1") return -1;
    *out = PlatformSockAddr{};
    // The address starts out as zeros, so setting the first and last bytes makes 127.0.0.1.
    out->family = 4;
    out->addr[0] = 127;
    out->addr[3] = 1;
    return 1;
}

// A datagram the client tried to send. The address is in network byte order, the form ip()
// returns, so the two compare directly.
struct Sent {
    std::string bytes;
    uint32_t addr;
    uint16_t port;
};
std::vector<Sent> g_sent;
// Setting this to -1 makes the sends that follow fail; SetUp puts the default back.
std::atomic<int> g_sender_result{-2};  // -2: the length

int32_t sender_double(const void *data, int32_t length, const uint32_t *addr, uint16_t port) {
    // The bytes are copied, since the caller's buffer need not outlive the call. Even a send that
    // is made to fail is recorded.
    g_sent.push_back({std::string(static_cast<const char *>(data), static_cast<size_t>(length)), *addr, port});
    return g_sender_result.load() == -2 ? length : g_sender_result.load();
}

// Hands over the payloads sent since the last clearing and empties the list, so a following check
// sees new datagrams alone. Addresses are dropped; a test that needs them reads g_sent first.
std::vector<std::string> take_sent() {
    std::vector<std::string> out;
    for (const Sent &s : g_sent) out.push_back(s.bytes);
    g_sent.clear();
    return out;
}

// What a request's callback was given. Type 0 with an empty payload is how the tests recognise a
// request that ended with the connection.
struct Reply {
    uint64_t context;
    uint8_t type;
    uint32_t id;
    std::string payload;
};
std::vector<Reply> g_replies;

// The payload is copied while the frame is valid, and a null payload becomes an empty string.
void reply_double(uint64_t context, const NxrlReceivedFrame *f) {
    g_replies.push_back({context, f->type, f->request_id,
                         f->payload != nullptr ? std::string(reinterpret_cast<char *>(f->payload), f->length) : ""});
}

struct Accepted {
    PlatformSocket socket;
    uint32_t addr;
    uint16_t port;
};
// Streams handed over by the client. The test owns these sockets from then on and has to close
// them.
std::vector<Accepted> g_accepted;
void acceptor_double(PlatformSocket s, const uint32_t *addr, uint16_t port) {
    g_accepted.push_back({s, *addr, port});
}

uint32_t ip(const char *text) {
    uint32_t a = 0;
    inet_pton(AF_INET, text, &a);
    return a;
}

// Starts each test without a connection, with the fake clock and the lookup double in place and
// the recording lists empty.
class NxrlClient : public testing::Test {
protected:
    void SetUp() override {
        // USERNAME, USER and the others may be set on the machine that runs the tests, and would
        // otherwise change the name or the endpoint.
        for (const char *v : {"PS3_NET_ONLINE", "NXRL_SERVER", "PS3_NP_ONLINE_ID", "USERNAME", "USER", "PS3_NET_P2P_PORT"})
            unsetenv(v);
        nxrl_client_reset();
        use_fake_clock();
        platform_net_set_lookup(lookup_double);
        g_lookups.clear();
        g_sent.clear();
        g_replies.clear();
        g_accepted.clear();
        g_sender_result = -2;
    }
    void TearDown() override {
        // The reset comes first, while the doubles are still installed; after it the real clock
        // and lookup return for other tests.
        nxrl_client_reset();
        nxrl_set_clock_ops(nullptr);
        platform_net_set_lookup(nullptr);
    }

    // Logs in to svc as "Tester" (relay granted); the connect line's output is returned.
    std::string connect_to(Service &svc, uint32_t user = 42, int extra = 2) {
        set_online(svc.listener.port);
        setenv("PS3_NP_ONLINE_ID", "Tester", 1);
        // The service side has to be ready to answer before nxrl_connect, which carries out the
        // whole login on this thread.
        svc.accept_logged_in(user, extra);
        testing::internal::CaptureStdout();
        int r = nxrl_connect("NPWR05213_00");
        std::string out = testing::internal::GetCapturedStdout();
        svc.join();
        EXPECT_EQ(r, 0) << out;
        return out;
    }
};

}  // namespace

TEST_F(NxrlClient, TheOnlineIdComesFromTheOptionTheVariableOrTheLoginNameByOneRule) {
    // Each source is tried in turn: option, variable, login name. Dots are dropped ("a.b.c"
    // becomes "abc"), 20 letters are cut to 16, and an empty string counts as unset. A bad option
    // or variable prints a message and the next source is tried; a bad login name such as "x1",
    // too short, is passed over silently. Without any id the player still has a name to show.
    const struct {
        const char *option, *env, *username;
        bool online;
        const char *id;    // null: none applies
        const char *name;  // what nxrl_player_name answers
        const char *out;
    } cases[] = {
        {nullptr, "a.b.c", nullptr, false, "abc", "abc", "[nxrl] player \"abc\" (offline)\n"},
        {nullptr, "1abc", nullptr, false, nullptr, "DI3Vuzedu",
         "[nxrl] \"1abc\" is not a valid online ID (3-16 letters, digits, - or _, starting with a letter)\n"},
        {nullptr, "1abc", "joe.smith", true, "joesmith", "joesmith",
         "[nxrl] \"1abc\" is not a valid online ID (3-16 letters, digits, - or _, starting with a letter)\n"
         "[nxrl] player \"joesmith\"\n"},
        {nullptr, "abcdefghijklmnopqrst", nullptr, false, "abcdefghijklmnop", "abcdefghijklmnop",
         "[nxrl] player \"abcdefghijklmnop\" (offline)\n"},
        {nullptr, nullptr, nullptr, false, nullptr, "DI3Vuzedu", ""},
        {nullptr, nullptr, "walker", false, nullptr, "DI3Vuzedu", ""},  // the login name only online
        {nullptr, nullptr, nullptr, true, "DI3Vuzedu", "DI3Vuzedu", "[nxrl] player \"DI3Vuzedu\"\n"},
        {nullptr, nullptr, "x1", true, "DI3Vuzedu", "DI3Vuzedu", "[nxrl] player \"DI3Vuzedu\"\n"},
        {nullptr, "", "Sam-2", true, "Sam-2", "Sam-2", "[nxrl] player \"Sam-2\"\n"},
        {"Opt_1", "EnvName", nullptr, false, "Opt_1", "Opt_1", "[nxrl] player \"Opt_1\" (offline)\n"},
        {"9bad", "EnvName", nullptr, true, "EnvName", "EnvName",
         "[nxrl] \"9bad\" is not a valid online ID (3-16 letters, digits, - or _, starting with a letter)\n"
         "[nxrl] player \"EnvName\"\n"},
        {"", "EnvName", nullptr, false, "EnvName", "EnvName", "[nxrl] player \"EnvName\" (offline)\n"},
    };
    for (const auto &k : cases) {
        for (const char *v : {"PS3_NET_ONLINE", "NXRL_SERVER", "PS3_NP_ONLINE_ID", "USERNAME"}) unsetenv(v);
        setenv("USER", "loginname", 1);  // never read: only USERNAME is the Windows name
        // The rows must not see each other's state, so the client is reset before the option and
        // variables of the row are set.
        nxrl_client_reset();
        nxrl_set_username_option(k.option);
        if (k.env != nullptr) setenv("PS3_NP_ONLINE_ID", k.env, 1);
        if (k.username != nullptr) setenv("USERNAME", k.username, 1);
        // This switches the client to online. No connection is attempted in this test, so any port
        // number will do.
        if (k.online) set_online(1);
        testing::internal::CaptureStdout();
        // Both calls run within one capture, and the expected text holds the player line once:
        // asking for the name afterwards must not print it again.
        const char *id = nxrl_online_id();
        std::string name = nxrl_player_name();
        std::string out = testing::internal::GetCapturedStdout();
        std::string row = std::string(k.option ? k.option : "-") + " / " + (k.env ? k.env : "-");
        if (k.id == nullptr) EXPECT_EQ(id, nullptr) << row;
        else EXPECT_STREQ(id, k.id) << row;
        EXPECT_EQ(name, k.name) << row;
        EXPECT_EQ(out, k.out) << row;
    }
}

TEST_F(NxrlClient, TheEndpointIsSplitAtItsLastColonAndTriedOncePerProcess) {
    // Without a colon the port is 36100, and with nothing after the colon it is 0. "fe80::1"
    // splits into host "fe80:" and port 1, brackets stay part of the name, and 65537 wraps to 1 in
    // 16 bits.
    const struct {
        const char *endpoint;
        const char *asked;  // the name given to the lookup
        const char *line;
    } cases[] = {
        {"noport.test", "noport.test", "[nxrl] could not reach noport.test:36100 -- NP stays offline\n"},
        {"host.test:", "host.test", "[nxrl] could not reach host.test:0 -- NP stays offline\n"},
        {"host.test:7000", "host.test", "[nxrl] could not reach host.test:7000 -- NP stays offline\n"},
        {"fe80::1", "fe80:", "[nxrl] could not reach fe80::1 -- NP stays offline\n"},
        {"[::1]:7000", "[::1]", "[nxrl] could not reach [::1]:7000 -- NP stays offline\n"},
        {"host.test:65537", "host.test", "[nxrl] could not reach host.test:1 -- NP stays offline\n"},
    };
    for (const auto &k : cases) {
        nxrl_client_reset();
        g_lookups.clear();
        setenv("PS3_NET_ONLINE", "1", 1);
        setenv("NXRL_SERVER", k.endpoint, 1);
        testing::internal::CaptureStdout();
        // The lookup double knows none of these names, so the attempt ends there and no socket is
        // needed.
        EXPECT_EQ(nxrl_connect("T_00"), -1);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(g_lookups.size(), 1u) << k.endpoint;
        EXPECT_EQ(g_lookups[0], k.asked);
        EXPECT_NE(out.find(k.line), std::string::npos) << out;
        testing::internal::CaptureStdout();
        EXPECT_EQ(nxrl_connect("T_00"), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a failed attempt is never repeated";
        EXPECT_EQ(g_lookups.size(), 1u);
        // Request id 0 means that nothing was sent; the callback is not kept for later.
        EXPECT_EQ(nxrl_request(0x20, "x", 1, reply_double, 0), 0u);
    }
    // PS3_NET_ONLINE is still 1 from the loop, so it is the missing server name alone that keeps
    // the client offline here.
    unsetenv("NXRL_SERVER");
    nxrl_client_reset();
    g_lookups.clear();
    EXPECT_EQ(nxrl_connect("T_00"), -1);
    EXPECT_TRUE(g_lookups.empty()) << "offline: nothing is looked up";
}

TEST_F(NxrlClient, ALoginAnsweredAndALoginRefusedForItsNameSayWhatHappened) {
    Service svc;
    std::string out = connect_to(svc, 4242);
    EXPECT_EQ(out, "[nxrl] player \"Tester\"\n[nxrl] connected to 127.0.0.1:" + std::to_string(svc.listener.port) +
                       " as \"Tester\" (NPWR05213_00), user 4242, seen from 127.0.0.1, p2p port 3658\n");
    EXPECT_EQ(nxrl_connected(), 1);
    EXPECT_EQ(nxrl_own_user_id(), 4242u);

    // A process tries to connect once, so a second login in the same test needs a reset first.
    nxrl_client_reset();
    Service taken;
    set_online(taken.listener.port);
    // Replaces the numeric address from set_online with a name, to show that the message repeats
    // the endpoint as it was configured.
    setenv("NXRL_SERVER", ("svc.test:" + std::to_string(taken.listener.port)).c_str(), 1);
    // Refusal code 8 is the one the client reports as a name already in use.
    taken.answer_login([](uint32_t id) { return frame(NXRL_REFUSED, id, be32(8)); });
    testing::internal::CaptureStdout();
    EXPECT_EQ(nxrl_connect("NPWR05213_00"), -1);
    out = testing::internal::GetCapturedStdout();
    taken.join();
    EXPECT_NE(out.find("[nxrl] svc.test:" + std::to_string(taken.listener.port) +
                       ": another player there is already \"Tester\" -- pick another with --username. NP stays offline\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(nxrl_connected(), 0);
}

TEST_F(NxrlClient, RequestsGetTheirRepliesAndALostConnectionCompletesEveryPendingOneOnce) {
    Service svc;
    connect_to(svc);
    uint32_t ids[3];
    // Contexts 100 to 102 tell the requests apart when their callbacks come back.
    for (int i = 0; i < 3; i++) ids[i] = nxrl_request(0x20, "abc", 3, reply_double, 100 + i);
    for (uint32_t id : ids) EXPECT_NE(id, 0u);
    // A frame has a 7-byte header with the request id at byte 3, so this checks that the first
    // request went out first and under the id the caller was given.
    EXPECT_EQ(get32(svc.side.read_frame(), 3), ids[0]);
    // The replies need not come in order: the middle request is answered while the first still
    // waits. Id 999 belongs to no request, and its frame is dropped without a callback.
    svc.side.send(frame(0xB0, ids[1], "rank") + frame(0xB0, 999, "stray"));
    ASSERT_TRUE(nettest::eventually([] {
        nxrl_pump();
        return !g_replies.empty();
    }));
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(g_replies[0].context, 101u);
    EXPECT_EQ(g_replies[0].payload, "rank");
    g_replies.clear();
    close(svc.side.fd);
    svc.side.fd = -1;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(nettest::eventually([] {
        nxrl_pump();
        return nxrl_connected() == 0;
    }));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[nxrl] connection lost\n");
    // Requests 0 and 2 were still waiting. A set is compared because the order in which they end
    // does not matter here.
    ASSERT_EQ(g_replies.size(), 2u);
    std::set<uint64_t> contexts;
    for (const Reply &r : g_replies) {
        contexts.insert(r.context);
        EXPECT_EQ(r.type, 0);
        EXPECT_EQ(r.payload, "");
    }
    EXPECT_EQ(contexts, (std::set<uint64_t>{100, 102}));
    nxrl_pump();
    EXPECT_EQ(g_replies.size(), 2u) << "once each";
    EXPECT_EQ(nxrl_request(0x20, "x", 1, reply_double, 0), 0u);
}

TEST_F(NxrlClient, SixtyFourRequestsMayWaitAndAReplyFreesASlot) {
    Service svc;
    connect_to(svc);
    std::vector<uint32_t> ids;
    // The service side never answers these on its own, so all 64 stay pending and the next request
    // gets 0.
    for (int i = 0; i < 64; i++) ids.push_back(nxrl_request(0x21, "q", 1, reply_double, static_cast<uint64_t>(i)));
    for (uint32_t id : ids) ASSERT_NE(id, 0u);
    EXPECT_EQ(nxrl_request(0x21, "q", 1, reply_double, 64), 0u);
    // A single reply, to the 18th request, is enough for a new one to be accepted.
    svc.side.send(frame(0xB1, ids[17], "r"));
    ASSERT_TRUE(nettest::eventually([] {
        nxrl_pump();
        return g_replies.size() == 1;
    }));
    EXPECT_NE(nxrl_request(0x21, "q", 1, reply_double, 65), 0u);
}

TEST_F(NxrlClient, RegistrationRepeatsUntilConfirmedAndOnlyTheServiceCanConfirmIt) {
    Service svc;
    connect_to(svc, 0x0101);
    uint32_t service = ip("127.0.0.1");
    uint16_t port = svc.listener.port;
    nxrl_set_datagram_sender(sender_double);
    nxrl_pump();
    // The first registration goes out on the first pump after a sender is installed, without any
    // wait.
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].addr, service);
    EXPECT_EQ(g_sent[0].port, port);
    // The datagram is 17 bytes: a 5-byte head, the user id, the value 0x7A6 and the player's own
    // address. Literals holding zero bytes need an explicit length, or the string would stop at
    // the first one.
    EXPECT_EQ(g_sent[0].bytes, std::string("NXRL\x01", 5) + be32(0x0101) + be32(0x7A6) + std::string("\x7F\x00\x00\x01", 4));
    g_sent.clear();
    // 499 ms and then one more pin the repeat to exactly 500 ms.
    advance(499);
    nxrl_pump();
    EXPECT_TRUE(g_sent.empty());
    advance(1);
    nxrl_pump();
    EXPECT_EQ(take_sent().size(), 1u);

    // A reply from anyone else confirms nothing.
    std::string reply = std::string("NXRL\x81\x0A\x00\x00\x09", 9) + be16(5555);
    char buf[64];
    std::memcpy(buf, reply.data(), reply.size());
    int32_t len = static_cast<int32_t>(reply.size());
    // The port is the service's but the host is not. The datagram is still consumed (result 1) so
    // that the game never sees it, yet registration goes on as before.
    uint32_t from = ip("127.0.0.9");
    uint16_t from_port = port;
    EXPECT_EQ(nxrl_filter_datagram(buf, &len, &from, &from_port), 1);
    advance(500);
    nxrl_pump();
    EXPECT_EQ(take_sent().size(), 1u) << "still unconfirmed";

    from = service;
    testing::internal::CaptureStdout();
    EXPECT_EQ(nxrl_filter_datagram(buf, &len, &from, &from_port), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[nxrl] P2P socket seen at 10.0.0.9:5555\n");
    // Once confirmed, registration repeats after 20000 ms instead of 500. No fake time passes
    // between the last send and the reply, so the interval can be checked to the millisecond.
    advance(19999);
    nxrl_pump();
    EXPECT_TRUE(g_sent.empty());
    advance(1);
    nxrl_pump();
    EXPECT_EQ(take_sent().size(), 1u);
}

TEST_F(NxrlClient, PeersAreProbedFiveTimesAndGoThroughTheRelayOnlyAfterThreeSilentSeconds) {
    Service svc;
    connect_to(svc, 0x0101);
    nxrl_set_datagram_sender(sender_double);
    nxrl_pump();
    // This drops the registration. It is not due again until the clock moves, so the next pump
    // sends probes alone.
    g_sent.clear();
    uint32_t quiet = ip("127.0.0.2"), heard = ip("127.0.0.3");
    nxrl_note_peer(7, &quiet, 4000);
    nxrl_note_peer(8, &heard, 4001);
    nxrl_note_peer(0x0101, &quiet, 4002);  // the player's own id
    nxrl_note_peer(9, &quiet, 0);          // no port
    // The peers were noted at this same fake time, so the three seconds below are counted from
    // here.
    uint64_t first = g_now.load();
    nxrl_pump();
    std::vector<Sent> probes = g_sent;
    // Two of the four notes produced probes: the player's own id and a peer without a port are
    // ignored.
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0].bytes, std::string("NXRL\x02", 5) + be32(0x0101));
    EXPECT_EQ(probes[0].addr, quiet);
    EXPECT_EQ(probes[0].port, 4000);
    EXPECT_EQ(probes[1].port, 4001);
    g_sent.clear();
    nxrl_pump();
    EXPECT_TRUE(g_sent.empty()) << "the next probe is 200 ms away";
    // A game datagram from the second peer's exact address: that one is reachable.
    char game[8] = "hello";
    int32_t len = 5;
    uint32_t from = heard;
    uint16_t from_port = 4001;
    // Result 0 leaves the datagram to the game; its sender address alone marks the peer as
    // reachable.
    EXPECT_EQ(nxrl_filter_datagram(game, &len, &from, &from_port), 0);
    for (int i = 0; i < 10; i++) {
        advance(200);
        nxrl_pump();
    }
    // The registration repeats every 500 ms meanwhile; the probes stop after five.
    int probe_count = 0;
    // A probe is 9 bytes, 5 of head and 4 of user id, while a registration is 17, so the length
    // separates them.
    for (const Sent &s : g_sent) probe_count += s.bytes.size() == 9;
    // Two peers get four more probes each after their first, which makes five. Having been heard
    // from does not cut the second peer's probes short.
    EXPECT_EQ(probe_count, 8);
    g_sent.clear();
    g_now.store(first + 3000);
    nxrl_pump();
    EXPECT_EQ(nxrl_relay_datagram("data", 4, &quiet, 4000), 0) << "3000 ms is not yet more than 3000";
    testing::internal::CaptureStdout();
    g_now.store(first + 3001);
    nxrl_pump();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[nxrl] nothing direct from 127.0.0.2:4000; its datagrams go through the relay\n");
    g_sent.clear();
    // The result tells the caller what to do: 1 means it went out through the relay, 0 that the
    // caller must send it directly, and -1 that the relayed send failed.
    EXPECT_EQ(nxrl_relay_datagram("data", 4, &quiet, 4000), 1);
    ASSERT_EQ(g_sent.size(), 1u);
    // The relay head is 17 bytes: the mark, the player's id, 0x7A6 and the id of the receiving
    // user. The data follows unchanged.
    EXPECT_EQ(g_sent[0].bytes, std::string("NXRL\x03", 5) + be32(0x0101) + be32(0x7A6) + be32(7) + "data");
    EXPECT_EQ(g_sent[0].addr, ip("127.0.0.1"));
    EXPECT_EQ(nxrl_relay_datagram("data", 4, &heard, 4001), 0);
    g_now.store(first + 60000);
    nxrl_pump();
    EXPECT_EQ(nxrl_relay_datagram("data", 4, &heard, 4001), 0) << "heard from directly: never relayed";

    std::string large(2000, 'L');  // past the stack buffer
    g_sent.clear();
    EXPECT_EQ(nxrl_relay_datagram(large.data(), 2000, &quiet, 4000), 1);
    ASSERT_EQ(g_sent.size(), 1u);
    // 2000 bytes of data plus the 17-byte head, in a single datagram.
    EXPECT_EQ(g_sent[0].bytes.size(), 2017u);
    g_sender_result = -1;
    EXPECT_EQ(nxrl_relay_datagram("data", 4, &quiet, 4000), -1) << "a relayed send that failed is not sent";
}

TEST_F(NxrlClient, RelayedDatagramsCountOnlyFromTheServiceAndOnlyForKnownPeers) {
    Service svc;
    connect_to(svc, 0x0101);
    uint32_t peer = ip("127.0.0.2");
    nxrl_note_peer(7, &peer, 4000);
    const uint32_t service = ip("127.0.0.1");
    // Both the host and the port must match the service, and the sender must be a peer already
    // noted. Failing any of these, the datagram is consumed and not shown to the game.
    const struct {
        const char *what;
        uint32_t from;
        bool from_service_port;
        uint32_t sender;
        int result;
    } cases[] = {
        {"forged by a stranger", ip("127.0.0.5"), true, 7, 1},
        {"from the service's host, another port", service, false, 7, 1},
        {"from the service", service, true, 7, 0},
        {"for an unknown player", service, true, 99, 1},
    };
    for (const auto &k : cases) {
        // What comes from the relay has a shorter head than what goes out: the 5-byte mark and the
        // sender's id, then the data.
        std::string d = std::string("NXRL\x03", 5) + be32(k.sender) + "game!";
        char buf[32];
        std::memcpy(buf, d.data(), d.size());
        int32_t len = static_cast<int32_t>(d.size());
        uint32_t from = k.from;
        uint16_t port = k.from_service_port ? svc.listener.port : static_cast<uint16_t>(svc.listener.port + 1);
        EXPECT_EQ(nxrl_filter_datagram(buf, &len, &from, &port), k.result) << k.what;
        if (k.result == 0) {
            // The data is moved to the front of the caller's buffer and the length cut from 14 to
            // 5. The source becomes the peer's noted address, so the game sees a datagram that
            // seems to come from the peer itself.
            EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "game!");
            EXPECT_EQ(from, peer);
            EXPECT_EQ(port, 4000);
        } else {
            EXPECT_EQ(std::string(buf, d.size()), d) << "a consumed datagram is left as it was";
        }
    }
    // A probe from the peer is the client's own; a game datagram passes through untouched.
    char probe[] = "NXRL\x02\x00\x00\x00\x07";
    int32_t len = 9;
    uint32_t from = peer;
    uint16_t port = 4000;
    EXPECT_EQ(nxrl_filter_datagram(probe, &len, &from, &port), 1);
    // Three bytes that begin like the mark are too short to be one of the client's own datagrams,
    // so they are passed on.
    char game[] = "NXR";
    len = 3;
    EXPECT_EQ(nxrl_filter_datagram(game, &len, &from, &port), 0);
    EXPECT_EQ(len, 3);
}

TEST_F(NxrlClient, RelayStreamsOpenBothWaysThroughTheService) {
    Service svc;
    connect_to(svc, 0x0101);
    uint32_t peer = ip("127.0.0.2");
    nxrl_note_peer(7, &peer, 4000);
    EXPECT_EQ(nxrl_open_stream(&peer, 4000), -2) << "not relayed: the caller connects directly";

    // The service says streams to user 7 go through the relay, and a ninth user finds no slot.
    for (uint32_t u = 20; u < 27; u++) nxrl_note_peer(u, &peer, static_cast<uint16_t>(5000 + u));
    svc.side.send(push(NXRL_PUSH_ROUTE, std::string(8, '\0') + be32(7) + "\x01") +
                  push(NXRL_PUSH_ROUTE, std::string(8, '\0') + be32(99) + "\x01"));
    testing::internal::CaptureStdout();
    // The log is the thing being checked, and it cannot be read while it is captured, so this
    // pumps for a fixed 400 ms of real time. The fake clock does not speed up the socket.
    for (int i = 0; i < 200; i++) {
        nxrl_pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[nxrl] streams to user 7 go through the relay\n[nxrl] streams to user 99 go through the relay\n");

    std::string request;
    // nxrl_open_stream waits for the service's answer, so the other side has to run on its own
    // thread. It arrives as a new connection on the same listener.
    std::thread relay([&] {
        ServiceSide side;
        side.fd = svc.listener.accept_one();
        request = side.read_frame();
        // Stream data follows directly behind the ready frame in one send. Reading that frame must
        // not swallow any of it, or the seven bytes expected below would be incomplete.
        side.send(frame(NXRL_STREAM_READY, 1, "") + "relayed");
    });
    testing::internal::CaptureStdout();
    PlatformSocket s = nxrl_open_stream(&peer, 4000);
    std::string out = testing::internal::GetCapturedStdout();
    relay.join();
    EXPECT_EQ(out, "[nxrl] stream to 127.0.0.2:4000 through the relay: open\n");
    EXPECT_EQ(request, frame(NXRL_STREAM_OPEN, 1, be32(0x0101) + be32(0x7A6) + be32(7) + be16(4000)));
    ASSERT_GE(s, 0);
    char buf[8] = {};
    EXPECT_EQ(platform_socket_recv(s, buf, 7, PLATFORM_MSG_WAITALL), 7);
    platform_socket_close(s);

    // Another player opens a stream to this one: accepted for the socket layer.
    svc.side.send(push(NXRL_PUSH_STREAM, be32(0xBEEF) + be32(7) + "xx"));
    testing::internal::CaptureStdout();
    for (int i = 0; i < 100; i++) {
        nxrl_pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[nxrl] stream from user 7 through the relay: failed\n") << "no acceptor installed";
    nxrl_set_stream_acceptor(acceptor_double);
    std::thread offered([&] {
        ServiceSide side;
        side.fd = svc.listener.accept_one();
        request = side.read_frame();
        side.send(frame(NXRL_STREAM_READY, 1, ""));
        // Keeps the service's end open until the client side is closed, or for at most 3000 ms.
        side.closed_by_peer(3000);
    });
    svc.side.send(push(NXRL_PUSH_STREAM, be32(0xBEEF) + be32(7) + "xx"));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(nettest::eventually([] {
        nxrl_pump();
        return !g_accepted.empty();
    }));
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[nxrl] stream from user 7 through the relay: open\n");
    EXPECT_EQ(request, frame(NXRL_STREAM_ACCEPT, 1, be32(0x0101) + be32(0x7A6) + be32(0xBEEF)));
    // The socket is connected to the service, but the game is given the address and port of the
    // peer behind it.
    EXPECT_EQ(g_accepted[0].addr, peer);
    EXPECT_EQ(g_accepted[0].port, 4000);
    // This has to come before the join, as the thread is waiting for the close.
    platform_socket_close(g_accepted[0].socket);
    offered.join();
}

TEST_F(NxrlClient, PushesReachTheHandlerAndTheTickHookRunsWithoutAConnection) {
    // The hook and the handler are lambdas passed without captures, so what they record has to be
    // static.
    static int ticks = 0;
    static std::vector<std::string> pushes;
    nxrl_set_tick_hook([] { ticks++; });
    nxrl_pump();
    EXPECT_EQ(ticks, 1);
    Service svc;
    connect_to(svc);
    nxrl_set_push_handler([](const NxrlReceivedFrame *f) {
        pushes.push_back(std::string(1, static_cast<char>(f->type)) +
                         std::string(reinterpret_cast<char *>(f->payload), f->length));
        // A handler may request again: the client lock is not held.
        nxrl_request(0x13, "again", 5, nullptr, 0);
    });
    // 0xA6 would normally open a stream. With too few bytes for its fields it reaches the handler
    // like any other push.
    svc.side.send(push(0xA2, "left") + push(0xA6, "short"));  // a stream push too short for its fields
    ASSERT_TRUE(nettest::eventually([] {
        nxrl_pump();
        return pushes.size() == 2;
    }));
    // The hex escapes end here because "l" and "s" are not hex digits; a text starting with a to f
    // would be absorbed into the byte.
    EXPECT_EQ(pushes[0], "\xA2left");
    EXPECT_EQ(pushes[1], "\xA6short");
    // Skips the 7-byte header. The handler ran twice and sent the same text both times, so the
    // first frame is enough to show that a request made from inside it goes out.
    EXPECT_EQ(svc.side.read_frame().substr(7), "again");
}
