// The way the cellSpurs host tests call a handler: r3..r10 in, the 32-bit code of r3 out.
#pragma once

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

using Handler = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

inline uint32_t call(Handler h, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0,
                     uint64_t f = 0, uint64_t g = 0, uint64_t i = 0) {
    uint64_t r = h(a, b, c, d, e, f, g, i);
    EXPECT_EQ(r >> 32, 0u) << "results fill r3 as a 32-bit code";
    return static_cast<uint32_t>(r);
}

// One row of a table of hostile calls: the handler, r3..r9 and the code it must answer.
struct HostileCase {
    const char *what;
    Handler h;
    uint64_t a, b, c, d, e, f, g;
    uint32_t code;
};

// Polls the condition every millisecond for at most ms; its last answer.
template <class Cond>
bool wait_until(Cond &&c, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (c()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return c();
}

// A guest word the runtime's threads write while the test looks on (a task's lock-line commit, the
// taskset's bits, the kernel's counts), read under the reservation lock every one of those writers
// holds, so that the read is ordered with each write.
inline uint8_t locked_peek8(uint32_t a) {
    spu_resv_lock();
    const uint8_t v = vm_peek8(a);
    spu_resv_unlock();
    return v;
}
inline uint32_t locked_peek32(uint32_t a) {
    spu_resv_lock();
    const uint32_t v = vm_peek32(a);
    spu_resv_unlock();
    return v;
}
inline uint64_t locked_peek64(uint32_t a) {
    spu_resv_lock();
    const uint64_t v = vm_peek64(a);
    spu_resv_unlock();
    return v;
}
