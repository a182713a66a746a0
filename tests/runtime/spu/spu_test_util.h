// Shared by the SPU runtime tests: contexts on the heap, the test images loaded into them, runs of
// lifted code and of the interpreter, and instruction encoders for the words tests write by hand.
//
// ctest runs every TEST in its own process, so the registries (filled with the test images before
// main), the switches and the report counters start fresh in each; the binary run whole shares them.
#pragma once

#include "runtime/memory/vm.h"
#include "runtime/spu/spu_interp.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_runtime.h"
#include "tests/runtime/spu/images/spu_test_images.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace spu_test {

struct CtxDeleter {
    void operator()(SpuContext *c) const { spu_context_delete(c); }
};
using CtxPtr = std::unique_ptr<SpuContext, CtxDeleter>;

inline CtxPtr new_ctx() {
    return CtxPtr(spu_context_new());
}

// A context with the image's segments in its local store, running `image`.
inline CtxPtr image_ctx(const uint8_t *elf, uint32_t size, int32_t image) {
    CtxPtr c = new_ctx();
    uint32_t entry = 0;
    EXPECT_TRUE(spu_elf_load_ls(elf, size, c->ls, &entry));
    c->image = image;
    c->pc = entry;
    return c;
}
inline CtxPtr flow_ctx() {
    return image_ctx(spu_test_flow_elf, spu_test_flow_elf_size, SPU_TEST_FLOW);
}
inline CtxPtr compute_ctx() {
    return image_ctx(spu_test_compute_elf, spu_test_compute_elf_size, SPU_TEST_COMPUTE);
}

// The overlay's code, where it lies in its ELF.
inline const uint8_t *overlay_blob() {
    const uint32_t phoff = 52;
    const uint8_t *h = spu_test_overlay_elf + phoff;
    const uint32_t off = static_cast<uint32_t>(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7];
    return spu_test_overlay_elf + off;
}

// Lifted code from pc, as the LV2 thread runner starts it.
inline uint32_t run_lifted(SpuContext *c, uint32_t pc) {
    c->pc = pc;
    c->status = SPU_STATUS_RUNNING;
    return spu_run_lifted(spu_dispatch, c);
}

// The interpreter alone (image -1: no lifted hand-back), the image put back afterwards.
inline uint32_t run_interp(SpuContext *c, uint32_t pc) {
    const int32_t image = c->image;
    c->image = -1;
    const uint32_t r = spu_interp_run(c, pc, 0);
    c->image = image;
    return r;
}

// Instruction words by form.
inline uint32_t rr(uint32_t op, uint32_t rt, uint32_t ra, uint32_t rb) {
    return op << 21 | (rb & 0x7F) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F);
}
inline uint32_t rrr(uint32_t op, uint32_t rt, uint32_t ra, uint32_t rb, uint32_t rc) {
    return op << 28 | (rt & 0x7F) << 21 | (rb & 0x7F) << 14 | (ra & 0x7F) << 7 | (rc & 0x7F);
}
inline uint32_t ri7(uint32_t op, uint32_t rt, uint32_t ra, uint32_t i7) {
    return op << 21 | (i7 & 0x7F) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F);
}
inline uint32_t ri8(uint32_t op, uint32_t rt, uint32_t ra, uint32_t i8) {
    return op << 22 | (i8 & 0xFF) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F);
}
inline uint32_t ri10(uint32_t op, uint32_t rt, uint32_t ra, uint32_t i10) {
    return op << 24 | (i10 & 0x3FF) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F);
}
inline uint32_t ri16(uint32_t op, uint32_t rt, uint32_t i16) {
    return op << 23 | (i16 & 0xFFFF) << 7 | (rt & 0x7F);
}
inline uint32_t ri18(uint32_t op, uint32_t rt, uint32_t i18) {
    return op << 25 | (i18 & 0x3FFFF) << 7 | (rt & 0x7F);
}
constexpr uint32_t STOP = 0x00000000;
inline uint32_t stop(uint32_t code) {
    return code & 0x3FFF;
}

inline void put_words(SpuContext *c, uint32_t at, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        spu_ls_set_word(c, at, w);
        at += 4;
    }
}

inline void splat(SpuReg &r, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    r._u32[0] = a;
    r._u32[1] = b;
    r._u32[2] = c;
    r._u32[3] = d;
}

inline std::string reg_text(const SpuReg &r) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "{%08X %08X %08X %08X}", r._u32[0], r._u32[1], r._u32[2], r._u32[3]);
    return buf;
}

// The switches the runner's start-up sets, and diagnostic files kept out of the build folder.
inline void runner_environment() {
    setenv("SPU_INTERP_UNLIFTED", "1", 0);
    static std::string dump = testing::TempDir() + "spu_test_ls_" + std::to_string(getpid()) + ".bin";
    setenv("TQMX_SPU_LSDUMP", dump.c_str(), 0);
}

}  // namespace spu_test
