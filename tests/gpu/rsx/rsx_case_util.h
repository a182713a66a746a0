// Lookups and translation of the assembler's case tables, shared by the shader tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "gpu/rsx/rsx_fp.h"
#include "tests/gpu/rsx/rsx_ucode_cases.h"

namespace rsx_ucode {

inline const VpCase &vp_case(const char *name) {
    for (const VpCase &c : kVpCases)
        if (std::strcmp(c.name, name) == 0) return c;
    ADD_FAILURE() << "no case " << name;
    return kVpCases[0];
}

inline const FpCase &fp_case(const char *name) {
    for (const FpCase &c : kFpCases)
        if (std::strcmp(c.name, name) == 0) return c;
    ADD_FAILURE() << "no case " << name;
    return kFpCases[0];
}

// The case's depth-comparison records, or null when it has none.
inline const RsxDepthCompareUnit *fp_case_depth_compare(const FpCase &c, RsxDepthCompareUnit out[16]) {
    for (int u = 0; u < 16; ++u) out[u] = RsxDepthCompareUnit{};
    for (uint32_t i = 0; i < c.dc_count; ++i)
        out[c.dc[i].unit] = {c.dc[i].kind, c.dc[i].func, c.dc[i].bilinear, c.dc[i].texel, c.dc[i].width, c.dc[i].height};
    return c.dc_count != 0 ? out : nullptr;
}

// Translates the case as its table says.
inline int fp_case_translate(const FpCase &c, char *out, size_t size, uint32_t *constants = nullptr) {
    RsxDepthCompareUnit dc[16];
    return rsx_fp_translate(c.bytes, c.size, c.control, c.cube, c.volume, c.table, fp_case_depth_compare(c, dc),
                            c.srgb, c.expand, out, size, constants);
}

}  // namespace rsx_ucode
