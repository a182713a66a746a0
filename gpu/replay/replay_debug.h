// The frame driver's debugging aids: the filters that rewrite the frame's record list before it is
// replayed (RTT_STAT, RTT_DUMP, RTT_PASS, DRAW_LIMIT, DRAW_SKIP_TEX, DRAW_KEEP_TEX, DRAW_LAST_TEX),
// the diagnostics after the replay (MEMPEEK, VRAMSCAN, FRAME_BUDGET, RSX_DBG_TRACK) and the PERF
// report. All are off by default and cost a cached test when off.
//
// Thread: the frame-clock thread, inside render_frame.
#pragma once

#include <cstdint>

// The render-target statistics and the filters, on the frame's records.
void debug_filter_records();
// The diagnostics after the replay passes.
void debug_frame_diagnostics();

// The PERF report's clock (seconds) and the spans render_frame measures.
struct DebugPerfFrame {
    double start;        // the call's start
    double fence;        // the pacing and window waits
    double flush;        // the retention release
    double prepass;      // off-screen surfaces and per-record preparation
    uint32_t records;    // the frame's record count
    uint32_t vertices;   // the frame's compact vertices
    uint32_t vb_bytes;   // compact vertex and index bytes
    uint32_t ib_bytes;
};
bool debug_perf_on();
double debug_perf_now();
// At the end of a replayed call: the accumulators, and the report every 20th call.
void debug_perf_frame(const DebugPerfFrame &frame);

// Tests: every switch is read again and the counters start over.
void debug_reset_for_tests();
