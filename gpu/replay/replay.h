// The frame replay's own pieces between the driver (render_frame.cpp) and the draws
// (replay_draws.cpp): the per-record preparation (views, pipelines, sampler tables) and the pass
// that records the clears and draw calls into the scene target.
//
// Thread: the frame-clock thread, inside render_frame.
#pragma once

#include "gpu/renderer/renderer.h"

#include <cstdint>

struct GfxCommandList;

// Units of a record's view table start here in the parity's region of the shader-visible heap.
constexpr uint32_t REPLAY_VIEW_BASE = 80;
constexpr uint32_t REPLAY_SAMPLER_PAGES = 64;
constexpr uint32_t REPLAY_TABLES_PER_PAGE = 128;

// Phase 10: every record of the record parity gets its 16 views, its pipeline and (draws) its
// sampler table. False when the frame must end without being submitted (a sampler heap could not
// be made); the list is then still open.
bool replay_prepare(GfxCommandList *list, uint32_t parity);
// Phase 12: the records' clears and draws into the back-buffer index's scene target, which is
// bound with the back-buffer depth view on entry and again on return.
void replay_passes(GfxCommandList *list, uint32_t parity, uint32_t bb);
// The pipeline a record position holds in the parity (tests).
GfxPipeline *replay_pipeline_slot(uint32_t parity, uint32_t position);
// Process counters (tests, statistics).
struct ReplayStats {
    uint64_t pipeline_calls;
    uint64_t pipeline_misses;
    uint64_t pixel_compiles;
    uint64_t view_writes;
    uint64_t sampler_tables;
    uint64_t draws;
    uint64_t skipped;
};
extern ReplayStats g_replay_stats;
// Shut-down: the pipeline slots, the sampler heaps, the memo and the texture cache.
void replay_release();
// Tests: the switches are read again.
void replay_reset_switches_for_tests();
