// The socket layer on loopback: TCP and UDP pairs, select and poll, blocking, non-blocking and
// timed-out calls, the descriptor table's limits, closes that wake blocked calls, per-thread errno,
// the P2P sockets through a client double, and the two registrations.
#include "online/sys_net.h"

#include "net_test_util.h"
#include "online/online_startup.h"
#include "runner/register_overrides.h"
#include "runtime/hle/hle_overrides.h"
#include "runtime/ppu/ppu_context.h"

#include <set>

using namespace nettest;

namespace {

// Builds the value a failing call returns from an error number: E(9) is 0x80010209. The numbers
// follow BSD, so "would block" is 35 and "timed out" is 60, not the Linux values.
constexpr uint32_t E(uint32_t e) { return 0x80010200u | e; }

// The next free guest address for test_alloc. It is atomic because several guest threads may
// allocate at once, and it moves on through the whole run, so blocks from different tests do not
// overlap.
std::atomic<uint32_t> g_cursor{0x0F000000u};
// A bump allocator: sizes are rounded up to 16, so 20 bytes advance the cursor by 32. Nothing is
// freed and the second argument is ignored.
uint32_t test_alloc(uint32_t size, uint32_t) { return g_cursor.fetch_add((size + 15) & ~15u); }

// The result is either a descriptor or an error code in the same word. Descriptors stay below 128,
// which is how callers tell them apart.
uint32_t sock(int32_t type, int32_t protocol = 0, int32_t family = 2) {
    return r32(call(sys_net_bnet_socket_hle, static_cast<uint32_t>(family), static_cast<uint32_t>(type),
                    static_cast<uint32_t>(protocol)));
}
// Port 0 lets the host choose a free port; local_port then finds it. The address is written to
// G_ADDR, which connect_to also uses, so an address that must survive either call belongs at
// another offset.
uint32_t bind_to(uint32_t d, uint16_t port, const char *ip = "127.0.0.1", uint16_t vport = 0) {
    put_sockaddr(G_ADDR, port, ip, vport);
    return r32(call(sys_net_bnet_bind_hle, d, G_ADDR));
}
uint32_t connect_to(uint32_t d, uint16_t port, uint16_t vport = 0) {
    put_sockaddr(G_ADDR, port, "127.0.0.1", vport);
    return r32(call(sys_net_bnet_connect_hle, d, G_ADDR));
}
// Overwrites G_ADDR + 0x100 and passes G_OUT as the length word, so read any result kept in G_OUT
// before calling this.
uint16_t local_port(uint32_t d) {
    EXPECT_EQ(r32(call(sys_net_bnet_getsockname_hle, d, G_ADDR + 0x100, G_OUT)), 0u);
    return sockaddr_port(G_ADDR + 0x100);
}
// A null val is passed on as guest address 0, with len unchanged.
uint32_t set_opt(uint32_t d, uint32_t level, uint32_t opt, const void *val, uint32_t len) {
    if (val != nullptr) put_bytes(G_OUT + 0x100, val, len);
    return r32(call(sys_net_bnet_setsockopt_hle, d, level, opt, val != nullptr ? G_OUT + 0x100 : 0, len));
}
uint32_t set_nbio(uint32_t d, uint32_t on) {
    // The guest reads a big-endian word, so the flag goes in the last byte.
    uint8_t v[4] = {0, 0, 0, static_cast<uint8_t>(on)};
    return set_opt(d, 0xFFFF, 0x1100, v, 4);
}
// Fills a 16-byte record with two big-endian 64-bit numbers, seconds first. For usec = 50000,
// which is 0xC350, rec[14] becomes 0xC3 and rec[15] 0x50, with the other bytes of that half 0.
void put_timeout(uint8_t *rec, uint64_t sec, uint64_t usec) {
    for (int i = 0; i < 8; i++) rec[i] = static_cast<uint8_t>(sec >> (56 - 8 * i));
    for (int i = 0; i < 8; i++) rec[8 + i] = static_cast<uint8_t>(usec >> (56 - 8 * i));
}
// The signed cast turns an error code into a negative number, so a test that compares with a
// length fails on any error.
int64_t send_text(uint32_t d, const std::string &s, uint32_t flags = 0) {
    put_bytes(G_BUF2, s.data(), s.size());
    return static_cast<int32_t>(r32(call(sys_net_bnet_send_hle, d, G_BUF2, s.size(), flags)));
}
// An error and an end of stream both come back as an empty string. A test that must tell them
// apart calls the receive handler itself.
std::string recv_text(uint32_t d, uint32_t max, uint32_t flags = 0) {
    int32_t n = static_cast<int32_t>(r32(call(sys_net_bnet_recv_hle, d, G_BUF, max, flags)));
    return n > 0 ? get_bytes(G_BUF, static_cast<size_t>(n)) : std::string();
}

// Listener, client and accepted server side, all blocking.
struct TcpPair {
    // Guest descriptors, not host sockets. Nothing closes them automatically.
    uint32_t listener, client, server;
};
// Works on one thread because the host completes the handshake from the listen queue: the blocking
// connect returns before accept is called. The accepted peer's address is left at G_ADDR + 0x200
// and its length at G_OUT + 8, clear of what local_port overwrites, so a test can check them.
TcpPair tcp_pair() {
    TcpPair p{};
    p.listener = sock(1);
    EXPECT_EQ(bind_to(p.listener, 0), 0u);
    EXPECT_EQ(r32(call(sys_net_bnet_listen_hle, p.listener, 4)), 0u);
    p.client = sock(1);
    EXPECT_EQ(connect_to(p.client, local_port(p.listener)), 0u);
    p.server = r32(call(sys_net_bnet_accept_hle, p.listener, G_ADDR + 0x200, G_OUT + 8));
    EXPECT_LT(p.server, 128u);
    return p;
}

class SysNet : public GuestMemory {
protected:
    void SetUp() override {
        GuestMemory::SetUp();
        // Tests count on a fresh layer: the first socket is expected to be descriptor 1, and the
        // errno address is expected to be 0 until a test registers an allocator.
        sys_net_initialize();
    }
};

// ---- pairs ----------------------------------------------------------------------------------------

TEST_F(SysNet, TcpPairCarriesDataBothWaysAndReportsTheirAddresses) {
    TcpPair p = tcp_pair();
    EXPECT_EQ(p.listener, 1u);  // the first socket gets descriptor 1
    // The guest address is 16 bytes: its own length in byte 0, the family in byte 1, the port from
    // byte 2 and the IPv4 address from byte 4, all big-endian.
    EXPECT_EQ(vm_peek32(G_OUT + 8), 16u);
    EXPECT_EQ(vm_peek8(G_ADDR + 0x200), 16u);
    EXPECT_EQ(vm_peek8(G_ADDR + 0x201), 2u);
    EXPECT_EQ(vm_peek32(G_ADDR + 0x204), 0x7F000001u);
    EXPECT_EQ(sockaddr_port(G_ADDR + 0x200), local_port(p.client));

    EXPECT_EQ(send_text(p.client, "hello"), 5);
    EXPECT_EQ(recv_text(p.server, 5, 0x40), "hello");  // MSG_WAITALL: all five
    EXPECT_EQ(send_text(p.server, "world!"), 6);
    EXPECT_EQ(recv_text(p.client, 6, 0x2), "world!");  // MSG_PEEK leaves it
    EXPECT_EQ(recv_text(p.client, 100), "world!");

    EXPECT_EQ(r32(call(sys_net_bnet_getpeername_hle, p.client, G_ADDR + 0x300, G_OUT)), 0u);
    EXPECT_EQ(sockaddr_port(G_ADDR + 0x300), local_port(p.listener));
    // Shuts down the client's sending half only. The server reads what is left and then 0, while
    // both descriptors stay open.
    EXPECT_EQ(r32(call(sys_net_bnet_shutdown_hle, p.client, 1)), 0u);
    EXPECT_EQ(recv_text(p.server, 100), "");  // an orderly close reads as 0
    EXPECT_EQ(r32(call(sys_net_bnet_recv_hle, p.server, G_BUF, 10, 0)), 0u);

    uint8_t type[4];
    // The option answers 1, the same type number that sock(1) passed, and the length word is set
    // to 4.
    EXPECT_EQ(r32(call(sys_net_bnet_getsockopt_hle, p.server, 0xFFFF, 0x1008, G_OUT, G_OUT + 4)), 0u);
    std::memcpy(type, vm_base + G_OUT, 4);
    EXPECT_EQ(vm_peek32(G_OUT), 1u);
    EXPECT_EQ(vm_peek32(G_OUT + 4), 4u);
    for (uint32_t d : {p.listener, p.client, p.server}) EXPECT_EQ(r32(call(sys_net_bnet_close_hle, d)), 0u);
    EXPECT_EQ(sys_net_open_count(), 0u);
}

TEST_F(SysNet, UdpPairDeliversDatagramsWithTheirSender) {
    uint32_t a = sock(2), b = sock(2);
    ASSERT_EQ(bind_to(a, 0), 0u);
    ASSERT_EQ(bind_to(b, 0), 0u);
    // Kept at its own offset because bind_to writes G_ADDR and local_port writes G_ADDR + 0x100.
    put_sockaddr(G_ADDR + 0x40, local_port(b));
    put_text(G_BUF2, "datagram");
    EXPECT_EQ(r32(call(sys_net_bnet_sendto_hle, a, G_BUF2, 8, 0, G_ADDR + 0x40, 16)), 8u);
    // Filling the record with 0xEE first shows that the call writes all 16 bytes, including the
    // eight zero ones at the end.
    std::memset(vm_base + G_ADDR + 0x80, 0xEE, 16);
    // Starting from 0 shows that the 16 read back was written by the call, and that a zero length
    // going in does not hold back the address.
    vm_poke32(G_OUT, 0);
    EXPECT_EQ(r32(call(sys_net_bnet_recvfrom_hle, b, G_BUF, 100, 0, G_ADDR + 0x80, G_OUT)), 8u);
    EXPECT_EQ(get_bytes(G_BUF, 8), "datagram");
    EXPECT_EQ(vm_peek32(G_OUT), 16u);
    EXPECT_EQ(vm_peek16(G_ADDR + 0x80), 0x1002u);
    EXPECT_EQ(sockaddr_port(G_ADDR + 0x80), local_port(a));
    EXPECT_EQ(vm_peek32(G_ADDR + 0x84), 0x7F000001u);
    EXPECT_EQ(vm_peek64(G_ADDR + 0x88), 0u);  // the rest cleared, no virtual port
    // A datagram longer than the buffer is cut to it.
    EXPECT_EQ(r32(call(sys_net_bnet_sendto_hle, a, G_BUF2, 8, 0, G_ADDR + 0x40, 16)), 8u);
    // The answer is the 3 bytes stored, not the 8 sent. Null address and length pointers are
    // accepted when the sender is not wanted.
    EXPECT_EQ(r32(call(sys_net_bnet_recvfrom_hle, b, G_BUF, 3, 0, 0, 0)), 3u);
}

// ---- polling --------------------------------------------------------------------------------------

void put_set(uint32_t set, std::initializer_list<uint32_t> fds) {
    // A set is 128 bytes, one bit for each of 1024 descriptors.
    std::memset(vm_base + set, 0, 128);
    // Descriptor d is bit d % 32 of word d / 32, counted from the lowest bit. Descriptor 100 is
    // bit 4 of word 3, at byte offset 12.
    for (uint32_t d : fds) vm_poke32(set + (d / 32) * 4, vm_peek32(set + (d / 32) * 4) | 1u << (d % 32));
}
bool in_set(uint32_t set, uint32_t d) { return (vm_peek32(set + (d / 32) * 4) >> (d % 32)) & 1u; }

TEST_F(SysNet, SelectCountsEachReadyBitAndClearsTheRest) {
    // The sets are 0x80 apart, which is exactly their 128 bytes, so a write past the end of one
    // would show up in the next.
    constexpr uint32_t RS = G_OUT + 0x200, WS = G_OUT + 0x280, XS = G_OUT + 0x300, TV = G_OUT + 0x380;
    TcpPair p = tcp_pair();
    uint8_t tv[16];
    // Zero seconds and zero microseconds ask for a look without waiting.
    put_timeout(tv, 0, 0);
    put_bytes(TV, tv, 16);

    // Writable only: counted once.
    put_set(WS, {p.client});
    EXPECT_EQ(r32(call(sys_net_bnet_select_hle, 128, 0, WS, 0, TV)), 1u);
    EXPECT_TRUE(in_set(WS, p.client));

    // Readable and writable, asked in both sets: counted twice; the exception set is only cleared.
    ASSERT_EQ(send_text(p.server, "x"), 1);
    // The byte sent may take a moment to become readable, so the call is repeated. The sets are
    // rebuilt on each try because select overwrites them with its answer.
    ASSERT_TRUE(eventually([&] {
        put_set(RS, {p.client});
        put_set(WS, {p.client});
        put_set(XS, {p.client, 100});
        return r32(call(sys_net_bnet_select_hle, 128, RS, WS, XS, TV)) == 2u;
    }));
    EXPECT_TRUE(in_set(RS, p.client));
    EXPECT_TRUE(in_set(WS, p.client));
    EXPECT_FALSE(in_set(XS, p.client));
    EXPECT_FALSE(in_set(XS, 100));

    // Only invalid descriptors: 0 at once whatever the time-out, sets cleared.
    put_timeout(tv, 5, 0);
    put_bytes(TV, tv, 16);
    // None of the three is an open socket: 0 is not a usable descriptor, and 99 and 127 are in
    // range but free.
    put_set(RS, {0, 99, 127});
    uint64_t t0 = now_ms();
    EXPECT_EQ(r32(call(sys_net_bnet_select_hle, 1024, RS, 0, 0, TV)), 0u);
    EXPECT_LT(now_ms() - t0, 1000u);
    // All 32 words are checked, so bits must be cleared across the full 1024 and not just up to
    // the highest descriptor asked for.
    for (uint32_t w = 0; w < 32; w++) EXPECT_EQ(vm_peek32(RS + 4 * w), 0u);

    // A time-out with nothing ready waits about that long; an absent one would wait forever.
    put_timeout(tv, 0, 30000);
    put_bytes(TV, tv, 16);
    put_set(RS, {p.server});
    t0 = now_ms();
    EXPECT_EQ(r32(call(sys_net_bnet_select_hle, 128, RS, 0, 0, TV)), 0u);
    // Slightly under the 30 ms asked for, to allow for timer rounding.
    EXPECT_GE(now_ms() - t0, 25u);

    // More than 64 asked descriptors: EINVAL.
    std::memset(vm_base + RS, 0xFF, 128);
    // Just three sockets are open here, so the limit counts the bits that were set, including
    // those of closed descriptors.
    EXPECT_EQ(r32(call(sys_net_bnet_select_hle, 1024, RS, 0, 0, TV)), E(22));
}

TEST_F(SysNet, PollReportsReadinessAndInvalidDescriptorsWithoutWaiting) {
    constexpr uint32_t FDS = G_OUT + 0x400;
    TcpPair p = tcp_pair();
    // Writes one 8-byte entry: descriptor at 0, wanted events at 4, result at 6. The result starts
    // as 0xFFFF, so an entry with nothing to report has to be set to 0 by the call.
    auto entry = [&](uint32_t i, int32_t d, uint16_t ev) {
        vm_poke32(FDS + 8 * i, static_cast<uint32_t>(d));
        vm_poke16(FDS + 8 * i + 4, ev);
        vm_poke16(FDS + 8 * i + 6, 0xFFFF);
    };
    entry(0, static_cast<int32_t>(p.client), 0x0004);  // POLLOUT
    entry(1, static_cast<int32_t>(p.server), 0x0001);  // POLLIN, nothing there
    EXPECT_EQ(r32(call(sys_net_bnet_poll_hle, FDS, 2, 0)), 1u);
    EXPECT_EQ(vm_peek16(FDS + 6), 0x0004u);
    EXPECT_EQ(vm_peek16(FDS + 14), 0u);

    entry(2, 77, 0x0001);
    uint64_t t0 = now_ms();
    // An invalid descriptor counts as a ready entry, so the answer is 2 (the writable client and
    // 77) and the 5 seconds are not waited out.
    EXPECT_EQ(r32(call(sys_net_bnet_poll_hle, FDS, 3, 5000)), 2u);
    EXPECT_LT(now_ms() - t0, 1000u);
    EXPECT_EQ(vm_peek16(FDS + 22), 0x0020u);  // POLLNVAL

    // A peer's close: readable (end of stream).
    EXPECT_EQ(r32(call(sys_net_bnet_close_hle, p.client)), 0u);
    // Starts at the second entry, because the first now names a descriptor that has been closed.
    EXPECT_EQ(r32(call(sys_net_bnet_poll_hle, FDS + 8, 1, 5000)), 1u);
    EXPECT_TRUE(vm_peek16(FDS + 14) & 0x0001u);

    // One entry over the limit of 64.
    EXPECT_EQ(r32(call(sys_net_bnet_poll_hle, FDS, 65, 0)), E(22));
    EXPECT_EQ(r32(call(sys_net_bnet_poll_hle, 0, 1, 0)), E(22));
    // A null array is refused when the count is 1 but accepted when it is 0, where the call has
    // nothing to watch and answers 0 after its time-out.
    EXPECT_EQ(r32(call(sys_net_bnet_poll_hle, 0, 0, 20)), 0u);
}

// ---- blocking, non-blocking, time-outs -----------------------------------------------------------------

TEST_F(SysNet, NonBlockingConnectIntoAFullBacklogIsInProgress) {
    uint32_t listener = sock(1);
    ASSERT_EQ(bind_to(listener, 0), 0u);
    // A backlog of 1 fills after a couple of connections, so the three attempts in the loop are
    // enough.
    ASSERT_EQ(r32(call(sys_net_bnet_listen_hle, listener, 1)), 0u);
    uint16_t port = local_port(listener);
    // Fill the accept queue; nothing ever accepts.
    for (int i = 0; i < 3; i++) {
        uint32_t c = sock(1);
        set_nbio(c, 1);
        // The result is left unchecked: early attempts may complete while later ones stay in
        // progress.
        connect_to(c, port);
    }
    // Gives the host time to finish the handshakes that still fit, so the next connect finds the
    // queue full.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint32_t c = sock(1);
    ASSERT_EQ(set_nbio(c, 1), 0u);
    EXPECT_EQ(connect_to(c, port), E(36));
    EXPECT_EQ(r32(call(sys_net_errno_loc_hle)), 0u);  // no allocator: no errno word
    // Reads the non-blocking flag back after the connect, with a null length pointer.
    EXPECT_EQ(r32(call(sys_net_bnet_getsockopt_hle, c, 0xFFFF, 0x1100, G_OUT, 0)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT), 1u);
}

TEST_F(SysNet, DontWaitAnswersAtOnceAndTimeOutsExpireAsTimedOut) {
    TcpPair p = tcp_pair();
    uint64_t t0 = now_ms();
    // The socket itself is blocking; the flag 0x80 makes this one call answer "would block" at
    // once.
    EXPECT_EQ(r32(call(sys_net_bnet_recv_hle, p.server, G_BUF, 10, 0x80)), E(35));
    EXPECT_EQ(r32(call(sys_net_bnet_recvfrom_hle, p.server, G_BUF, 10, 0x80, 0, 0)), E(35));
    EXPECT_LT(now_ms() - t0, 500u);

    uint8_t tv[16];
    put_timeout(tv, 0, 50000);
    // The option takes two forms, told apart by length: 16 bytes is the seconds and microseconds
    // record, 4 bytes a single word of milliseconds.
    ASSERT_EQ(set_opt(p.server, 0xFFFF, 0x1006, tv, 16), 0u);
    t0 = now_ms();
    EXPECT_EQ(r32(call(sys_net_bnet_recv_hle, p.server, G_BUF, 10, 0)), E(60));
    uint64_t took = now_ms() - t0;
    // The lower bound shows that the call really waited. It sits under the 50 ms set, to allow for
    // timer rounding.
    EXPECT_GE(took, 40u);
    EXPECT_LT(took, 2000u);

    // Below a millisecond is still a time-out, not "none".
    put_timeout(tv, 0, 500);
    ASSERT_EQ(set_opt(p.server, 0xFFFF, 0x1006, tv, 16), 0u);
    t0 = now_ms();
    // 500 microseconds cut down to whole milliseconds would be 0, which socket calls commonly take
    // as "no limit", and this receive would then hang.
    EXPECT_EQ(r32(call(sys_net_bnet_recv_hle, p.server, G_BUF, 10, 0)), E(60));
    EXPECT_LT(now_ms() - t0, 2000u);

    // The short form: milliseconds in one word.
    uint8_t ms[4] = {0, 0, 0, 20};
    ASSERT_EQ(set_opt(p.server, 0xFFFF, 0x1006, ms, 4), 0u);
    EXPECT_EQ(r32(call(sys_net_bnet_recv_hle, p.server, G_BUF, 10, 0)), E(60));
}

TEST_F(SysNet, AcceptFromANonBlockingListenerGivesNonBlockingSockets) {
    uint32_t listener = sock(1);
    ASSERT_EQ(bind_to(listener, 0), 0u);
    ASSERT_EQ(r32(call(sys_net_bnet_listen_hle, listener, 4)), 0u);
    ASSERT_EQ(set_nbio(listener, 1), 0u);
    // Nobody has connected yet, so a non-blocking accept answers "would block". Both address
    // pointers may be null.
    EXPECT_EQ(r32(call(sys_net_bnet_accept_hle, listener, 0, 0)), E(35));
    uint32_t client = sock(1);
    ASSERT_EQ(connect_to(client, local_port(listener)), 0u);
    uint32_t server = 0;
    // An accept can still run before the connection is queued. E(35) is far above 127, so the test
    // below 128 simply tries again.
    ASSERT_TRUE(eventually([&] {
        server = r32(call(sys_net_bnet_accept_hle, listener, 0, 0));
        return server < 128u;
    }));
    // Linux does not hand a listener's non-blocking mode on to accepted sockets, so the layer has
    // to set it itself. The receive below checks that it really takes effect and is not just
    // reported.
    EXPECT_EQ(r32(call(sys_net_bnet_getsockopt_hle, server, 0xFFFF, 0x1100, G_OUT, 0)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT), 1u);
    uint64_t t0 = now_ms();
    EXPECT_EQ(r32(call(sys_net_bnet_recv_hle, server, G_BUF, 10, 0)), E(35));  // never blocks
    EXPECT_LT(now_ms() - t0, 500u);
}

TEST_F(SysNet, ClosingADescriptorWakesAThreadBlockedOnIt) {
    TcpPair p = tcp_pair();
    std::atomic<uint32_t> result{0};
    std::atomic<bool> done{false};
    std::thread t([&] {
        result = r32(call(sys_net_bnet_recv_hle, p.server, G_BUF, 10, 0));
        done = true;
    });
    // Gives the thread time to get inside the receive, so that the close interrupts a blocked call
    // and does not merely come before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(r32(call(sys_net_bnet_close_hle, p.server)), 0u);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    t.join();
    // The woken call reports a bad descriptor, not the 0 that an end of stream would give.
    EXPECT_EQ(result.load(), E(9));
    // The slot is free again once the woken call has let go of it.
    EXPECT_EQ(sock(1), p.server);
}

// ---- the table --------------------------------------------------------------------------------------

TEST_F(SysNet, TableHolds127SocketsAndReusesTheLowestFree) {
    // Odd numbers are streams and even ones datagram sockets: both kinds share one table and one
    // run of numbers, starting at 1.
    for (uint32_t want = 1; want <= 127; want++) ASSERT_EQ(sock(want % 2 != 0 ? 1 : 2), want);
    EXPECT_EQ(sock(1), E(12));
    EXPECT_EQ(sys_net_open_count(), 127u);
    EXPECT_EQ(r32(call(sys_net_bnet_close_hle, 5)), 0u);
    // Takes the freed slot, so the table is full again for the next checks.
    EXPECT_EQ(sock(2), 5u);
    // The table is full, yet the answer is 22 and not 12: the type and family are checked before a
    // free slot is looked for.
    EXPECT_EQ(sock(3), E(22));
    EXPECT_EQ(sock(1, 0, 1), E(22));
    // Types 1, 2, 6 and 10 are missing from the list because other tests open sockets with them.
    for (int32_t t : {0, 3, 4, 5, 7, 8, 9, 11, -1}) {
        EXPECT_EQ(r32(call(sys_net_bnet_socket_hle, 2, static_cast<uint32_t>(t), 0)), E(22)) << t;
    }
}

TEST_F(SysNet, EveryDescriptorOperationRefusesBadDescriptors) {
    // The errno word lives in guest memory, so it needs an allocator before it has an address.
    sys_net_register_online(test_alloc);
    uint32_t closed = sock(1);
    ASSERT_EQ(r32(call(sys_net_bnet_close_hle, closed)), 0u);
    struct Row {
        const char *name;
        HleMainHandler fn;
    };
    const Row rows[] = {
        {"close", sys_net_bnet_close_hle},         {"bind", sys_net_bnet_bind_hle},
        {"listen", sys_net_bnet_listen_hle},       {"accept", sys_net_bnet_accept_hle},
        {"connect", sys_net_bnet_connect_hle},     {"shutdown", sys_net_bnet_shutdown_hle},
        {"send", sys_net_bnet_send_hle},           {"sendto", sys_net_bnet_sendto_hle},
        {"recv", sys_net_bnet_recv_hle},           {"recvfrom", sys_net_bnet_recvfrom_hle},
        {"setsockopt", sys_net_bnet_setsockopt_hle}, {"getsockopt", sys_net_bnet_getsockopt_hle},
        {"getsockname", sys_net_bnet_getsockname_hle}, {"getpeername", sys_net_bnet_getpeername_hle},
    };
    // Fetched once for the whole table: the word keeps its address for as long as the same thread
    // asks.
    uint32_t word = r32(call(sys_net_errno_loc_hle));
    ASSERT_NE(word, 0u);
    put_sockaddr(G_ADDR, 1);
    for (const Row &row : rows) {
        // Just below the first valid number, just past the last, one that was valid until it was
        // closed, and -1.
        for (uint32_t d : {0u, 128u, closed, 0xFFFFFFFFu}) {
            // Cleared before each call, so the 9 read afterwards cannot be left over from the
            // previous row.
            vm_poke32(word, 0);
            // One argument list serves all the handlers, so for some of them the values make
            // little sense, such as an address where a length belongs. The answer must still be 9,
            // so the descriptor has to be judged before the rest.
            EXPECT_EQ(r32(row.fn(d, G_ADDR, G_ADDR, 4, G_ADDR, G_OUT, 0, 0)), E(9)) << row.name << " " << d;
            EXPECT_EQ(vm_peek32(word), 9u) << row.name;
        }
    }
}

TEST_F(SysNet, EachGuestThreadKeepsItsOwnErrno) {
    sys_net_register_online(test_alloc);
    std::atomic<uint32_t> words[2] = {0, 0}, seen[2] = {0, 0};
    std::atomic<int> phase{0};
    auto body = [&](int k, uint64_t tid, uint32_t expect_errno) {
        PpuContext ctx{};
        // The errno word is tied to the guest thread id, so the context must be in place before
        // the first call that touches errno.
        ctx.tid = tid;
        g_host_thread.current_context = &ctx;
        words[k] = r32(call(sys_net_errno_loc_hle));
        phase++;
        // Two meeting points keep the threads in step. A phase of 2 means both have fetched their
        // word; 4 means both have failed. Reading only then matters: with one shared word, one of
        // the threads would find the other's number.
        eventually([&] { return phase.load() >= 2; });
        // Both fail at about the same moment, differently.
        if (k == 0) EXPECT_EQ(r32(call(sys_net_bnet_close_hle, 0)), E(9));
        else EXPECT_EQ(sock(3), E(22));
        phase++;
        eventually([&] { return phase.load() >= 4; });
        // Asks for the address again, so a word that moved between calls would be noticed too.
        seen[k] = vm_peek32(r32(call(sys_net_errno_loc_hle)));
        // ctx is a local of this lambda, so the pointer is cleared before ctx goes away.
        g_host_thread.current_context = nullptr;
        (void)expect_errno;
    };
    std::thread a(body, 0, 1, 9), b(body, 1, 2, 22);
    a.join();
    b.join();
    EXPECT_NE(words[0].load(), 0u);
    EXPECT_NE(words[1].load(), 0u);
    EXPECT_NE(words[0].load(), words[1].load());
    EXPECT_EQ(seen[0].load(), 9u);
    EXPECT_EQ(seen[1].load(), 22u);
    EXPECT_EQ(vm_peek32(words[0]), 9u);
    EXPECT_EQ(vm_peek32(words[1]), 22u);
}

// ---- address texts and lookups ---------------------------------------------------------------------

int lookup_double(const char *name, int, PlatformSockAddr *out, int) {
    // Knows a single name and fails for any other with -1. On success it returns 1, the number of
    // addresses stored in out.
    if (std::strcmp(name, "game.test") != 0) return -1;
    *out = PlatformSockAddr{};
    out->family = 4;
    const uint8_t a[4] = {10, 1, 2, 3};
    std::memcpy(out->addr, a, 4);
    return 1;
}

TEST_F(SysNet, AddressTextsAndNameLookups) {
    put_text(G_TEXT, "1.2.3.4");
    EXPECT_EQ(call(sys_net_bnet_inet_addr_hle, G_TEXT), 0x01020304u);
    EXPECT_EQ(call(sys_net_bnet_inet_aton_hle, G_TEXT, G_OUT), 1u);
    EXPECT_EQ(vm_peek32(G_OUT), 0x01020304u);
    EXPECT_EQ(call(sys_net_bnet_inet_pton_hle, 2, G_TEXT, G_OUT + 4), 1u);
    EXPECT_EQ(vm_peek32(G_OUT + 4), 0x01020304u);
    put_text(G_TEXT, "1.2.3");
    // The classic C parser takes "1.2.3" as 1.2.0.3. Here all four parts are required, and the
    // three functions fail in their own ways: all ones, 0 and 0.
    EXPECT_EQ(call(sys_net_bnet_inet_addr_hle, G_TEXT), 0xFFFFFFFFu);
    EXPECT_EQ(call(sys_net_bnet_inet_aton_hle, G_TEXT, G_OUT), 0u);
    EXPECT_EQ(call(sys_net_bnet_inet_pton_hle, 2, G_TEXT, G_OUT), 0u);
    EXPECT_EQ(call(sys_net_bnet_inet_addr_hle, 0), 0xFFFFFFFFu);

    // Without PS3_NET_ONLINE there is no allocator: the buffers cannot exist.
    EXPECT_EQ(call(sys_net_bnet_inet_ntoa_hle, 0x0A000001u), 0u);
    EXPECT_EQ(call(sys_net_bnet_gethostbyname_hle, G_TEXT), 0u);

    sys_net_register_online(test_alloc);
    uint32_t word = r32(call(sys_net_errno_loc_hle));
    // An unsupported family gives a 64-bit -1 and sets errno, unlike a malformed text, which gives
    // a plain 0.
    EXPECT_EQ(call(sys_net_bnet_inet_pton_hle, 10, G_TEXT, G_OUT), ~0ull);
    EXPECT_EQ(vm_peek32(word), 47u);
    EXPECT_EQ(call(sys_net_bnet_inet_pton_hle, 2, 0, G_OUT), ~0ull);
    EXPECT_EQ(vm_peek32(word), 14u);
    // The bytes C0, A8, 0A and 14 are 192, 168, 10 and 20.
    uint32_t text = r32(call(sys_net_bnet_inet_ntoa_hle, 0xC0A80A14u));
    ASSERT_NE(text, 0u);
    EXPECT_EQ(get_text(text), "192.168.10.20");
    // The second call overwrites the text of the first, so a caller that needs both must copy the
    // first one.
    EXPECT_EQ(r32(call(sys_net_bnet_inet_ntoa_hle, 0x7F000001u)), text);  // one buffer, reused
    EXPECT_EQ(get_text(text), "127.0.0.1");

    platform_net_set_lookup(lookup_double);
    put_text(G_TEXT, "game.test");
    uint32_t h = r32(call(sys_net_bnet_gethostbyname_hle, G_TEXT));
    ASSERT_NE(h, 0u);
    // The result is one guest block with pointers into itself: the name at h + 64, an empty alias
    // list at h + 32, and at h + 40 an address list holding h + 48 and then a null. Family 2 and
    // address length 4 sit between the pointers.
    EXPECT_EQ(vm_peek32(h), h + 64);
    EXPECT_EQ(vm_peek32(h + 4), h + 32);
    EXPECT_EQ(vm_peek32(h + 8), 2u);
    EXPECT_EQ(vm_peek32(h + 12), 4u);
    EXPECT_EQ(vm_peek32(h + 16), h + 40);
    EXPECT_EQ(vm_peek32(h + 32), 0u);
    EXPECT_EQ(vm_peek32(h + 40), h + 48);
    EXPECT_EQ(vm_peek32(h + 44), 0u);
    EXPECT_EQ(vm_peek32(h + 48), 0x0A010203u);
    EXPECT_EQ(get_text(h + 64), "game.test");
    put_text(G_TEXT, "nowhere.test");
    EXPECT_EQ(call(sys_net_bnet_gethostbyname_hle, G_TEXT), 0u);
    uint64_t herr = 0;
    PpuContext ctx{};
    ctx.tid = 1;
    // The handler is reached through the override table by name and run on a bare context, which
    // returns the address in gpr[3]. The failed lookup just above must have left 1 there.
    for (uint32_t i = 0; i < ppu_hle_override_count(); i++) {
        if (std::strcmp(ppu_hle_override_rows()[i].name, "_sys_net_h_errno_loc") == 0) {
            ppu_hle_override_rows()[i].handler(&ctx);
            herr = ctx.gpr[3];
        }
    }
    ASSERT_NE(herr, 0u);
    EXPECT_EQ(vm_peek32(r32(herr)), 1u);
    // The host's own lookup answers localhost without asking anyone.
    platform_net_set_lookup(nullptr);
    put_text(G_TEXT, "localhost");
    h = r32(call(sys_net_bnet_gethostbyname_hle, G_TEXT));
    ASSERT_NE(h, 0u);
    EXPECT_EQ(vm_peek32(h + 48), 0x7F000001u);
}

// ---- P2P sockets and the client --------------------------------------------------------------------

struct ClientDouble {
    // Null while no socket is registered with the client.
    std::atomic<NxrlDatagramSender> sender{nullptr};
    std::atomic<NxrlStreamAcceptor> acceptor{nullptr};
    // Counts registering and unregistering alike: a bind, a close and another bind make 3.
    std::atomic<int> sender_sets{0};
    // 1 means the relay took the datagram, 0 that the layer should send it itself, and -1 that the
    // relay tried and its send failed.
    std::atomic<int> relay_answer{0};
    std::atomic<int> relayed{0};
    std::atomic<int> consume_next{0};  // datagrams the filter consumes before delivering one
    uint32_t relay_dest = 0;           // where a failing relay sends (network order)
    // What the next stream connect gets from the relay: -1 for a refusal, or a connected host
    // socket to carry the stream.
    std::atomic<PlatformSocket> stream{-2};
};
// Global because the callbacks are plain function pointers, and a lambda that captures nothing has
// nowhere else to keep state. Its values carry over from one test to the next.
ClientDouble g_client;

// Filled by position, so the lambdas must stay in the order in which SysNetClientOps declares its
// fields.
const SysNetClientOps k_double = {
    [] { return static_cast<uint16_t>(0); },
    [](NxrlDatagramSender s) {
        g_client.sender = s;
        g_client.sender_sets++;
    },
    [](NxrlStreamAcceptor a) { g_client.acceptor = a; },
    [](const void *data, int32_t length, const uint32_t *, uint16_t) {
        g_client.relayed++;
        int answer = g_client.relay_answer.load();
        if (answer == -1) {
            // The relay was chosen and its send failed: broadcast without permission.
            uint32_t dest = g_client.relay_dest;
            // Sends through the layer's own registered sender, so the error comes from a real
            // failed send. The host refuses a broadcast from a socket that has not enabled it with
            // "permission denied", which the guest sees as 13.
            if (g_client.sender.load()(data, length, &dest, 9) >= 0) return 1;
            return -1;
        }
        return answer;
    },
    [](void *data, int32_t *length, uint32_t *, uint16_t *) {
        // Returning 1 swallows the datagram and 0 delivers it, perhaps rewritten in place.
        // "R:game" comes in with length 6 and goes on as "game" with length 4.
        if (g_client.consume_next > 0) {
            g_client.consume_next--;
            return 1;
        }
        // A relayed datagram: the payload after a 2-byte tag, as the client rewrites it.
        if (*length >= 2 && std::memcmp(data, "R:", 2) == 0) {
            // memmove rather than memcpy, because source and target overlap.
            std::memmove(data, static_cast<char *>(data) + 2, static_cast<size_t>(*length - 2));
            *length -= 2;
        }
        return 0;
    },
    [](const uint32_t *, uint16_t) { return g_client.stream.load(); },
    [] { return static_cast<const char *>(nullptr); },
};

TEST_F(SysNet, P2PDatagramsGoThroughTheClient) {
    sys_net_set_client_ops(&k_double);
    uint32_t p2p = sock(6);
    ASSERT_EQ(bind_to(p2p, 12345, "127.0.0.1", 3658), 0u);
    // Binding the first P2P datagram socket registers the sender with the client, once.
    EXPECT_EQ(g_client.sender_sets.load(), 1);
    ASSERT_NE(g_client.sender.load(), nullptr);
    uint16_t port = local_port(p2p);
    EXPECT_NE(port, 12345u);  // the client's port (0 here: any), never the guest's
    uint32_t peer = sock(2);
    ASSERT_EQ(bind_to(peer, 0), 0u);

    // Relay 1: counted as sent, nothing leaves.
    g_client.relay_answer = 1;
    put_sockaddr(G_ADDR + 0x40, local_port(peer));
    put_text(G_BUF2, "ping");
    EXPECT_EQ(r32(call(sys_net_bnet_sendto_hle, p2p, G_BUF2, 4, 0, G_ADDR + 0x40, 16)), 4u);
    // The flag 0x80 keeps this from blocking: the peer must have received nothing, although the
    // send reported 4 bytes.
    EXPECT_EQ(r32(call(sys_net_bnet_recv_hle, peer, G_BUF, 10, 0x80)), E(35));
    // Relay 0: sent here.
    g_client.relay_answer = 0;
    EXPECT_EQ(r32(call(sys_net_bnet_sendto_hle, p2p, G_BUF2, 4, 0, G_ADDR + 0x40, 16)), 4u);
    EXPECT_EQ(recv_text(peer, 10), "ping");
    // Relay -1: that send's errno.
    sys_net_register_online(test_alloc);
    uint32_t word = r32(call(sys_net_errno_loc_hle));
    g_client.relay_answer = -1;
    g_client.relay_dest = 0xFFFFFFFFu;
    // The guest gets the errno of the relay's own failed send, both in the return value and in its
    // errno word.
    EXPECT_EQ(r32(call(sys_net_bnet_sendto_hle, p2p, G_BUF2, 4, 0, G_ADDR + 0x40, 16)), E(13));
    EXPECT_EQ(vm_peek32(word), 13u);
    // The relay is asked on each of the three sends, including the one it left to the layer.
    EXPECT_EQ(g_client.relayed.load(), 3);

    // Receiving: the client's own datagram is consumed, a relayed one rewritten, and the source
    // address carries the socket's virtual port.
    put_sockaddr(G_ADDR + 0x60, port);
    g_client.consume_next = 1;
    put_text(G_BUF2, "client");
    ASSERT_EQ(r32(call(sys_net_bnet_sendto_hle, peer, G_BUF2, 6, 0, G_ADDR + 0x60, 16)), 6u);
    put_text(G_BUF2, "R:game");
    ASSERT_EQ(r32(call(sys_net_bnet_sendto_hle, peer, G_BUF2, 6, 0, G_ADDR + 0x60, 16)), 6u);
    // Two datagrams are waiting. The first is swallowed, and the call must go on to the second
    // instead of returning empty; the 4 is its length after the rewrite.
    EXPECT_EQ(r32(call(sys_net_bnet_recvfrom_hle, p2p, G_BUF, 100, 0, G_ADDR + 0x80, G_OUT)), 4u);
    EXPECT_EQ(get_bytes(G_BUF, 4), "game");
    EXPECT_EQ(vm_peek16(G_ADDR + 0x88), 3658u);
    EXPECT_EQ(sockaddr_port(G_ADDR + 0x80), local_port(peer));

    // Closing the relay socket unregisters it; the next P2P datagram socket takes its place.
    EXPECT_EQ(r32(call(sys_net_bnet_close_hle, p2p)), 0u);
    // The client must not keep a sender whose socket has been closed.
    EXPECT_EQ(g_client.sender.load(), nullptr);
    uint32_t second = sock(6);
    ASSERT_EQ(bind_to(second, 0, "127.0.0.1", 1), 0u);
    EXPECT_NE(g_client.sender.load(), nullptr);
    // The first bind, the close and this bind.
    EXPECT_EQ(g_client.sender_sets.load(), 3);
    // Later ones are not registered.
    uint32_t third = sock(6);
    ASSERT_EQ(bind_to(third, 0, "127.0.0.1", 2), 0u);
    EXPECT_EQ(g_client.sender_sets.load(), 3);
    // Takes the double out again, so later tests do not run through it.
    sys_net_set_client_ops(nullptr);
}

TEST_F(SysNet, P2PStreamsConnectAndAcceptThroughTheRelay) {
    sys_net_set_client_ops(&k_double);
    uint32_t listener = sock(10);
    ASSERT_EQ(bind_to(listener, 0, "127.0.0.1", 7), 0u);
    ASSERT_EQ(r32(call(sys_net_bnet_listen_hle, listener, 4)), 0u);
    ASSERT_NE(g_client.acceptor.load(), nullptr);

    // A relay stream handed to the acceptor is what the next accept returns.
    HostListener host;
    // Plays the client's end of a relayed connection. The test keeps the other end, far, to talk
    // to the guest through it.
    PlatformSocket relay_side = platform_socket_open(4, PLATFORM_SOCK_STREAM, 0);
    PlatformSockAddr to{};
    to.family = 4;
    to.port = host.port;
    // Bytes 1 and 2 are already 0, which makes the address 127.0.0.1.
    to.addr[0] = 127, to.addr[3] = 1;
    ASSERT_EQ(platform_socket_connect(relay_side, &to), 0);
    int far = host.accept_one();
    ASSERT_GE(far, 0);
    uint32_t peer_addr = htonl(0x0A000005u);
    // The acceptor takes the peer address in network order, hence htonl; the guest then reads it
    // as 0x0A000005, which is 10.0.0.5.
    g_client.acceptor.load()(relay_side, &peer_addr, 4242);
    uint32_t accepted = r32(call(sys_net_bnet_accept_hle, listener, G_ADDR + 0x40, G_OUT));
    ASSERT_LT(accepted, 128u);
    EXPECT_EQ(vm_peek32(G_ADDR + 0x44), 0x0A000005u);
    EXPECT_EQ(sockaddr_port(G_ADDR + 0x40), 4242u);
    // The peer's port appears twice in the guest address: in the usual port field and in the
    // virtual port at offset 8.
    EXPECT_EQ(vm_peek16(G_ADDR + 0x48), 4242u);
    ASSERT_TRUE(send_all(far, "via relay"));
    EXPECT_EQ(recv_text(accepted, 9, 0x40), "via relay");
    close(far);

    // Connect: refused by the relay, then carried by it.
    uint32_t c = sock(10);
    g_client.stream = -1;
    // A refusal by the relay reads as an ordinary refused connection, and the same descriptor can
    // be used to try again below.
    EXPECT_EQ(connect_to(c, 1, 9), E(61));
    PlatformSocket carried = platform_socket_open(4, PLATFORM_SOCK_STREAM, 0);
    ASSERT_EQ(platform_socket_connect(carried, &to), 0);
    far = host.accept_one();
    g_client.stream = carried;
    EXPECT_EQ(connect_to(c, 1, 9), 0u);
    // The descriptor now stands for the socket that the relay supplied, so ordinary sends on c go
    // out over it.
    EXPECT_EQ(sys_net_host_socket(c), carried);
    EXPECT_EQ(send_text(c, "out"), 3);
    char buf[8] = {};
    EXPECT_EQ(recv(far, buf, 3, MSG_WAITALL), 3);
    EXPECT_STREQ(buf, "out");
    close(far);
    sys_net_set_client_ops(nullptr);
}

// ---- registration ------------------------------------------------------------------------------------

TEST_F(SysNet, OnlineRowsComeFirstAndMakeHostSockets) {
    // Must be set before registering, since the online rows depend on it.
    setenv("PS3_NET_ONLINE", "1", 1);
    ppu_hle_register_overrides();
    const char *names[] = {
        "socket", "socketclose", "bind", "listen", "accept", "connect", "shutdown", "send", "sendto", "recv",
        "recvfrom", "setsockopt", "getsockopt", "getsockname", "getpeername", "socketpoll", "socketselect",
        "inet_aton", "inet_addr", "inet_ntoa", "inet_pton", "gethostbyname", "_sys_net_errno_loc",
        "_sys_net_h_errno_loc", "sys_net_initialize_network_ex", "sys_net_finalize_network",
        "sys_net_free_thread_context", "sys_net_abort_resolver",
    };
    const HleOverrideEntry *rows = ppu_hle_override_rows();
    uint32_t first = 0;
    while (first < ppu_hle_override_count() && std::strcmp(rows[first].name, "socket") != 0) first++;
    // Strictly less, so at least one row has to follow the 28 online ones.
    ASSERT_LT(first + 28, ppu_hle_override_count());
    for (uint32_t i = 0; i < 28; i++) {
        // The rows must match the names in this exact order, not merely be present.
        EXPECT_STREQ(rows[first + i].name, names[i]);
        EXPECT_EQ(rows[first + i].nid, nid_from_name(names[i])) << names[i];
    }
    // Every offline row but recvmsg's is shadowed by an online row of the same NID.
    std::set<uint32_t> online;
    for (uint32_t i = 0; i < 28; i++) online.insert(rows[first + i].nid);
    for (uint32_t i = first + 28; i < ppu_hle_override_count(); i++) {
        if (std::strncmp(rows[i].name, "sys_net_bnet_", 13) == 0 || std::strncmp(rows[i].name, "net", 3) == 0 ||
            std::strcmp(rows[i].name, "_sys_net_errno_loc") == 0) {
            // Both sides are false for recvmsg and true for the other offline rows, so one
            // comparison covers the rule and its exception.
            EXPECT_EQ(online.count(rows[i].nid) != 0, std::strcmp(rows[i].name, "sys_net_bnet_recvmsg") != 0)
                << rows[i].name;
        }
    }
    EXPECT_EQ(nid_from_name("socket"), 0x9C056962u);
    PpuContext ctx{};
    ctx.gpr[1] = 0x00100000u;
    ctx.gpr[3] = 2;
    ctx.gpr[4] = 1;
    // Goes in as the guest would: family 2 in gpr[3], type 1 in gpr[4] and the zeroed gpr[5] as
    // protocol. The result replaces gpr[3].
    ppu_hle_dispatch(0x9C056962u, &ctx);
    EXPECT_EQ(ctx.gpr[3], 1u);
    EXPECT_NE(sys_net_host_socket(1), PLATFORM_SOCKET_INVALID);
    // Errors are sign-extended.
    ctx.gpr[3] = 0;
    ppu_hle_dispatch(nid_from_name("socketclose"), &ctx);
    // 0x80010209 has its top bit set, so widened as a signed value it fills the upper half of the
    // register with ones. Descriptor 0 is what provokes the error.
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFF80010209ull);
    // Cleared so that a later registration does not pick it up.
    unsetenv("PS3_NET_ONLINE");
}

}  // namespace

namespace {

TEST_F(SysNet, ConcurrentCreatesGetDistinctDescriptors) {
    constexpr int THREADS = 8, EACH = 20;
    std::vector<std::thread> threads;
    // Each thread writes its own run of 20 places, from t * EACH on, so no lock is needed.
    std::vector<uint32_t> got(THREADS * EACH);
    std::atomic<int> go{0};
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            while (go.load() == 0) std::this_thread::yield();
            // The threads start together once go is set, so that their creates overlap as much as
            // possible.
            for (int i = 0; i < EACH; i++) got[t * EACH + i] = sock(2);
        });
    }
    go = 1;
    for (std::thread &th : threads) th.join();
    std::set<uint32_t> ds;
    int refused = 0;
    for (uint32_t d : got) {
        if (d == E(12)) {
            refused++;
        } else {
            EXPECT_TRUE(d >= 1 && d <= 127) << d;
            ds.insert(d);
        }
    }
    // 160 attempts meet 127 slots, so 33 are refused. The other 127 results must all differ: a
    // number given out twice would make the set smaller.
    EXPECT_EQ(ds.size(), 127u);
    EXPECT_EQ(refused, THREADS * EACH - 127);
    EXPECT_EQ(sys_net_open_count(), 127u);
}

}  // namespace
