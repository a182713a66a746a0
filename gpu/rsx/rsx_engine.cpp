// No engine can be attached here, so the dispatch decision never gets past its first step and the
// coherence hooks return at once. What stays observable: the display-buffer notes, the flipped
// buffer, the live-draw display line and the vertex-state trace.
#include "gpu/rsx/rsx_engine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The flip-buffer id is masked with 7, so this count and that mask must change together.
constexpr uint32_t DISPLAY_NOTES = 8;
constexpr uint32_t VSTATE_TRACE_LINES = 512;

// Negative values in the switch fields mean the environment has not been read yet; after the first
// read the cached value answers until rsx_engine_reset_switches. The notes hold the last accepted
// display-buffer settings.
struct EngineState {
    std::atomic<int> requested_mode{-2};  // PS3VEXTOR_RSX_ENGINE: -2 unread, then 1, 0 or -1
    RsxDisplayNote notes[DISPLAY_NOTES];
    std::atomic<uint32_t> flip_buffer;
    std::atomic<int> live_draw{-1};
    // Live-draw back end.
    RsxDisplayNote live_notes[DISPLAY_NOTES];
    std::atomic<int> vstate_trace{-1};
    uint32_t vstate_lines;
    uint32_t live_frame;
};

EngineState s_engine;

// Matches 0x1FC0 to 0x1FC3, 0x900 to 0x97F and 0x1740 to 0x177F. The masks leave out bits 13 to
// 15, so 0x3740 (subchannel 1) matches as 0x1740 does.
bool vertex_state_method(uint32_t m) {
    return (m & 0x1FFCu) == 0x1FC0u || (m & 0x1F80u) == 0x900u || (m & 0x1FC0u) == 0x1740u;
}

}  // namespace

int rsx_engine_dispatch_mode() {
    if (s_engine.requested_mode.load(std::memory_order_relaxed) == -2) {
        const char *v = std::getenv("PS3VEXTOR_RSX_ENGINE");
        int mode = 0;
        // Unset or empty gives 0, "dispatch" gives 1 and other text gives -1. The value is cached,
        // though the return below does not depend on it.
        if (v != nullptr && v[0] != '\0') mode = std::strcmp(v, "dispatch") == 0 ? 1 : -1;
        s_engine.requested_mode.store(mode, std::memory_order_relaxed);
    }
    // The request only matters to an attached engine; without engine callbacks the answer is 0.
    return 0;
}

void rsx_engine_feed_method(uint32_t, uint32_t) {}

void rsx_engine_set_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch,
                                   uint32_t width, uint32_t height) {
    if (id >= DISPLAY_NOTES) return;
    // A width or height of 0 still replaces the note, with valid set to 0, so an earlier buffer
    // under this id is forgotten.
    s_engine.notes[id] = {location, offset, pitch, width, height, (width != 0 && height != 0) ? 1u : 0u, 0};
}

void rsx_engine_set_flip_buffer(uint32_t id) {
    // Folds the id instead of rejecting it: 9 is stored as 1.
    s_engine.flip_buffer.store(id & 7u, std::memory_order_relaxed);
}

void rsx_engine_guest_read(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

void rsx_engine_guest_wrote(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

int rsx_live_draw_enabled() {
    int v = s_engine.live_draw.load(std::memory_order_relaxed);
    if (v < 0) {
        const char *s = std::getenv("RSX_LIVE_DRAW");
        v = (s != nullptr && s[0] != '0') ? 1 : 0;
        s_engine.live_draw.store(v, std::memory_order_relaxed);
    }
    return v;
}

// Returns 0 because nothing was copied here; the front end makes its own copy in guest memory.
int live_draw_blit(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}

int live_draw_resolve(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                      uint32_t, uint32_t, uint32_t) {
    return 0;
}

void live_draw_display_resolve(uint32_t, uint32_t, uint32_t, uint32_t) {}

void live_draw_set_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch,
                                  uint32_t width, uint32_t height) {
    if (id >= DISPLAY_NOTES) return;
    s_engine.live_notes[id] = {location, offset, pitch, width, height, (width != 0 && height != 0) ? 1u : 0u, 0};
    std::fprintf(stderr, "[live-draw] display buffer %u = loc%u:0x%08X pitch=%u %ux%u\n", id, location, offset,
                 pitch, width, height);
}

void live_draw_feed_method(uint32_t m, uint32_t v) {
    int trace = s_engine.vstate_trace.load(std::memory_order_relaxed);
    if (trace < 0) {
        trace = std::getenv("RSX_VERTEX_STATE_TRACE") != nullptr ? 1 : 0;
        s_engine.vstate_trace.store(trace, std::memory_order_relaxed);
    }
    // The count rises only for a printed line, so at most 512 lines appear between two resets,
    // however many methods pass.
    if (trace == 0 || s_engine.vstate_lines >= VSTATE_TRACE_LINES || !vertex_state_method(m)) return;
    // For 0x3740 this prints sub=1 and canonical=0x1740.
    std::fprintf(stderr, "[rsx-vstate] frame=%u raw=0x%04X sub=%u canonical=0x%04X arg=0x%08X\n",
                 s_engine.live_frame, m & 0xFFFFu, (m >> 13) & 7u, m & 0x1FFCu, v);
    std::fflush(stderr);
    s_engine.vstate_lines++;
}

RsxDisplayNote rsx_engine_display_note(uint32_t id) {
    return id < DISPLAY_NOTES ? s_engine.notes[id] : RsxDisplayNote{};
}

uint32_t rsx_engine_flip_buffer() {
    return s_engine.flip_buffer.load(std::memory_order_relaxed);
}

RsxDisplayNote live_draw_display_note(uint32_t id) {
    return id < DISPLAY_NOTES ? s_engine.live_notes[id] : RsxDisplayNote{};
}

// The notes and the flip buffer survive; the cached switches and the line count start afresh, so
// the next calls read the environment again.
void rsx_engine_reset_switches() {
    s_engine.requested_mode.store(-2);
    s_engine.live_draw.store(-1);
    s_engine.vstate_trace.store(-1);
    s_engine.vstate_lines = 0;
}
