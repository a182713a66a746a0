// The session bridge against a listener of the test's own: the exact lines (greeting, casual
// session, trophies now and earlier, saves), every form of QJ_SESSION, a missing listener (no
// bridge, at once), a busy one (waited for), and a harness that goes away (the runner lives on,
// SIGPIPE left at its default).
#include "online/np.h"
#include "online/np_trophy.h"
#include "online/online_startup.h"
#include "online/session_bridge.h"

#include "nxrl_test_util.h"
#include "runtime/ppu/guest_call.h"

#include <csignal>
#include <fstream>
#include <sys/un.h>
#include <sys/wait.h>

using namespace nettest;

namespace {

// Answers 0 to any call into guest code, so a handler that calls back into the guest gets a plain
// success without guest code running. SetUp installs it and TearDown takes it out again.
uint64_t hook_double(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}

// Owns a listening Unix socket and the file that names it. Destroying it closes the descriptor and
// removes the file, so a later listener can bind the same path.
struct LocalListener {
    int fd = -1;
    std::string path;
    explicit LocalListener(const std::string &p, int backlog = 4) : path(p) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
        // A socket file left at the path would make bind fail with "address in use", even with
        // nobody listening on it, so it goes first.
        unlink(p.c_str());
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, backlog);
    }
    ~LocalListener() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
    // Gives up with -1 after timeout_ms instead of blocking in accept. The descriptor returned
    // belongs to the caller.
    int accept_one(int timeout_ms = 5000) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Reads lines from an accepted harness connection.
struct Harness {
    int fd = -1;
    std::string buffered;
    ~Harness() {
        if (fd >= 0) close(fd);
    }
    // Returns one line with its newline, or an empty string on a time-out, a closed peer or an
    // error. The deadline covers the whole call, not each read. Bytes past the newline stay in
    // buffered: if one recv brings "a\nb\n", this call gives "a\n" and the next gives "b\n"
    // without touching the socket.
    std::string line(int timeout_ms = 3000) {
        uint64_t until = now_ms() + static_cast<uint64_t>(timeout_ms);
        for (;;) {
            size_t nl = buffered.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffered.substr(0, nl + 1);
                buffered.erase(0, nl + 1);
                return l;
            }
            uint64_t now = now_ms();
            if (now >= until) return std::string();
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(until - now)) != 1) return std::string();
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::string();
            buffered.append(buf, static_cast<size_t>(n));
        }
    }
};

// The greeting expected after session_trophy_startup. Opening the bridge directly, with no game
// set, gives a shorter one without the game and version fields.
const char *const HELLO =
    "{\"t\":\"hello\",\"sdk\":1,\"console\":\"ps3\",\"memory\":false,\"game\":\"quorlin-videzo-vandrels-ps3-vextor\","
    "\"version\":\"1.5.2.7\"}\n";

class Bridge : public GuestMemory {
protected:
    std::string dir;
    void SetUp() override {
        GuestMemory::SetUp();
        char tmpl[] = "/tmp/vextor_bridge_XXXXXX";
        dir = mkdtemp(tmpl);
        // A bare session name is looked up in this directory, so a test's sockets stay inside its
        // own temporary folder.
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("PS3_GAMEDATA_ROOT", dir.c_str(), 1);
        // A value inherited from the environment or from an earlier test would add a "casual" line
        // after the greeting and shift each line read after it.
        unsetenv("PAD_REPLAY");
        // Bridge and trophy state outlive a single test, so both are put back before anything
        // opens.
        session_bridge_reset();
        trophy_reset();
        guest_call_hook = hook_double;
        nxrltest::use_fake_clock();
    }
    void TearDown() override {
        guest_call_hook = nullptr;
        nxrl_set_clock_ops(nullptr);
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // Starts the session the way start-up does, with the listener accepting on this thread.
    void start(const LocalListener &l, Harness *h) {
        // The accept runs on a helper thread while start-up connects and greets on the calling
        // one. The join must come before h->fd is read, as it is what makes the helper's write
        // visible here.
        std::thread t([&] { h->fd = l.accept_one(); });
        session_trophy_startup();
        t.join();
        ASSERT_GE(h->fd, 0);
    }
    // Goes through the guest's own order of calls: init, context, handle, register. The new ids
    // come back in guest memory at G + 0x100 and G + 0x104. It returns void because the ASSERT
    // macros need that.
    void open_trophies(uint32_t *ctx, uint32_t *handle) {
        constexpr uint32_t G = 0x10040000u;
        ASSERT_EQ(static_cast<uint32_t>(call(sceNpTrophyInit_hle)), 0u);
        put_text(G, "NPWR05213");
        ASSERT_EQ(static_cast<uint32_t>(call(sceNpTrophyCreateContext_hle, G + 0x100, G, 0, 0)), 0u);
        ASSERT_EQ(static_cast<uint32_t>(call(sceNpTrophyCreateHandle_hle, G + 0x104)), 0u);
        *ctx = vm_peek32(G + 0x100);
        *handle = vm_peek32(G + 0x104);
        ASSERT_EQ(static_cast<uint32_t>(call(sceNpTrophyRegisterContext_hle, *ctx, *handle, 0x20000, 0, 0)), 0u);
    }
};

}  // namespace

TEST_F(Bridge, TheHarnessReadsExactLinesOncePerTrophyAndNothingForThePlatinum) {
    LocalListener l(dir + "/qj.sock");
    setenv("QJ_SESSION", l.path.c_str(), 1);
    setenv("PAD_REPLAY", "", 1);
    // Trophies 3 and 0 were unlocked before this session.
    ASSERT_EQ(std::system(("mkdir -p " + dir + "/trophies").c_str()), 0);
    // Of the two stored trophies only 3 is expected back, marked as earlier; id 0 gets no line.
    std::ofstream(dir + "/trophies/NPWR05213.json")
        << "{\n  \"trophies\": [\n    { \"id\": 0, \"timestamp\": 1 },\n    { \"id\": 3, \"timestamp\": 1 }\n  ]\n}\n";
    Harness h;
    start(l, &h);
    EXPECT_EQ(h.line(), HELLO);
    EXPECT_EQ(h.line(), "{\"t\":\"casual\",\"reason\":\"input_replay\"}\n");
    uint32_t ctx, handle;
    open_trophies(&ctx, &handle);
    EXPECT_EQ(h.line(), "{\"t\":\"native\",\"id\":3,\"earlier\":true}\n");
    ASSERT_EQ(static_cast<uint32_t>(call(sceNpTrophyUnlockTrophy_hle, ctx, handle, 12, 0)), 0u);
    EXPECT_EQ(h.line(), "{\"t\":\"native\",\"id\":12,\"frame\":0}\n");
    // Neither repeat may send anything. The save that follows acts as a marker: a repeated trophy
    // line would be read before it, so silence is proved without waiting for a time-out.
    session_report_trophy(12, 1);
    session_report_trophy(12, 0);
    session_bridge_save_loaded();
    EXPECT_EQ(h.line(), "{\"t\":\"save_loaded\",\"frame\":0}\n") << "a trophy is told once";
    // The last regular trophy brings the platinum, which is not told.
    for (uint32_t id = 1; id < 57; id++) {
        // Ids 3 and 12 have been told already, which leaves 54 unlocks from 1 to 56 with one line
        // each.
        if (id == 3 || id == 12) continue;
        ASSERT_EQ(static_cast<uint32_t>(call(sceNpTrophyUnlockTrophy_hle, ctx, handle, id, 0)), 0u);
        EXPECT_EQ(h.line(), "{\"t\":\"native\",\"id\":" + std::to_string(id) + ",\"frame\":0}\n");
    }
    // The marker again: a line for the platinum would have arrived ahead of this one.
    session_bridge_save_loaded();
    EXPECT_EQ(h.line(), "{\"t\":\"save_loaded\",\"frame\":0}\n");
}

TEST_F(Bridge, EveryFormOfTheSessionNameFindsItsSocket) {
    EXPECT_EQ(session_bridge_path("mysession"), dir + "/mysession");
    EXPECT_EQ(session_bridge_path("\\\\.\\pipe\\mysession"), dir + "/mysession");
    EXPECT_EQ(session_bridge_path("/run/harness/qj.sock"), "/run/harness/qj.sock");
    EXPECT_EQ(session_bridge_path(""), "");
    LocalListener l(dir + "/mysession");
    for (const char *value : {"mysession", "\\\\.\\pipe\\mysession"}) {
        // While a bridge is open, session_bridge_open just answers 1. Without the reset the second
        // form would never be tried.
        session_bridge_reset();
        setenv("QJ_SESSION", value, 1);
        Harness h;
        std::thread t([&] { h.fd = l.accept_one(); });
        EXPECT_EQ(session_bridge_open("ps3"), 1) << value;
        t.join();
        EXPECT_EQ(h.line(), "{\"t\":\"hello\",\"sdk\":1,\"console\":\"ps3\",\"memory\":false}\n") << "no game set";
        EXPECT_EQ(session_bridge_open("ps3"), 1) << "later calls answer whether it is open";
    }
}

TEST_F(Bridge, WithoutAListenerThereIsNoBridgeAndNoWait) {
    const std::string stale = dir + "/stale.sock";
    {
        LocalListener gone(stale);
        // Closing here and setting fd to -1 keeps the destructor from closing the same number a
        // second time.
        close(gone.fd);
        gone.fd = -1;
        gone.path = dir + "/unused";  // leave the socket file behind, with nobody listening
    }
    // Three ways to find nobody: no file at the path, a socket file without a listener, and a bare
    // name that resolves to no file.
    for (const std::string &value : {dir + "/missing.sock", stale, std::string("nobody-here")}) {
        session_bridge_reset();
        trophy_reset();
        setenv("QJ_SESSION", value.c_str(), 1);
        uint64_t start = now_ms();
        session_trophy_startup();
        EXPECT_LT(now_ms() - start, 200u) << value;
        EXPECT_EQ(session_bridge_open("ps3"), 0) << value;
    }
    // Trophies still work, without a listener.
    Harness none;
    uint32_t ctx, handle;
    open_trophies(&ctx, &handle);
    EXPECT_EQ(static_cast<uint32_t>(call(sceNpTrophyUnlockTrophy_hle, ctx, handle, 5, 0)), 0u);
}

TEST_F(Bridge, ABusyListenerIsWaitedFor) {
    LocalListener l(dir + "/busy.sock", 0);
    // Fill the listener's queue.
    std::vector<int> fillers;
    for (int i = 0; i < 64; i++) {
        // Non-blocking, so connecting to a full queue fails at once instead of hanging the test.
        // That failure ends the loop; 64 is merely an upper bound.
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", l.path.c_str());
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(s);
            break;
        }
        fillers.push_back(s);
    }
    ASSERT_FALSE(fillers.empty());
    nxrl_set_clock_ops(nullptr);  // real waits here: the listener drains in real time
    setenv("QJ_SESSION", l.path.c_str(), 1);
    std::thread drain([&] {
        // The pause lets session_bridge_open meet the full queue first. After that each accept
        // frees one place, and the bridge's connect can succeed without being accepted itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (size_t i = 0; i < fillers.size(); i++) close(l.accept_one());
    });
    EXPECT_EQ(session_bridge_open("ps3"), 1);
    drain.join();
    for (int s : fillers) close(s);
}

TEST_F(Bridge, AHarnessThatGoesAwayClosesTheBridgeAndTheRunnerLivesOn) {
    LocalListener l(dir + "/qj.sock");
    setenv("QJ_SESSION", l.path.c_str(), 1);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child is a separate process because a stray SIGPIPE would end the whole test run. It
    // leaves through _exit, which skips destructors and TearDown, so the parent's directory and
    // socket file stay in place.
    if (child == 0) {
        // With the default action, one unprotected write to the closed peer kills the child, and
        // the parent sees that as a signal instead of an exit.
        std::signal(SIGPIPE, SIG_DFL);
        Harness h;
        std::thread t([&] { h.fd = l.accept_one(); });
        session_trophy_startup();
        t.join();
        bool hello = h.line() == HELLO;
        close(h.fd);
        h.fd = -1;
        // Many writes after the peer has gone: each must return quietly, not just the one that
        // finds the connection closed.
        for (int i = 0; i < 200; i++) session_bridge_save_loaded();
        // Closed for good: nothing reopens it.
        _exit(hello && session_bridge_open("ps3") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
