// The way the cellSpurs host tests call a handler: r3..r10 in, the 32-bit code of r3 out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

using Handler = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

inline uint32_t call(Handler h, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0,
                     uint64_t f = 0, uint64_t g = 0, uint64_t i = 0) {
    uint64_t r = h(a, b, c, d, e, f, g, i);
    EXPECT_EQ(r >> 32, 0u) << "results fill r3 as a 32-bit code";
    return static_cast<uint32_t>(r);
}
