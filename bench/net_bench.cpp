// The socket rows against plain host sockets on loopback, each measured through the HLE dispatcher
// as guest code calls them, with guest buffers on both sides:
// - BM_net_tcp_stream_rows_vs_plain: 64 MiB over TCP in 64 KiB sends and receives; the counter is
//   the rows' throughput over the plain sockets' (the target is at least 0.7);
// - BM_net_udp_pingpong_rows_vs_plain: 64-byte datagrams there and back; the counter is the rows'
//   round trip over the plain one (the target is at most 1.5).
#include "online/sys_net.h"

#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// 64 MiB is 1024 chunks of 64 KiB.
constexpr uint64_t STREAM_BYTES = 64ull << 20;
constexpr uint32_t CHUNK = 64u << 10;
constexpr uint32_t G_SRC = 0x30000000u;   // 64 KiB the sender sends from
constexpr uint32_t G_DST = 0x30100000u;   // 64 KiB the receiver receives into
constexpr uint32_t G_SRC2 = 0x30200000u;  // the echo side's buffer
// Small scratch areas for the calls: G_ADDR holds addresses passed in, G_ADDR2 and G_OUT receive
// what getsockname writes. They are shared, so only one thread may use them at a time.
constexpr uint32_t G_ADDR = 0x30300000u;
constexpr uint32_t G_ADDR2 = 0x30300100u;
constexpr uint32_t G_OUT = 0x30300200u;
constexpr uint32_t DATAGRAM = 64;
constexpr int ROUND_TRIPS = 2000;

// Function ids are looked up by name once and kept here, so that no name lookup falls inside a
// timed loop.
struct Nids {
    uint32_t socket, bind, listen, accept, connect, send, recv, sendto, recvfrom, getsockname, close;
};

const Nids &nids() {
    // The static initialiser runs on the first call only. Guest memory has to be reserved before
    // the memset, which writes through vm_base.
    static Nids n = [] {
        vm_reserve();
        ppu_hle_init();
        sys_net_initialize();
        std::memset(vm_base + G_SRC, 0x5A, 3 * CHUNK);
        return Nids{nid_from_name("sys_net_bnet_socket"),   nid_from_name("sys_net_bnet_bind"),
                    nid_from_name("sys_net_bnet_listen"),   nid_from_name("sys_net_bnet_accept"),
                    nid_from_name("sys_net_bnet_connect"),  nid_from_name("sys_net_bnet_send"),
                    nid_from_name("sys_net_bnet_recv"),     nid_from_name("sys_net_bnet_sendto"),
                    nid_from_name("sys_net_bnet_recvfrom"), nid_from_name("sys_net_bnet_getsockname"),
                    nid_from_name("sys_net_bnet_close")};
    }();
    return n;
}

// A guest call of a firmware function by NID, as an import stub makes it.
struct GuestCaller {
    PpuContext ctx;
    // Each thread that makes guest calls builds its own caller with its own stack address in r1:
    // 0x00E00000 for the benchmark thread, 0x00D00000 for the helper thread. A caller must not be
    // shared, because every call overwrites its registers.
    explicit GuestCaller(uint32_t stack) {
        std::memset(&ctx, 0, sizeof ctx);
        ctx.gpr[1] = stack;
        ctx.tid = 1;
    }
    // Arguments go into r3 to r8, with unused ones set to 0, and the result comes back in r3. Only
    // its low 32 bits count, and they are sign-extended: 0xFFFFFFFF becomes -1, which lets callers
    // test for n <= 0.
    int64_t operator()(uint32_t nid, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0,
                       uint64_t f = 0) {
        ctx.gpr[3] = a, ctx.gpr[4] = b, ctx.gpr[5] = c, ctx.gpr[6] = d, ctx.gpr[7] = e, ctx.gpr[8] = f;
        ppu_hle_dispatch(nid, &ctx);
        return static_cast<int32_t>(ctx.gpr[3]);
    }
};

void guest_loopback(uint32_t a, uint16_t port) {
    uint8_t img[16] = {16, 2, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 127, 0, 0, 1};
    std::memcpy(vm_base + a, img, sizeof img);
}

// Reads back the port that a bind to port 0 was given. It lies at offset 2 of the address, the
// same place guest_loopback writes it, and the call overwrites G_ADDR2.
uint16_t guest_port(GuestCaller &call, int64_t d) {
    call(nids().getsockname, static_cast<uint64_t>(d), G_ADDR2, G_OUT);
    return vm_peek16(G_ADDR2 + 2);
}

sockaddr_in host_loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The host counterpart of guest_port; ntohs gives a host-order value that host_loopback can
// convert again.
uint16_t host_port(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

// ---- TCP --------------------------------------------------------------------------------------------

struct RowPair {
    int64_t client = -1, server = -1;
};

// Builds a connected pair on one thread. That works because the listener's backlog lets connect
// finish before accept is called. The listener must be bound and listening before its port is used
// for the connect.
RowPair row_tcp_pair() {
    GuestCaller call(0x00E00000);
    RowPair p;
    int64_t listener = call(nids().socket, 2, 1, 0);
    guest_loopback(G_ADDR, 0);
    call(nids().bind, static_cast<uint64_t>(listener), G_ADDR);
    call(nids().listen, static_cast<uint64_t>(listener), 1);
    p.client = call(nids().socket, 2, 1, 0);
    // G_ADDR still holds port 0 from the bind, so it is rewritten with the port the listener
    // really got.
    guest_loopback(G_ADDR, guest_port(call, listener));
    call(nids().connect, static_cast<uint64_t>(p.client), G_ADDR);
    p.server = call(nids().accept, static_cast<uint64_t>(listener), 0, 0);
    // The accepted connection is a socket of its own and outlives the listener.
    call(nids().close, static_cast<uint64_t>(listener));
    return p;
}

// Sends from a second thread while this one receives. Both must run together, since 64 MiB will
// not fit in the socket buffers and a lone sender would block.
double row_stream_seconds(const RowPair &p) {
    auto t0 = std::chrono::steady_clock::now();
    std::thread sender([&] {
        GuestCaller call(0x00D00000);
        // The count advances by what the call accepted, not by CHUNK, so short sends are handled.
        // Every send starts at G_SRC again, because only the amount of data matters, not its
        // content.
        for (uint64_t sent = 0; sent < STREAM_BYTES;) {
            int64_t n = call(nids().send, static_cast<uint64_t>(p.client), G_SRC, CHUNK, 0);
            if (n <= 0) break;
            sent += static_cast<uint64_t>(n);
        }
    });
    GuestCaller call(0x00E00000);
    for (uint64_t got = 0; got < STREAM_BYTES;) {
        int64_t n = call(nids().recv, static_cast<uint64_t>(p.server), G_DST, CHUNK, 0);
        // Zero means that the peer closed and a negative value is an error; either one ends the
        // loop early.
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    // The clock is read after the join, so the time covers both directions of the work, and the
    // thread's references to p stay valid.
    sender.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct HostPair {
    int client = -1, server = -1;
};

// Takes the same steps as row_tcp_pair with direct host calls, so the two pairs differ only in the
// path the calls take.
HostPair host_tcp_pair() {
    HostPair p;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = host_loopback(0);
    bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener, 1);
    p.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a = host_loopback(host_port(listener));
    connect(p.client, reinterpret_cast<sockaddr *>(&a), sizeof a);
    p.server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    return p;
}

double host_stream_seconds(const HostPair &p) {
    auto t0 = std::chrono::steady_clock::now();
    std::thread sender([&] {
        for (uint64_t sent = 0; sent < STREAM_BYTES;) {
            // The plain side uses the same guest buffers and chunk size as the rows, which keeps
            // memory effects out of the comparison. MSG_NOSIGNAL turns a write to a closed peer
            // into an error return instead of a SIGPIPE that would end the process.
            ssize_t n = send(p.client, vm_base + G_SRC, CHUNK, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<uint64_t>(n);
        }
    });
    for (uint64_t got = 0; got < STREAM_BYTES;) {
        ssize_t n = recv(p.server, vm_base + G_DST, CHUNK, 0);
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    sender.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_net_tcp_stream_rows_vs_plain(benchmark::State &state) {
    // Called for its side effect: the setup must be done before any guest memory or dispatcher
    // use, and outside the timed loop.
    nids();
    RowPair rows = row_tcp_pair();
    HostPair host = host_tcp_pair();
    if (rows.server <= 0 || host.server < 0) {
        state.SkipWithError("no loopback pair");
        return;
    }
    // Both connections are opened once and reused by all iterations. Rows and plain sockets take
    // turns within each one, so a slow spell of the machine tends to touch both sums.
    double row_s = 0, host_s = 0;
    for (auto _ : state) {
        row_s += row_stream_seconds(rows);
        host_s += host_stream_seconds(host);
    }
    // Each iteration moves 64 MiB, so 5 iterations in 0.5 s give 640 MiB/s.
    state.counters["rows_MiBps"] = benchmark::Counter(64.0 * static_cast<double>(state.iterations()) / row_s);
    state.counters["plain_MiBps"] = benchmark::Counter(64.0 * static_cast<double>(state.iterations()) / host_s);
    // Throughput is the inverse of time, hence the plain time on top: 0.10 s for the rows against
    // 0.08 s plain gives 0.8.
    state.counters["rows_over_plain_throughput"] = row_s > 0 ? host_s / row_s : 0;
    GuestCaller call(0x00E00000);
    call(nids().close, static_cast<uint64_t>(rows.client));
    call(nids().close, static_cast<uint64_t>(rows.server));
    close(host.client);
    close(host.server);
}

// ---- UDP -----------------------------------------------------------------------------------------

double row_pingpong_seconds() {
    GuestCaller call(0x00E00000);
    int64_t ping = call(nids().socket, 2, 2, 0), pong = call(nids().socket, 2, 2, 0);
    // Both sockets bind with the same port 0 image, and each gets a free port of its own.
    guest_loopback(G_ADDR, 0);
    call(nids().bind, static_cast<uint64_t>(ping), G_ADDR);
    call(nids().bind, static_cast<uint64_t>(pong), G_ADDR);
    uint16_t pong_port = guest_port(call, pong);
    std::thread echo([&] {
        GuestCaller c(0x00D00000);
        constexpr uint32_t FROM = 0x30300300u, LEN = 0x30300400u;
        for (int i = 0; i < ROUND_TRIPS; i++) {
            // The sender's address lands in FROM and is passed straight to sendto, so the reply
            // finds the ping socket without the echo thread knowing its port.
            int64_t n = c(nids().recvfrom, static_cast<uint64_t>(pong), G_SRC2, DATAGRAM, 0, FROM, LEN);
            if (n <= 0) break;
            c(nids().sendto, static_cast<uint64_t>(pong), G_SRC2, static_cast<uint64_t>(n), 0, FROM, 16);
        }
    });
    constexpr uint32_t TO = 0x30300500u;
    guest_loopback(TO, pong_port);
    // Sockets and thread creation stay out of the timing. If the echo thread is not yet receiving,
    // the first datagram waits in the buffer of the already bound pong socket.
    auto t0 = std::chrono::steady_clock::now();
    // Only one datagram is in flight at a time, so the loop measures latency and not throughput.
    for (int i = 0; i < ROUND_TRIPS; i++) {
        call(nids().sendto, static_cast<uint64_t>(ping), G_SRC, DATAGRAM, 0, TO, 16);
        call(nids().recvfrom, static_cast<uint64_t>(ping), G_DST, DATAGRAM, 0, 0, 0);
    }
    // Taken before the join, so the echo thread's exit is not counted; by then every reply has
    // been waited for.
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    echo.join();
    call(nids().close, static_cast<uint64_t>(ping));
    call(nids().close, static_cast<uint64_t>(pong));
    return s;
}

double host_pingpong_seconds() {
    int ping = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), pong = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = host_loopback(0);
    bind(ping, reinterpret_cast<sockaddr *>(&any), sizeof any);
    bind(pong, reinterpret_cast<sockaddr *>(&any), sizeof any);
    sockaddr_in to = host_loopback(host_port(pong));
    std::thread echo([&] {
        for (int i = 0; i < ROUND_TRIPS; i++) {
            sockaddr_in from{};
            // recvfrom overwrites this length, so it is set to the full size again for each
            // datagram.
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(pong, vm_base + G_SRC2, DATAGRAM, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n <= 0) break;
            sendto(pong, vm_base + G_SRC2, static_cast<size_t>(n), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&from), fl);
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUND_TRIPS; i++) {
        sendto(ping, vm_base + G_SRC, DATAGRAM, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
        recvfrom(ping, vm_base + G_DST, DATAGRAM, 0, nullptr, nullptr);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    echo.join();
    close(ping);
    close(pong);
    return s;
}

void BM_net_udp_pingpong_rows_vs_plain(benchmark::State &state) {
    nids();
    double row_s = 0, host_s = 0;
    for (auto _ : state) {
        row_s += row_pingpong_seconds();
        host_s += host_pingpong_seconds();
    }
    // Five iterations of 2000 round trips make 10000 trips; a sum of 0.2 s is then 20 us per trip.
    double trips = static_cast<double>(state.iterations()) * ROUND_TRIPS;
    state.counters["rows_rtt_us"] = benchmark::Counter(row_s * 1e6 / trips);
    state.counters["plain_rtt_us"] = benchmark::Counter(host_s * 1e6 / trips);
    // Here time is divided by time, so a lower value is better, unlike the TCP ratio.
    state.counters["rows_over_plain_rtt"] = host_s > 0 ? row_s / host_s : 0;
}

}  // namespace

// One iteration already covers a whole stream or ping-pong run on both transports, so a small
// fixed count is enough. The framework's own time is the sum of both; only the counters tell them
// apart.
BENCHMARK(BM_net_tcp_stream_rows_vs_plain)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_net_udp_pingpong_rows_vs_plain)->Unit(benchmark::kMillisecond)->Iterations(5);
