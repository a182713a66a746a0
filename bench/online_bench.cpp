// The online services against the plain work underneath them:
// - BM_online_request_vs_plain: a 64-byte request and its reply through nxrl_request and nxrl_pump
//   over loopback, against plain send and recv of the same frame bytes to the same echo service;
//   the counter is the client's round trip over the plain one (the target is at most 2);
// - BM_trophy_unlock_vs_plain: one trophy unlock (lock, read, merge, write, fsync, rename, folder
//   fsync) against writing, fsyncing and renaming the same bytes and fsyncing the folder; the
//   counter is the unlock's time over the plain one (the target is at most 1.3), and unlock_ms is
//   what the game thread waits per unlock.
#include "online/np.h"
#include "online/np_trophy.h"
#include "online/nxrl.h"

#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool send_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool recv_all(int fd, uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// ---- the echo service ------------------------------------------------------------------------------

// Answers a login with a login-accepted frame and sends every other frame back as it came, one
// thread per connection, until the connection closes.
struct EchoService {
    int listener = -1;
    uint16_t port = 0;
    std::vector<std::thread> workers;
    std::thread acceptor;

    void start() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener, 8);
        socklen_t n = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        acceptor = std::thread([this] {
            for (;;) {
                int fd = accept(listener, nullptr, nullptr);
                if (fd < 0) return;
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                workers.emplace_back([fd] { serve(fd); });
            }
        });
    }
    static void serve(int fd) {
        std::vector<uint8_t> f(3 + 65535);
        while (recv_all(fd, f.data(), 3)) {
            size_t length = static_cast<size_t>(f[1]) << 8 | f[2];
            if (!recv_all(fd, f.data() + 3, length)) break;
            if (f[0] == NXRL_LOGIN) {
                const uint8_t ok[] = {NXRL_LOGIN_OK, 0, 17, f[3], f[4], f[5], f[6], 0, 0, 0, 9, 127, 0, 0, 1, 0, 0, 0, 1, 0};
                if (!send_all(fd, ok, sizeof ok)) break;
                continue;
            }
            if (!send_all(fd, f.data(), 3 + length)) break;
        }
        close(fd);
    }
    void stop() {
        shutdown(listener, SHUT_RDWR);
        close(listener);
        acceptor.join();
        for (auto &w : workers) w.join();
    }
};

std::atomic<int> g_replies{0};
void on_reply(uint64_t, const NxrlReceivedFrame *) {
    g_replies.fetch_add(1, std::memory_order_relaxed);
}

constexpr int ROUND_TRIPS = 2000;

void BM_online_request_vs_plain(benchmark::State &state) {
    EchoService echo;
    echo.start();
    std::string endpoint = "127.0.0.1:" + std::to_string(echo.port);
    setenv("PS3_NET_ONLINE", "1", 1);
    setenv("NXRL_SERVER", endpoint.c_str(), 1);
    setenv("PS3_NP_ONLINE_ID", "Bencher", 1);
    nxrl_client_reset();
    if (nxrl_connect("NPWR05213_00") != 0) {
        state.SkipWithError("the echo service did not take the login");
        echo.stop();
        return;
    }
    int plain = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(echo.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(plain, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int one = 1;
    setsockopt(plain, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    uint8_t payload[64];
    std::memset(payload, 0x5A, sizeof payload);
    uint8_t frame[7 + 64] = {0x20, 0, 68, 0, 0, 0, 1};
    std::memcpy(frame + 7, payload, sizeof payload);
    uint8_t back[sizeof frame];

    double client_s = 0, plain_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < ROUND_TRIPS; i++) {
            int want = g_replies.load(std::memory_order_relaxed) + 1;
            if (nxrl_request(0x20, payload, sizeof payload, on_reply, 0) == 0) {
                state.SkipWithError("the request was not sent");
                break;
            }
            // The game pumps once per frame; here the pump runs until the reply is in.
            while (g_replies.load(std::memory_order_relaxed) < want) nxrl_pump();
        }
        client_s += seconds_since(t0);
        t0 = Clock::now();
        for (int i = 0; i < ROUND_TRIPS; i++) {
            if (!send_all(plain, frame, sizeof frame) || !recv_all(plain, back, sizeof back)) {
                state.SkipWithError("the plain exchange failed");
                break;
            }
        }
        plain_s += seconds_since(t0);
    }
    double n = static_cast<double>(state.iterations()) * ROUND_TRIPS;
    state.counters["client_us"] = client_s / n * 1e6;
    state.counters["plain_us"] = plain_s / n * 1e6;
    state.counters["client_over_plain"] = plain_s > 0 ? client_s / plain_s : 0;
    close(plain);
    nxrl_client_reset();
    echo.stop();
    unsetenv("PS3_NET_ONLINE");
    unsetenv("NXRL_SERVER");
}
BENCHMARK(BM_online_request_vs_plain)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- trophies --------------------------------------------------------------------------------------

constexpr uint32_t G_COMM = 0x30400000u;
constexpr uint32_t G_WORDS = 0x30401000u;

uint32_t row(NP_MAIN((*fn)), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    return static_cast<uint32_t>(fn(a, b, c, d, e, 0, 0, 0));
}

// The status callback a registration calls; the game's would run here.
uint64_t no_guest_call(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}

// A fresh trophy set in its own folder: init, context, handle, registered.
void open_trophy_set(uint32_t *ctx, uint32_t *handle) {
    trophy_reset();
    trophy_set_register(TROPHY_GAME_COMM_ID, trophy_game_grades(), TROPHY_GAME_COUNT, nullptr);
    row(sceNpTrophyInit_hle);
    std::memset(vm_base + G_COMM, 0, 16);
    std::memcpy(vm_base + G_COMM, TROPHY_GAME_COMM_ID, std::strlen(TROPHY_GAME_COMM_ID));
    row(sceNpTrophyCreateContext_hle, G_WORDS, G_COMM, 0, 0);
    *ctx = vm_peek32(G_WORDS);
    row(sceNpTrophyCreateHandle_hle, G_WORDS + 4);
    *handle = vm_peek32(G_WORDS + 4);
    guest_call_hook = no_guest_call;
    row(sceNpTrophyRegisterContext_hle, *ctx, *handle, 0x20000, 7, 0);
}

// The plain work of one unlock: the same bytes to "<file>.tmp", fsynced, renamed over the file,
// the folder fsynced.
bool plain_replace(const std::string &dir, const std::string &file, const std::string &bytes) {
    std::string tmp = file + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) return false;
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return false;
    ok = fsync(d) == 0;
    close(d);
    return ok;
}

void BM_trophy_unlock_vs_plain(benchmark::State &state) {
    vm_reserve();
    char tmpl[] = "/tmp/vextor_trophy_bench_XXXXXX";
    std::string root = mkdtemp(tmpl);
    setenv("PS3_GAMEDATA_ROOT", root.c_str(), 1);
    uint32_t ctx = 0, handle = 0;
    open_trophy_set(&ctx, &handle);
    std::string dir = root + "/trophies";
    std::string file = trophy_file_path(TROPHY_GAME_COMM_ID);
    std::string plain_dir = root + "/plain";
    mkdir(plain_dir.c_str(), 0755);
    std::string plain_file = plain_dir + "/NPWR05213.json";

    const uint8_t *grades = trophy_game_grades();
    TrophyRecord record{};
    record.count = TROPHY_GAME_COUNT;
    double unlock_s = 0, plain_s = 0;
    uint64_t unlocks = 0;
    uint32_t next = 0;
    for (auto _ : state) {
        // Regular trophies only, so that every unlock writes one more entry; a full set starts over.
        while (next < TROPHY_GAME_COUNT && grades[next] == 1) next++;
        if (next + 1 >= TROPHY_GAME_COUNT) {
            state.PauseTiming();
            row(sceNpTrophyTerm_hle);
            unlink(file.c_str());
            open_trophy_set(&ctx, &handle);
            record = TrophyRecord{};
            record.count = TROPHY_GAME_COUNT;
            next = 0;
            state.ResumeTiming();
            continue;
        }
        auto t0 = Clock::now();
        uint32_t rc = row(sceNpTrophyUnlockTrophy_hle, ctx, handle, next, G_WORDS + 8);
        unlock_s += seconds_since(t0);
        if (rc != 0) {
            state.SkipWithError("the unlock failed");
            break;
        }
        record.unlocked[next] = 1;
        record.times[next] = nxrl_wall_seconds();
        std::string bytes = trophy_file_text(&record);
        t0 = Clock::now();
        if (!plain_replace(plain_dir, plain_file, bytes)) {
            state.SkipWithError("the plain replace failed");
            break;
        }
        plain_s += seconds_since(t0);
        unlocks++;
        next++;
    }
    if (unlocks > 0) {
        state.counters["unlock_ms"] = unlock_s / static_cast<double>(unlocks) * 1e3;
        state.counters["plain_ms"] = plain_s / static_cast<double>(unlocks) * 1e3;
        state.counters["unlock_over_plain"] = plain_s > 0 ? unlock_s / plain_s : 0;
    }
    row(sceNpTrophyTerm_hle);
    trophy_reset();
    guest_call_hook = nullptr;
    std::string cmd = "rm -rf " + root;
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("the temporary folder stayed");
    unsetenv("PS3_GAMEDATA_ROOT");
}
BENCHMARK(BM_trophy_unlock_vs_plain)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
