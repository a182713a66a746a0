// Test fixtures of the command front end: an IO-mapped command buffer in guest memory, an encoder
// for command words, and a recording backend that logs each slot call with its arguments.
#pragma once

#include "gpu/rsx/gcm_2d.h"
#include "gpu/rsx/gcm_walker.h"
#include "gpu/rsx/rsx_engine.h"
#include "gpu/rsx/rsx_state.h"
#include "gpu/rsx/rsx_switches.h"
#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_fifo.h"
#include "libs/gcm/gcm_flip.h"
#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rsx_test {

// The command buffer's region: 16 MiB at guest address IO_EA, IO offsets 0..16 MiB.
constexpr uint32_t IO_EA = 0x0A000000u;
constexpr uint32_t IO_SIZE = 0x01000000u;
constexpr uint32_t PUT_ADDR = GCM_CONTROL_BASE + GCM_PUT_OFFSET;
constexpr uint32_t GET_ADDR = GCM_CONTROL_BASE + GCM_GET_OFFSET;
constexpr uint32_t REF_ADDR = GCM_CONTROL_BASE + GCM_REF_OFFSET;

// Guest memory, cellGcmInit with the region and the walker enabled (as the RSX system calls do).
inline void setup_gcm() {
    ASSERT_TRUE(vm_reserve());
    ASSERT_EQ(cellGcmInit(0x10000, IO_SIZE, IO_EA), 0u);
    cellGcm_syscall_bringup(0);
    gcm_walker_reset_for_test();
}

// Command words written at IO offsets of the region.
struct FifoWriter {
    uint32_t io = 0;

    uint32_t ea(uint32_t at) const { return IO_EA + at; }
    FifoWriter &word(uint32_t w) {
        vm_poke32(ea(io), w);
        io += 4;
        return *this;
    }
    FifoWriter &method(uint32_t m, std::initializer_list<uint32_t> data, uint32_t subch = 0) {
        word(static_cast<uint32_t>(data.size()) << 18 | subch << 13 | m);
        for (uint32_t v : data) word(v);
        return *this;
    }
    FifoWriter &method(uint32_t m, const std::vector<uint32_t> &data, uint32_t subch = 0) {
        word(static_cast<uint32_t>(data.size()) << 18 | subch << 13 | m);
        for (uint32_t v : data) word(v);
        return *this;
    }
    FifoWriter &noninc(uint32_t m, std::initializer_list<uint32_t> data, uint32_t subch = 0) {
        word(0x40000000u | static_cast<uint32_t>(data.size()) << 18 | subch << 13 | m);
        for (uint32_t v : data) word(v);
        return *this;
    }
    FifoWriter &jump(uint32_t target) { return word(0x20000000u | target); }
    FifoWriter &call(uint32_t target) { return word(target | 2u); }
    FifoWriter &ret() { return word(0x00020000u); }
    FifoWriter &nop() { return word(0); }
    FifoWriter &reference(uint32_t value) { return method(0x50, {value}); }
    // PUT := the write position (a plain guest store, as the game's writers make).
    void put() const { vm_write32(PUT_ADDR, io); }
};

inline void walk() {
    cellGcm_rsx_process_fifo();
}

inline void walk_to_flip() {
    cellGcm_rsx_process_fifo_to_flip();
}

// The backend that records its slot calls, one line each.
struct Recorder {
    std::vector<std::string> calls;
    RsxBackendOps ops{};

    static Recorder &of(void *context) { return *static_cast<Recorder *>(context); }
    void add(const char *fmt, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
        char line[128];
        std::snprintf(line, sizeof line, fmt, a, b, c, d);
        calls.emplace_back(line);
    }

    Recorder() {
        ops.context = this;
        ops.set_render_target = [](void *c, const RsxState *) { of(c).add("set_render_target"); };
        ops.set_viewport = [](void *c, const RsxState *) { of(c).add("set_viewport"); };
        ops.set_blend = [](void *c, const RsxState *) { of(c).add("set_blend"); };
        ops.set_depth_stencil = [](void *c, const RsxState *) { of(c).add("set_depth_stencil"); };
        ops.set_color_mask = [](void *c, const RsxState *) { of(c).add("set_color_mask"); };
        ops.set_alpha_test = [](void *c, const RsxState *) { of(c).add("set_alpha_test"); };
        ops.set_shader = [](void *c, const RsxState *) { of(c).add("set_shader"); };
        ops.set_vertex_attribs = [](void *c, const RsxState *) { of(c).add("set_vertex_attribs"); };
        ops.clear = [](void *c, uint32_t mask, uint32_t color, float depth, uint32_t stencil) {
            of(c).add("clear mask=%X color=%08X depth=%u stencil=%u", mask, color,
                      static_cast<uint32_t>(depth * 1000000.0f), stencil);
        };
        ops.draw_arrays = [](void *c, uint32_t prim, uint32_t first, uint32_t count) {
            of(c).add("draw_arrays prim=%u first=%u count=%u", prim, first, count);
        };
        ops.draw_indexed = [](void *c, uint32_t prim, uint32_t first, uint32_t count) {
            of(c).add("draw_indexed prim=%u first=%u count=%u", prim, first, count);
        };
        ops.bind_texture = [](void *c, uint32_t unit, const RsxTextureUnit *t) {
            of(c).add("bind_texture unit=%u offset=%08X", unit, t->offset);
            return 0;
        };
    }
    // Only the calls that start with prefix.
    std::vector<std::string> only(const std::string &prefix) const {
        std::vector<std::string> out;
        for (const std::string &c : calls) {
            if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
        }
        return out;
    }
};

}  // namespace rsx_test
