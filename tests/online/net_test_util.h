// Shared pieces of the network tests: guest memory, calls of main-table rows, guest socket
// addresses, and loopback servers that record what they receive and answer from a script. Nothing
// here leaves 127.0.0.1. Module state is process-wide; ctest runs every TEST in its own process.
#pragma once

#include "platform/platform_net.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nettest {

// Guest scratch areas.
constexpr uint32_t G_ADDR = 0x10010000u;   // socket addresses
constexpr uint32_t G_OUT = 0x10011000u;    // result words
constexpr uint32_t G_TEXT = 0x10012000u;   // texts
constexpr uint32_t G_BUF = 0x10100000u;    // data buffers (1 MiB)
constexpr uint32_t G_BUF2 = 0x10200000u;
constexpr uint32_t G_TOP = 0xFFFFFFF0u;    // 16 bytes below the end of guest memory

inline uint32_t r32(uint64_t v) { return static_cast<uint32_t>(v); }

// A main-table row called as the dispatcher calls it.
inline uint64_t call(HleMainHandler fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0,
                     uint64_t e = 0, uint64_t f = 0, uint64_t g = 0, uint64_t h = 0) {
    return fn(a, b, c, d, e, f, g, h);
}

inline void put_text(uint32_t a, const std::string &s) {
    std::memcpy(vm_base + a, s.c_str(), s.size() + 1);
}

inline std::string get_text(uint32_t a) {
    return std::string(reinterpret_cast<const char *>(vm_base + a));
}

inline void put_bytes(uint32_t a, const void *p, size_t n) { std::memcpy(vm_base + a, p, n); }
inline std::string get_bytes(uint32_t a, size_t n) { return std::string(reinterpret_cast<const char *>(vm_base + a), n); }

// A guest socket address for 127.0.0.1 (or another dotted quad) and a port, with a virtual port.
inline void put_sockaddr(uint32_t a, uint16_t port, const char *ip = "127.0.0.1", uint16_t vport = 0) {
    uint8_t img[16] = {16, 2};
    img[2] = static_cast<uint8_t>(port >> 8);
    img[3] = static_cast<uint8_t>(port);
    inet_pton(AF_INET, ip, img + 4);
    img[8] = static_cast<uint8_t>(vport >> 8);
    img[9] = static_cast<uint8_t>(vport);
    put_bytes(a, img, sizeof img);
}

inline uint16_t sockaddr_port(uint32_t a) { return vm_peek16(a + 2); }

// Polls until cond holds, for at most ten seconds.
template <typename Cond>
bool eventually(Cond cond) {
    for (int i = 0; i < 10000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

inline uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

class GuestMemory : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vm_reserve()); }
};

// A plain host listener on 127.0.0.1 with an ephemeral port.
struct HostListener {
    int fd = -1;
    uint16_t port = 0;
    explicit HostListener(int backlog = 16) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, backlog);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~HostListener() {
        if (fd >= 0) close(fd);
    }
    // The next connection within timeout_ms, or -1.
    int accept_one(int timeout_ms = 10000) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

inline bool send_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace nettest
