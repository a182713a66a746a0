// Shared pieces of the online-service tests: a fake clock for every timing rule, the service's
// frames as bytes, and a scripted service on 127.0.0.1 that the test drives from its own thread.
// Nothing here leaves the loopback interface, and names are never looked up.
#pragma once

#include "net_test_util.h"
#include "online/nxrl.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace nxrltest {

// ---- the fake clock ----------------------------------------------------------------------------------

// Every read of the tick advances it by g_step ms (0: time stands still until the test moves it).
inline std::atomic<uint64_t> g_now{1000000};
inline std::atomic<uint64_t> g_step{0};
inline std::atomic<uint64_t> g_wall{1700000000};

inline uint64_t fake_tick() {
    return g_now.fetch_add(g_step.load()) + g_step.load();
}
inline uint64_t fake_wall() {
    return g_wall.load();
}
// Sleeping moves the fake clock on instead of waiting.
inline void fake_sleep(uint32_t ms) {
    g_now.fetch_add(ms);
}

inline void use_fake_clock(uint64_t step = 0) {
    g_step.store(step);
    static const NxrlClockOps ops{fake_tick, fake_wall, fake_sleep};
    nxrl_set_clock_ops(&ops);
}
inline void advance(uint64_t ms) {
    g_now.fetch_add(ms);
}

// ---- bytes -----------------------------------------------------------------------------------------------

inline std::string be16(uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string be32(uint32_t v) {
    return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v));
}
inline std::string be64(uint64_t v) {
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}
inline uint32_t get32(const std::string &s, size_t at) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data()) + at;
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
inline uint16_t get16(const std::string &s, size_t at) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data()) + at;
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// A frame with a request id, and a push (no id).
inline std::string frame(uint8_t type, uint32_t id, const std::string &payload) {
    return std::string(1, static_cast<char>(type)) + be16(static_cast<uint16_t>(payload.size() + 4)) + be32(id) + payload;
}
inline std::string push(uint8_t type, const std::string &payload) {
    return std::string(1, static_cast<char>(type)) + be16(static_cast<uint16_t>(payload.size())) + payload;
}
inline std::string login_ok(uint32_t user, const std::string &seen = std::string("\x7F\x00\x00\x01", 4),
                            int extra = 2, uint32_t tag = 0x7A6) {
    std::string p = be32(user) + seen;
    if (extra >= 1) p += be32(tag);
    if (extra >= 2) p += std::string(1, '\x01');
    return p;
}

// ---- a scripted service ---------------------------------------------------------------------------------

// One accepted connection from the client under test, read and written by the test thread.
struct ServiceSide {
    int fd = -1;
    std::string pending;  // bytes read but not yet taken as frames

    ~ServiceSide() {
        if (fd >= 0) close(fd);
    }
    // Reads one whole frame (header included) within timeout_ms; empty on time-out or close.
    std::string read_frame(int timeout_ms = 5000) {
        uint64_t until = nettest::now_ms() + static_cast<uint64_t>(timeout_ms);
        for (;;) {
            if (pending.size() >= 3) {
                size_t whole = 3u + get16(pending, 1);
                if (pending.size() >= whole) {
                    std::string f = pending.substr(0, whole);
                    pending.erase(0, whole);
                    return f;
                }
            }
            uint64_t now = nettest::now_ms();
            if (now >= until) return std::string();
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(until - now)) != 1) return std::string();
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::string();
            pending.append(buf, static_cast<size_t>(n));
        }
    }
    bool send(const std::string &bytes) {
        return nettest::send_all(fd, bytes);
    }
    // Whether the client closed its end (read gives end of stream) within timeout_ms.
    bool closed_by_peer(int timeout_ms = 5000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return false;
        char c;
        return recv(fd, &c, 1, MSG_PEEK) == 0;
    }
};

// The service under the test's control: a listener on 127.0.0.1, and the login answered from a
// thread so that nxrl_conn_open or nxrl_connect can run on the test's thread.
struct Service {
    nettest::HostListener listener;
    ServiceSide side;
    std::string login;  // the login frame as received
    std::thread worker;

    // Accepts one connection and answers its login with the given frame body (built from the
    // login's request id) or stays silent when answer returns empty.
    template <typename Answer>
    void answer_login(Answer answer) {
        worker = std::thread([this, answer] {
            side.fd = listener.accept_one();
            if (side.fd < 0) return;
            login = side.read_frame();
            if (login.size() < 7) return;
            std::string reply = answer(get32(login, 3));
            if (!reply.empty()) side.send(reply);
        });
    }
    void accept_logged_in(uint32_t user = 42, int extra = 2) {
        answer_login([user, extra](uint32_t id) { return frame(NXRL_LOGIN_OK, id, login_ok(user, std::string("\x7F\x00\x00\x01", 4), extra)); });
    }
    void join() {
        if (worker.joinable()) worker.join();
    }
    ~Service() { join(); }
};

// A connection to a service that accepted the login.
inline NxrlConnection *open_connection(Service &svc, uint32_t user = 42, int extra = 2) {
    svc.accept_logged_in(user, extra);
    uint32_t got_user = 0;
    uint8_t seen[4] = {};
    NxrlConnection *c = nxrl_conn_open("127.0.0.1", svc.listener.port, "NPWR05213_00", "Tester", 3658, &got_user, seen);
    svc.join();
    return c;
}

// The endpoint variables for the client, at the given port on 127.0.0.1.
inline void set_online(uint16_t port) {
    setenv("PS3_NET_ONLINE", "1", 1);
    setenv("NXRL_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
}

}  // namespace nxrltest
