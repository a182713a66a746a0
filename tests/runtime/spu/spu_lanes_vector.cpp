// The lane helpers on the build's intrinsic paths, in a namespace of their own (the test compares
// them with the plain ones of spu_lanes_test.cpp, which include the same header without them).
#include "runtime/spu/spu_fp.h"
#include "runtime/spu/spu_ls_hooks.h"
#include "tests/runtime/spu/spu_lanes_ops.h"

#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace spu_vector {
#include "runtime/spu/spu_lanes.h"
#if defined(PORT_SPU_SSE41) && !defined(SPU_LANES_SSE41)
#error "the intrinsic paths are not on"
#endif
const SpuLaneRow rows[] = {SPU_LANE_OPS(SPU_LANE_ROW)};
}  // namespace spu_vector

const SpuLaneRow *const spu_lane_rows_vector = spu_vector::rows;
