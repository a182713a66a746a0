// The online service's connection on loopback: frames however TCP cuts them, request ids, payload
// limits, replies waited for behind other frames, the login's variants, keep-alives, relay streams,
// a service that stops reading and one that floods. Timing rules run on the fake clock.
#include "nxrl_test_util.h"

#include <dirent.h>

using namespace nxrltest;

namespace {

// An owned copy of a received frame, so it can outlive nxrl_frame_free; the equality operator lets
// whole vectors of frames be compared, order included.
struct Got {
    uint8_t type;
    uint32_t id;
    std::string payload;
    bool operator==(const Got &o) const { return type == o.type && id == o.id && payload == o.payload; }
};

// Takes frames with nxrl_conn_next until n have come (or ten seconds passed).
std::vector<Got> take(NxrlConnection *c, size_t n) {
    // A dead connection or the deadline gives back a shorter vector instead of failing here, so
    // callers must check the size or compare the whole result.
    std::vector<Got> out;
    // The deadline is read from nettest::now_ms because the fake clock stands still at step 0 and
    // would not end this loop.
    uint64_t until = nettest::now_ms() + 10000;
    while (out.size() < n && nettest::now_ms() < until) {
        NxrlReceivedFrame f{};
        int r = nxrl_conn_next(c, &f);
        if (r == 1) {
            // The copy has to be made before nxrl_frame_free, and it takes the explicit length so
            // that zero bytes in a payload survive.
            out.push_back({f.type, f.request_id, std::string(reinterpret_cast<char *>(f.payload), f.length)});
            nxrl_frame_free(&f);
        } else if (r < 0) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return out;
}

std::atomic<int> g_sleeps{0};
// Counts the call and still moves the fake clock through fake_sleep, so a wait that sleeps between
// looks gets nearer to its time-out.
void counting_sleep(uint32_t ms) {
    g_sleeps++;
    fake_sleep(ms);
}

// The total includes the entries "." and ".." and the descriptor opendir itself holds. These are
// the same on each call, so only the difference between two counts means anything.
int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr) n++;
    if (d != nullptr) closedir(d);
    return n;
}

class NxrlWire : public testing::Test {
protected:
    // Also sets g_step back to 0, so a step left behind by a test that stopped early does not
    // reach the next one. g_now is not reset, so tests can rely only on time differences.
    void SetUp() override { use_fake_clock(); }
    void TearDown() override { nxrl_set_clock_ops(nullptr); }
};

}  // namespace

TEST_F(NxrlWire, FramesArriveAsOneQueueHoweverTheStreamIsCut) {
    // The 300-byte payload gives a length field of 304 (0x0130), which needs both length bytes to
    // be read; the last push is complete with its three header bytes alone.
    const std::string frames[] = {
        frame(0x90, 9, "room"),
        push(0xA4, "hi"),                                    // a push: id 0, both bytes
        std::string("\x90\x00\x03xyz", 6),                   // too short for an id: id 0, 3 bytes
        frame(0xB1, 0xFFFFFFFFu, std::string(300, 'r')),
        push(0xA5, ""),
    };
    const std::vector<Got> expected = {
        {0x90, 9, "room"}, {0xA4, 0, "hi"}, {0x90, 0, "xyz"}, {0xB1, 0xFFFFFFFFu, std::string(300, 'r')}, {0xA5, 0, ""}};
    // Mode 0 sends one frame per call, mode 1 one byte per call, mode 2 all frames in a single
    // call. Each mode gets its own connection, so no half-read frame carries over.
    for (int mode = 0; mode < 3; mode++) {
        Service svc;
        NxrlConnection *c = open_connection(svc);
        ASSERT_NE(c, nullptr);
        std::string all;
        for (const std::string &f : frames) all += f;
        if (mode == 0) {
            for (const std::string &f : frames) svc.side.send(f);
        } else if (mode == 1) {
            // A byte at a time, the client reading between the bytes.
            std::vector<Got> got;
            for (char ch : all) {
                svc.side.send(std::string(1, ch));
                // A short real pause, so that the bytes tend to reach the client one by one
                // instead of being merged by TCP.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                NxrlReceivedFrame f{};
                while (nxrl_conn_next(c, &f) == 1) {
                    got.push_back({f.type, f.request_id, std::string(reinterpret_cast<char *>(f.payload), f.length)});
                    nxrl_frame_free(&f);
                }
            }
            EXPECT_EQ(got, expected) << "byte by byte";
            nxrl_conn_close(c);
            // This mode has already taken its frames inside the loop; going on to take() would
            // wait for frames that are not coming.
            continue;
        } else {
            svc.side.send(all);
        }
        EXPECT_EQ(take(c, expected.size()), expected) << "mode " << mode;
        nxrl_conn_close(c);
    }
}

TEST_F(NxrlWire, RequestIdsSkipZeroWhenTheyWrap) {
    Service svc;
    NxrlConnection *c = open_connection(svc);
    ASSERT_NE(c, nullptr);
    // The field holds the last id used, and a send steps it first: 0xFFFFFFFE gives 0xFFFFFFFF,
    // then the wrap to 0 is passed over and 1 comes out. Zero has to stay free because it marks a
    // push and is also what a refused send returns.
    c->next_request_id = 0xFFFFFFFEu;
    EXPECT_EQ(nxrl_conn_send(c, 0x10, "a", 1), 0xFFFFFFFFu);
    EXPECT_EQ(nxrl_conn_send(c, 0x10, "b", 1), 1u);
    // The id starts at offset 3, after one type byte and two length bytes.
    EXPECT_EQ(get32(svc.side.read_frame(), 3), 0xFFFFFFFFu);
    EXPECT_EQ(get32(svc.side.read_frame(), 3), 1u);
    nxrl_conn_close(c);
}

TEST_F(NxrlWire, TheLargestPayloadFitsTheLengthFieldAndOneMoreIsRefusedUnsent) {
    Service svc;
    NxrlConnection *c = open_connection(svc);
    ASSERT_NE(c, nullptr);
    // The length field also counts the 4 id bytes: 65531 + 4 = 65535 just fits in 16 bits, while
    // 65532 + 4 = 65536 does not.
    std::string big(65532, 'p');
    EXPECT_EQ(nxrl_conn_send(c, 0x20, big.data(), 65532), 0u);
    // A refused payload is the caller's error and must leave the connection usable, which the next
    // send relies on.
    EXPECT_EQ(c->dead, 0u);
    uint32_t id = nxrl_conn_send(c, 0x20, big.data(), 65531);
    EXPECT_NE(id, 0u);
    std::string f = svc.side.read_frame();
    ASSERT_EQ(f.size(), 7u + 65531u);  // the refused one never went out
    EXPECT_EQ(get16(f, 1), 0xFFFF);
    EXPECT_EQ(get32(f, 3), id);
    nxrl_conn_close(c);
}

TEST_F(NxrlWire, AWaitedReplyIsFoundBehindAPushAndAnotherReply) {
    Service svc;
    NxrlConnection *c = open_connection(svc);
    ASSERT_NE(c, nullptr);
    // The call below therefore uses id 7, and the script's id + 1 makes the unrelated reply number
    // 8.
    c->next_request_id = 6;
    std::thread script([&] {
        std::string req = svc.side.read_frame();
        uint32_t id = get32(req, 3);
        svc.side.send(push(0xA4, "p!") + frame(0x93, id + 1, "eight"));
        svc.side.send(frame(0x93, id, "seven"));
    });
    NxrlReceivedFrame r{};
    // With 1 ms added per clock read, the call's 5000 ms limit can run out instead of standing
    // still.
    g_step.store(1);
    ASSERT_EQ(nxrl_conn_call(c, 0x13, "x", 1, &r, 5000), 1);
    g_step.store(0);
    script.join();
    EXPECT_EQ(r.request_id, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.payload), r.length), "seven");
    nxrl_frame_free(&r);
    // Frames passed over during the wait must stay queued in arrival order, so the push comes out
    // before reply 8.
    std::vector<Got> rest = take(c, 2);
    std::vector<Got> expected = {{0xA4, 0, "p!"}, {0x93, 8, "eight"}};
    EXPECT_EQ(rest, expected);
    nxrl_conn_close(c);
}

TEST_F(NxrlWire, TheLoginReadsWhatTheReplyCarries) {
    // A full reply is 4 bytes of user id, 4 of address, 4 of tag and 1 relay flag. The tag and
    // flag may be absent and then read as 0, but anything under 8 bytes is no login. A refusal too
    // short for its 32-bit code reports error 0.
    const struct {
        const char *what;
        std::string reply_body;  // after the id; empty: silence
        uint8_t type;
        bool connects;
        uint32_t tag, relay, error;
    } cases[] = {
        {"8 bytes", login_ok(5, std::string("\x0A\x00\x00\x07", 4), 0), NXRL_LOGIN_OK, true, 0, 0, 0},
        {"12 bytes", login_ok(5, std::string("\x0A\x00\x00\x07", 4), 1, 0x1234), NXRL_LOGIN_OK, true, 0x1234, 0, 0},
        {"13 bytes", login_ok(5, std::string("\x0A\x00\x00\x07", 4), 2, 0x1234), NXRL_LOGIN_OK, true, 0x1234, 1, 0},
        {"7 bytes", std::string(7, '\0'), NXRL_LOGIN_OK, false, 0, 0, 0},
        {"refused 8", be32(8), NXRL_REFUSED, false, 0, 0, 8},
        {"refused short", std::string(3, '\0'), NXRL_REFUSED, false, 0, 0, 0},
        {"other reply", be32(0), 0x90, false, 0, 0, 0},
        {"silence", std::string(), 0, false, 0, 0, 0},
    };
    for (const auto &k : cases) {
        Service svc;
        // Type 0 stands for silence: the empty string makes answer_login send nothing, and the
        // client has to time out by itself.
        svc.answer_login([&](uint32_t id) { return k.type == 0 ? std::string() : frame(k.type, id, k.reply_body); });
        uint32_t user = 0;
        uint8_t seen[4] = {};
        g_step.store(500);  // the 5000 ms login wait passes in a few polls
        NxrlConnection *c = nxrl_conn_open("127.0.0.1", svc.listener.port, "NPWR05213_00_X", "Player_One", 3658, &user, seen);
        g_step.store(0);
        // The worker writes svc.login, so it must be joined before the checks below read it.
        svc.join();
        // After the 7-byte header come 12 bytes of title, 16 of zero-padded name and 2 of port, 30
        // in all, at offsets 7, 19 and 35. The title passed in is longer than its field and is
        // cut.
        ASSERT_EQ(svc.login.size(), 7u + 30u) << k.what;
        EXPECT_EQ(svc.login.substr(7, 12), "NPWR05213_00") << "12 characters, no terminator";
        EXPECT_EQ(svc.login.substr(19, 16), std::string("Player_One") + std::string(6, '\0'));
        EXPECT_EQ(get16(svc.login, 35), 3658);
        EXPECT_EQ(c != nullptr, k.connects) << k.what;
        // The code must not linger from an earlier login: "refused short" runs right after
        // "refused 8" and expects 0.
        EXPECT_EQ(nxrl_last_login_error(), k.error) << k.what;
        if (c != nullptr) {
            EXPECT_EQ(user, 5u);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(seen), 4), std::string("\x0A\x00\x00\x07", 4));
            EXPECT_EQ(c->login_tag, k.tag) << k.what;
            EXPECT_EQ(nxrl_conn_relay_available(c), k.relay) << k.what;
            uint32_t addr = 0;
            uint16_t port = 0;
            nxrl_conn_server_address(c, &addr, &port);
            // The port comes back in host byte order, the address in network byte order.
            EXPECT_EQ(port, svc.listener.port);
            EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
            nxrl_conn_close(c);
        } else {
            EXPECT_EQ(user, 0u) << "outputs are written only on success";
        }
    }
}

TEST_F(NxrlWire, AnUnreachableServiceAndAnUnknownNameGiveNoConnection) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, getsockname reads which one, and closing the
    // socket leaves it without a listener.
    bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n);
    close(listener);  // nobody listens on that port now
    uint32_t user = 0;
    uint8_t seen[4];
    EXPECT_EQ(nxrl_conn_open("127.0.0.1", ntohs(a.sin_port), "T", "P", 1, &user, seen), nullptr);
    // The .invalid domain is reserved, so this name has no address to connect to.
    EXPECT_EQ(nxrl_conn_open("nowhere.invalid", 36100, "T", "P", 1, &user, seen), nullptr);
}

TEST_F(NxrlWire, AKeepAliveGoesOutAfterTwentyQuietSeconds) {
    Service svc;
    NxrlConnection *c = open_connection(svc);
    ASSERT_NE(c, nullptr);
    c->next_request_id = 4;
    NxrlReceivedFrame f{};
    // One millisecond below the 20000 ms limit; with step 0 the client's own clock reads do not
    // push it over.
    advance(19999);
    EXPECT_EQ(nxrl_conn_next(c, &f), 0);
    EXPECT_EQ(svc.side.read_frame(100), "");
    advance(1000);
    EXPECT_EQ(nxrl_conn_next(c, &f), 0);
    // Type 2, length 4, id 5 and no payload: the keep-alive draws its id from the same counter as
    // other requests.
    EXPECT_EQ(svc.side.read_frame(), std::string("\x02\x00\x04\x00\x00\x00\x05", 7));
    EXPECT_EQ(nxrl_conn_next(c, &f), 0);
    EXPECT_EQ(svc.side.read_frame(100), "") << "the keep-alive counts as a send";
    nxrl_conn_close(c);
}

TEST_F(NxrlWire, ARelayStreamOpensOnlyOnItsReadyReplyAndLeavesNothingOpenOtherwise) {
    Service svc;
    NxrlConnection *c = open_connection(svc, 42, 2);
    ASSERT_NE(c, nullptr);
    // Payload after the ready header does not prevent opening; a refusal, a cut header or silence
    // must give an invalid socket.
    const struct {
        std::string reply;  // empty: silence
        bool opens;
    } cases[] = {
        {frame(NXRL_STREAM_READY, 1, ""), true},
        {frame(NXRL_STREAM_READY, 1, std::string(40, 'z')), true},
        {frame(NXRL_REFUSED, 1, be32(3)), false},
        {std::string("\x96\x00", 2), false},  // cut inside the header
        {std::string(), false},
    };
    for (const auto &k : cases) {
        // Counted before the peer thread accepts. By the second count both ends should be closed,
        // so a socket left open by a failed attempt shows up as a difference.
        int before = open_descriptors();
        std::string request;
        std::thread peer([&] {
            ServiceSide side;
            side.fd = svc.listener.accept_one();
            request = side.read_frame();
            if (!k.reply.empty()) side.send(k.reply);
            // Sent right behind the ready reply, so both may arrive together; the client must take
            // only the reply and leave these bytes for the stream's reader.
            if (k.opens) side.send("stream bytes");
            else side.closed_by_peer(3000);
        });
        PlatformSocket s = nxrl_stream_connect(c, 77, 3659, 600);
        peer.join();
        // The stream request carries the user id and login tag from the main connection, but its
        // request id is 1 on each new stream.
        EXPECT_EQ(request, frame(NXRL_STREAM_OPEN, 1, be32(42) + be32(0x7A6) + be32(77) + be16(3659)));
        EXPECT_EQ(s != PLATFORM_SOCKET_INVALID, k.opens);
        if (s != PLATFORM_SOCKET_INVALID) {
            char buf[32] = {};
            // The buffer is larger than the 12 bytes sent, so the full wait ends at end of stream,
            // which the joined peer caused when its ServiceSide closed the socket.
            int64_t n = platform_socket_recv(s, buf, sizeof buf, PLATFORM_MSG_WAITALL);
            EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "stream bytes");
            platform_socket_close(s);
        }
        EXPECT_EQ(open_descriptors(), before);
    }
    std::string accept_request;
    std::thread peer([&] {
        ServiceSide side;
        side.fd = svc.listener.accept_one();
        accept_request = side.read_frame();
        side.send(frame(NXRL_STREAM_READY, 1, ""));
    });
    PlatformSocket s = nxrl_stream_accept(c, 0xCAFE, 1500);
    peer.join();
    // Unlike the open request, this one has no port: user id, tag and the given value only.
    EXPECT_EQ(accept_request, frame(NXRL_STREAM_ACCEPT, 1, be32(42) + be32(0x7A6) + be32(0xCAFE)));
    EXPECT_NE(s, PLATFORM_SOCKET_INVALID);
    platform_socket_close(s);
    nxrl_conn_close(c);
}

TEST_F(NxrlWire, AServiceThatStopsReadingEndsTheConnectionInsteadOfFreezingTheSender) {
    Service svc;
    NxrlConnection *c = open_connection(svc);
    ASSERT_NE(c, nullptr);
    // Small buffers on both ends fill after little data, so the sender soon meets a service that
    // does not read.
    int small = 4096;
    setsockopt(static_cast<int>(c->socket), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(svc.side.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string big(60000, 's');
    g_step.store(2500);  // each look at the clock is 2.5 s later: the stall limit comes in two polls
    uint64_t start = nettest::now_ms();
    // The cap of 1000 sends, about 60 MB, ends the loop even if the connection were not given up.
    int sent = 0;
    while (sent < 1000 && nxrl_conn_send(c, 0x20, big.data(), static_cast<uint32_t>(big.size())) != 0) sent++;
    g_step.store(0);
    EXPECT_LT(sent, 1000);
    EXPECT_EQ(c->dead, 1u);
    EXPECT_LT(nettest::now_ms() - start, 8000u);
    NxrlReceivedFrame f{};
    // Once dead is set, reading reports -1, not the 0 that means nothing has arrived yet.
    EXPECT_EQ(nxrl_conn_next(c, &f), -1);
    nxrl_conn_close(c);
}

TEST_F(NxrlWire, AFloodWaitsInTheSocketWhileTheQueueIsFull) {
    Service svc;
    NxrlConnection *c = open_connection(svc);
    ASSERT_NE(c, nullptr);
    constexpr int FRAMES = 64;
    // The flood needs its own thread because its sends block once the socket buffers are full,
    // until the client reads again.
    std::thread flood([&] {
        for (int i = 0; i < FRAMES; i++) svc.side.send(push(0xA4, std::string(60000, static_cast<char>('a' + i % 26))));
    });
    // The socket fills up; the client reads only up to its limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    NxrlReceivedFrame f{};
    ASSERT_EQ(nxrl_conn_next(c, &f), 1);
    EXPECT_EQ(f.payload[0], 'a');
    nxrl_frame_free(&f);
    // What the first look read: at most one read past the limit, in a buffer that stays small.
    EXPECT_LE(c->queued_bytes + c->used, NXRL_QUEUE_LIMIT + c->capacity);
    EXPECT_LE(c->capacity, 4u * 65536u);
    EXPECT_GE(c->queued_bytes + c->used, NXRL_QUEUE_LIMIT - 65536u) << "it did read up to the limit";
    // A call made now cannot read its reply, and the socket stays readable: it sleeps between looks
    // until its time-out rather than spinning on poll.
    g_sleeps = 0;
    g_step = 1;
    // Static, so the pointer handed over stays valid after this scope ends.
    static const NxrlClockOps counting{fake_tick, fake_wall, counting_sleep};
    nxrl_set_clock_ops(&counting);
    NxrlReceivedFrame reply{};
    // The result is 0 for a time-out, not a dead connection: the remaining frames must still be
    // delivered below.
    EXPECT_EQ(nxrl_conn_call(c, 0x10, "x", 1, &reply, 100), 0);
    EXPECT_GE(g_sleeps.load(), 5);
    use_fake_clock();
    // Draining must come before the join, since the flood thread may still be blocked on a full
    // socket.
    std::vector<Got> rest = take(c, FRAMES - 1);
    flood.join();
    ASSERT_EQ(rest.size(), static_cast<size_t>(FRAMES - 1));
    for (int i = 0; i < FRAMES - 1; i++) {
        // Frame 0 was taken above, so rest[i] is frame i + 1; the letters repeat after 26, for
        // example rest[25] starts with 'a' again.
        EXPECT_EQ(rest[static_cast<size_t>(i)].payload[0], static_cast<char>('a' + (i + 1) % 26));
    }
    nxrl_conn_close(c);
}

TEST(NxrlDatagrams, RegistrationProbeAndRelayBytes) {
    // The datagram builders need only these fields, so no socket or login is involved.
    NxrlConnection c{};
    c.user_id = 0x01020304;
    c.login_tag = 0x0A0B0C0D;
    c.local_addr = htonl(0x7F000001);
    uint8_t reg[17], probe[9], relay[40];
    nxrl_make_registration(&c, reg);
    nxrl_make_probe(&c, probe);
    // Four magic bytes, a kind byte, then user id, tag and local address at 4 bytes each make 17;
    // the probe stops after the user id, at 9.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(reg), 17),
              std::string("NXRL\x01\x01\x02\x03\x04\x0A\x0B\x0C\x0D\x7F\x00\x00\x01", 17));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(probe), 9), std::string("NXRL\x02\x01\x02\x03\x04", 9));
    // The header is 4 + 1 + 4 + 4 + 4 = 17 bytes, so "game" needs 21. A buffer of 20 gives 0
    // instead of a cut datagram.
    EXPECT_EQ(nxrl_make_relay_datagram(&c, 9, "game", 4, relay, 20), 0u) << "one byte short";
    ASSERT_EQ(nxrl_make_relay_datagram(&c, 9, "game", 4, relay, 21), 21u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(relay), 21),
              std::string("NXRL\x03\x01\x02\x03\x04\x0A\x0B\x0C\x0D\x00\x00\x00\x09game", 21));

    uint8_t addr[4];
    uint16_t port = 0;
    // The 11 bytes are magic, kind, 4 address bytes and a big-endian port, returned in host order;
    // one byte fewer is rejected.
    EXPECT_EQ(nxrl_parse_registration_reply("NXRL\x81\x0A\x00\x00\x02\x12\x34", 11, addr, &port), 1);
    EXPECT_EQ(port, 0x1234);
    EXPECT_EQ(nxrl_parse_registration_reply("NXRL\x81\x0A\x00\x00\x02\x12", 10, addr, &port), 0);
    uint32_t sender = 0, n = 0;
    const uint8_t *data = nullptr;
    // An incoming relay datagram carries no tag: 9 header bytes with the sender's id, then the
    // data, so 12 - 9 leaves 3.
    EXPECT_EQ(nxrl_parse_relay_datagram("NXRL\x03\x00\x00\x00\x07hey", 12, &sender, &data, &n), 1);
    EXPECT_EQ(sender, 7u);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(nxrl_parse_relay_datagram("NXRL\x03\x00\x00\x00", 8, &sender, &data, &n), 0);
    // The magic alone is not enough, a kind byte must follow; its value is not checked here, as
    // 'x' passes.
    EXPECT_EQ(nxrl_is_datagram("NXRL", 4), 0);
    EXPECT_EQ(nxrl_is_datagram("NXRLx", 5), 1);
    EXPECT_EQ(nxrl_is_datagram("NXRMx", 5), 0);
}
