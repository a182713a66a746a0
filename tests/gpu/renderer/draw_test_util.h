// The draw path without a device: guest memory and the GCM IO map of the front end's fixtures, a
// register state driven through the method handler, and the renderer's record with host buffers in
// place of the parity's upload streams and constant buffers (the streams then never grow).
#pragma once

#include "gpu/renderer/backend_slots.h"
#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/shader_cache.h"
#include "gpu/rsx/rsx_fetch.h"
#include "gpu/rsx/rsx_state.h"
#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_hle.h"
#include "runtime/memory/vm.h"
#include "tests/gpu/rsx/rsx_test_util.h"
#include "tests/guest/draw_ucode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace draw_test {

constexpr uint32_t LOCAL = GCM_LOCAL_ADDRESS;
constexpr uint32_t MAIN_IO = 0x80000000u;  // an array offset's main-memory bit

inline uint32_t fbits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

inline float bitsf(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

inline void put_be32(uint32_t ea, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(vm_base + ea, &v, 4);
}

inline void put_be16(uint32_t ea, uint16_t v) {
    vm_base[ea] = static_cast<uint8_t>(v >> 8);
    vm_base[static_cast<uint32_t>(ea + 1)] = static_cast<uint8_t>(v);
}

inline void put_bytes(uint32_t ea, const void *p, size_t n) {
    std::memcpy(vm_base + ea, p, n);
}

// The host buffers standing in for the parity's streams, made once per process.
struct Buffers {
    std::vector<uint8_t> vertices = std::vector<uint8_t>(64u << 20);
    std::vector<uint8_t> indices = std::vector<uint8_t>(16u << 20);
    std::vector<uint8_t> legacy = std::vector<uint8_t>(RENDERER_LEGACY_VB_BYTES);
    std::vector<uint8_t> vs_constants = std::vector<uint8_t>(static_cast<size_t>(VS_CONSTANT_SLOT_BYTES) * 8192);
    std::vector<uint8_t> ps_constants = std::vector<uint8_t>(static_cast<size_t>(PS_CONSTANT_SLOT_BYTES) * 8192);
};

inline Buffers &buffers() {
    static Buffers b;
    return b;
}

inline GfxRootSignature *fake_root() {
    static int root;
    return reinterpret_cast<GfxRootSignature *>(&root);
}

class DrawFixture : public ::testing::Test {
protected:
    std::unique_ptr<RsxState> st = std::make_unique<RsxState>();
    std::string cache;

    void SetUp() override {
        rsx_test::setup_gcm();
        draw_path_reset_switches_for_tests();
        vs_select_release();
        std::memset(static_cast<void *>(&g_renderer), 0, sizeof g_renderer);
        Buffers &b = buffers();
        RendererParity &p = g_renderer.parity[0];
        p.vertex_stream.mapped = b.vertices.data();
        p.vertex_stream.capacity = static_cast<uint32_t>(b.vertices.size());
        p.index_stream.mapped = b.indices.data();
        p.index_stream.capacity = static_cast<uint32_t>(b.indices.size());
        p.vb_mapped = b.legacy.data();
        p.vs_constants_mapped = b.vs_constants.data();
        p.ps_constants_mapped = b.ps_constants.data();
        g_renderer.parity_count = 1;
        g_renderer.pipeline_ready = 1;
        g_renderer.vp_root = fake_root();
        g_renderer.ready = 1;
        rsx_state_init(st.get());
        g_renderer.rsx = st.get();
        // The main vertex shader needs a device: the tests stand without it.
        g_main_vs.ready = 1;
        g_main_vs.highest_constant = 511;
        cache = (std::filesystem::temp_directory_path() /
                 ("vextor_draw_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .string();
        std::filesystem::remove_all(cache);
        setenv("PS3_SHADERCACHE", cache.c_str(), 1);
    }

    void TearDown() override {
        shader_cache_close(&g_vs_cache);
        shader_cache_close(&g_fp_cache);
        vs_select_release();
        index_pipeline_reset();
        g_renderer.rsx = nullptr;
        std::filesystem::remove_all(cache);
        cellGcmTerminate();
    }

    // Attribute a: an array at `offset` (bit 31: main memory through the IO map).
    void array(uint32_t a, uint32_t offset, uint32_t type, uint32_t size, uint32_t stride, uint32_t frequency = 0) {
        ASSERT_EQ(rsx_method(st.get(), 0x1680 + 4 * a, offset), 0);
        ASSERT_EQ(rsx_method(st.get(), 0x1740 + 4 * a, type | size << 4 | stride << 8 | frequency << 16), 0);
    }

    void upload_vp(const uint32_t *words, uint32_t count, uint32_t slot = 0) {
        ASSERT_EQ(rsx_method(st.get(), 0x1E9C, slot), 0);
        for (uint32_t i = 0; i < count; i++) ASSERT_EQ(rsx_method(st.get(), 0xB80 + 4u * (i % 32u), words[i]), 0);
        ASSERT_EQ(rsx_method(st.get(), 0x1EA0, slot), 0);
    }

    void begin(uint32_t primitive) { ASSERT_EQ(rsx_method(st.get(), 0x1808, primitive), 0); }
    void end() { ASSERT_EQ(rsx_method(st.get(), 0x1808, 0), 0); }

    // The layout the draw slots build for the current program, then a road.
    void arrays(uint32_t primitive, uint32_t first, uint32_t count) {
        int vs = st->shader_program != 0 ? vs_select(st.get()) : -1;
        draw_arrays_slot(primitive, first, count, vs >= 0 ? g_vs_table.entries[vs].input_mask : 0xFFFF);
    }
    void indexed(uint32_t primitive, uint32_t first, uint32_t count) {
        int vs = st->shader_program != 0 ? vs_select(st.get()) : -1;
        draw_indexed_slot(primitive, first, count, vs >= 0 ? g_vs_table.entries[vs].input_mask : 0xFFFF);
    }

    static const uint8_t *vertex_of(const DrawRecord &r, uint32_t v) {
        return g_renderer.parity[0].vertex_stream.mapped + r.vertex_offset + static_cast<size_t>(v) * r.vb_stride;
    }
    static uint32_t index_of(const DrawRecord &r, uint32_t i) {
        const uint8_t *p = g_renderer.parity[0].index_stream.mapped + r.index_offset;
        if (r.index_size == 2) {
            uint16_t s;
            std::memcpy(&s, p + 2 * i, 2);
            return s;
        }
        uint32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        return v;
    }
};

// What the front end's reference fetch gives for vertex index in the layout of mask.
inline std::vector<uint8_t> reference_vertex(const RsxState &st, uint32_t mask, uint32_t index) {
    uint32_t n = static_cast<uint32_t>(__builtin_popcount(mask & 0xFFFF));
    std::vector<uint8_t> out(n == 0 ? 16 : 16 * n, 0);
    uint32_t slot = 0;
    for (uint32_t a = 0; a < 16; ++a) {
        if ((mask & (1u << a)) == 0) continue;
        float v[4];
        rsx_fetch_vertex_attrib(&st, a, index, v);
        std::memcpy(out.data() + 16 * slot++, v, 16);
    }
    return out;
}

}  // namespace draw_test
