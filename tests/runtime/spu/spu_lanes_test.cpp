// The lane helpers of lifted code: the plain C++ path (this file, built without the intrinsic paths)
// against the intrinsic paths (spu_lanes_vector.cpp) on random and edge operands. The interpreter and
// the differential check the intrinsic paths against the instruction set; this checks the plain ones.
#undef PORT_SPU_SSE41
#undef PORT_SPU_AVX2

#include "runtime/spu/spu_fp.h"
#include "runtime/spu/spu_ls_hooks.h"
#include "tests/runtime/spu/spu_lanes_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

namespace spu_plain {
#include "runtime/spu/spu_lanes.h"
#ifdef SPU_LANES_SSE41
#error "this copy must be the plain path"
#endif
// The list expands inside the namespace, so its entries bind to this copy of the helpers. The
// vector file expands the same list, which lets the test pair rows by index.
const SpuLaneRow rows[] = {SPU_LANE_OPS(SPU_LANE_ROW)};
constexpr int count = sizeof rows / sizeof rows[0];
}  // namespace spu_plain

const SpuLaneRow *const spu_lane_rows_plain = spu_plain::rows;

namespace {

// One draw in three comes from the table, the rest are raw 32-bit values. Uniform draws would
// almost never hit values such as 0x1F and 0x20, or 0x7FFF and 0x8000, where shift counts and
// signs change over.
uint32_t edge(std::mt19937 &rng) {
    static const uint32_t edges[] = {0,          1,          0x1F,       0x20,       0x3F,       0x40,
                                     0x7FFF,     0x8000,     0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000u,
                                     0xFFFFFFFFu, 0xFFFFFFF0u, 0x3F800000, 0x7F7FFFFF, 0x00400000, 0x80BFC0DFu};
    return rng() % 3 == 0 ? edges[rng() % (sizeof edges / sizeof edges[0])] : static_cast<uint32_t>(rng());
}

TEST(SpuLanes, ThePlainPathMatchesTheIntrinsicPath) {
    std::mt19937 rng(0x1A4E5);
    for (int i = 0; i < spu_plain::count; ++i) {
        const SpuLaneRow &plain = spu_lane_rows_plain[i], &vec = spu_lane_rows_vector[i];
        // Fatal on purpose: once the names differ, the later pairs would compare different
        // operations.
        ASSERT_STREQ(plain.name, vec.name);
        for (int round = 0; round < 3000; ++round) {
            SpuReg a, b, c, t;
            for (int k = 0; k < 4; ++k) {
                a._u32[k] = edge(rng);
                b._u32[k] = edge(rng);
                c._u32[k] = edge(rng);
                t._u32[k] = edge(rng);
            }
            // Half the rounds keep ten bits (0 to 1023), the others seven (0 to 127), so small
            // immediates come up often.
            const uint32_t imm = static_cast<uint32_t>(rng()) & (rng() % 2 == 0 ? 0x3FF : 0x7F);
            // Both copies start from the same old target, so an operation that reads it or writes
            // only part of it still compares fairly.
            SpuReg tp = t, tv = t;
            plain.fn(tp, a, b, c, imm);
            vec.fn(tv, a, b, c, imm);
            // Compares bits, not numbers: +0 against -0 fails, while identical NaN patterns pass.
            if (std::memcmp(&tp, &tv, 16) != 0) {
                ADD_FAILURE() << plain.name << std::hex << " a={" << a._u32[0] << "," << a._u32[1] << "," << a._u32[2]
                              << "," << a._u32[3] << "} b={" << b._u32[0] << "," << b._u32[1] << "," << b._u32[2]
                              << "," << b._u32[3] << "} imm=" << imm << " plain {" << tp._u32[0] << "," << tp._u32[1]
                              << "," << tp._u32[2] << "," << tp._u32[3] << "} vector {" << tv._u32[0] << ","
                              << tv._u32[1] << "," << tv._u32[2] << "," << tv._u32[3] << "}";
                // Leaves only the rounds loop: one report per operation, then the next row runs.
                break;
            }
        }
    }
}

}  // namespace
