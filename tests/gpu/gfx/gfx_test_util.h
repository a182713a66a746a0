// A device on the CPU driver with the validation layer and synchronization validation on, for tests
// of the device layer and the renderer: any validation error or warning fails the test that caused
// it (shut-down included, so the check runs after everything is released).
#pragma once

#include "gpu/gfx/gfx.h"
#include "gpu/gfx/gfx_compile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Gives tests a device, a queue and a fence, with helpers that compile shaders, make textures and
// buffers, record barriers and submit work. gfx_test_open fills one GfxTestDevice, gfx_test_run
// submits on its queue and blocks on its fence, and gfx_test_close drains the queue, releases in
// reverse order and then checks the validation counters. fence_value holds the last value
// signalled, so runs on one device must follow each other and share the same struct.
struct GfxTestDevice {
    GfxFactory *factory = nullptr;
    GfxDevice *device = nullptr;
    GfxQueue *queue = nullptr;
    GfxFence *fence = nullptr;
    uint64_t fence_value = 0;
};

// Prints what the validation layer said and how often.
inline std::string gfx_test_messages() {
    std::string all;
    for (const GfxDebugMessage &m : gfx_debug_take_messages()) {
        all += m.severity == 2 ? "[error] " : "[warning] ";
        all += m.text;
        all += '\n';
    }
    return all;
}

// Both counts go back to zero at the end, so a message fails one check and is not counted again by
// the next.
inline void gfx_test_expect_clean() {
    uint32_t errors = gfx_debug_error_count();
    uint32_t warnings = gfx_debug_warning_count();
    std::string text = gfx_test_messages();
    EXPECT_EQ(errors, 0u) << text;
    EXPECT_EQ(warnings, 0u) << text;
    gfx_debug_reset_counts();
}

// Stops at the first call that fails and leaves what was made so far in *t. A missing validation
// layer is recorded as a failure, but opening goes on.
inline bool gfx_test_open(GfxTestDevice *t) {
    gfx_debug_reset_counts();
    GfxFactoryDesc fd{nullptr, true, true};
    bool validation = false;
    if (gfx_factory_create(&fd, &t->factory, &validation) != GFX_OK) return false;
    EXPECT_TRUE(validation) << "the Khronos validation layer is missing";
    GfxAdapter *adapter = nullptr;
    if (gfx_factory_default_adapter(t->factory, &adapter) != GFX_OK) return false;
    if (gfx_device_create(adapter, &t->device) != GFX_OK) return false;
    t->queue = gfx_device_queue(t->device);
    return gfx_fence_create(t->device, 0, &t->fence) == GFX_OK;
}

// The queue is drained first because submitted work may still use the objects released below.
inline void gfx_test_close(GfxTestDevice *t) {
    if (t->queue != nullptr) gfx_queue_wait_idle(t->queue);
    gfx_fence_release(t->fence);
    gfx_device_release(t->device);
    gfx_factory_release(t->factory);
    *t = GfxTestDevice{};
    gfx_test_expect_clean();
}

// Executes the list and waits until the GPU finished it.
inline void gfx_test_run(GfxTestDevice *t, GfxCommandList *list) {
    ASSERT_EQ(gfx_queue_execute(t->queue, 1, &list), GFX_OK);
    // The value must rise with each run: the first signals 1 over the initial 0, the next 2. A
    // repeated value would let the wait return before the new work is done.
    ASSERT_EQ(gfx_queue_signal(t->queue, t->fence, ++t->fence_value), GFX_OK);
    ASSERT_EQ(gfx_fence_wait(t->fence, t->fence_value, 10000), GFX_OK);
}

// A failed compile is recorded with the compiler's messages, and the function still returns.
inline std::vector<uint32_t> gfx_test_compile(const char *text, const char *target, const char *entry = "main") {
    GfxCompileRequest r;
    r.text = text;
    r.length = std::strlen(text);
    r.source_name = "test";
    r.entry = entry;
    r.target = target;
    GfxCompiledShader out;
    EXPECT_EQ(gfx_compile_hlsl(r, &out), 0) << out.messages;
    return out.spirv;
}

inline GfxResource *gfx_test_texture(GfxDevice *d, uint32_t w, uint32_t h, GfxFormat format, uint32_t flags,
                                     GfxResourceState state) {
    GfxResourceDesc desc{GFX_DIMENSION_TEXTURE2D, w, h, 1, 1, format, 1, flags};
    GfxResource *r = nullptr;
    EXPECT_EQ(gfx_create_committed_resource(d, GFX_HEAP_DEFAULT, &desc, state, nullptr, &r), GFX_OK);
    return r;
}

inline GfxResource *gfx_test_buffer(GfxDevice *d, uint32_t heap, uint64_t size) {
    GfxResourceDesc desc{GFX_DIMENSION_BUFFER, size, 1, 1, 1, GFX_FORMAT_UNKNOWN, 1, 0};
    GfxResource *r = nullptr;
    // The readback heap starts as a copy destination, so a copy into it needs no barrier first.
    EXPECT_EQ(gfx_create_committed_resource(d, heap, &desc, heap == GFX_HEAP_READBACK ? GFX_STATE_COPY_DEST
                                                                                        : GFX_STATE_GENERIC_READ,
                                            nullptr, &r),
              GFX_OK);
    return r;
}

inline void gfx_test_transition(GfxCommandList *l, GfxResource *r, GfxResourceState before, GfxResourceState after) {
    GfxBarrier b{r, GFX_ALL_SUBRESOURCES, before, after};
    gfx_cmd_barrier(l, 1, &b);
}

// The RGBA8 pixel at (x, y) of tightly packed rows of width w.
inline uint32_t gfx_test_pixel(const std::vector<uint8_t> &rgba, uint32_t w, uint32_t x, uint32_t y) {
    // Widened before multiplying. Red lands in the low byte: bytes 11 22 33 FF read as 0xFF332211.
    const uint8_t *p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
