// Per-frame performance accounting (PERF, RSX_STALL_TRACE): what start-up, the frame clock and the
// renderer's present path call. Until the accounting lands it stays disabled, so callers, which
// test perf_enabled() first, never ask it for a record.
#pragma once

#include <cstdint>

// One presented frame's accounting, in milliseconds unless marked.
struct PerfFrameStats {
    double t_ms;
    double dt_ms;
    double busy_ms;
    double ppu_ms;
    double fifo_other_ms;
    double tex_ms;
    double blit_ms;
    double spu_wait_ms;
    double spu_main_ms;
    double sleep_ms;
    double total_ppu_ms;
    double total_fifo_other_ms;
    double total_tex_ms;
    double total_blit_ms;
    double total_spu_wait_ms;
    double total_spu_main_ms;
    double total_sleep_ms;
    uint32_t flip_id;
    uint32_t top_method;
    uint32_t top_method_count;
};

// Main thread, at start-up: reads the switches and marks the calling thread as the main one.
void perf_init();
void perf_shutdown();
// Whether the accounting is on; the other calls are made only when it is.
bool perf_enabled();
// Frame clock thread: the record of the flip about to be presented.
void perf_flip_stats(uint32_t flip_id, PerfFrameStats *stats);
// After each presentation (frame clock or present worker): stall and average reports.
void perf_frame_report(const PerfFrameStats *stats, double end_ms);
