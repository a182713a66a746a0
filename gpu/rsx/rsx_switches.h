// The environment switches of the command walker, the 2D engine and the method handler, read once
// into one record. The diagnostics fold into one word: while it is 0 (the normal case) every
// diagnostic site costs a single test.
//
// Thread: read on the frame-clock thread (and by tests); the first use reads the environment.
#pragma once

#include <atomic>
#include <cstdint>

// Bits of RsxSwitches::diag, one per diagnostic switch that is present.
enum : uint64_t {
    RSX_DIAG_RATE = 1ull << 0,           // GCM_RATE
    RSX_DIAG_CTX = 1ull << 1,            // GCM_CTXDBG
    RSX_DIAG_DRAIN = 1ull << 2,          // GCM_DRAINDBG
    RSX_DIAG_SCANREF = 1ull << 3,        // GCM_SCANREF
    RSX_DIAG_SNAP = 1ull << 4,           // GCM_FIFO_SNAP
    RSX_DIAG_WORD_STATS = 1ull << 5,     // GCM_WORD_STATS
    RSX_DIAG_FLIPCOUNT = 1ull << 6,      // GCM_FLIPCOUNT
    RSX_DIAG_RECDBG = 1ull << 7,         // GCM_RECDBG
    RSX_DIAG_TCONST_FIFO = 1ull << 8,    // TCONST_FIFO
    RSX_DIAG_SUBCH7 = 1ull << 9,         // GCM_SUBCH7
    RSX_DIAG_OBJ = 1ull << 10,           // GCM_OBJDBG
    RSX_DIAG_VAL_WATCH = 1ull << 11,     // GCM_VAL_WATCH
    RSX_DIAG_SUBCH_GATE = 1ull << 12,    // GCM_SUBCH_GATE
    RSX_DIAG_METHOD_HIST = 1ull << 13,   // GCM_METHOD_HIST
    RSX_DIAG_LIVE_FEED = 1ull << 14,     // RSX_LIVE_FEED_DBG
    RSX_DIAG_CIRCLE_DUMP = 1ull << 15,   // GCM_CIRCLE_DUMP
    RSX_DIAG_2D_TRACE = 1ull << 16,      // GCM2D_TRACE
    RSX_DIAG_2D_DST = 1ull << 17,        // GCM2D_DST
    RSX_DIAG_PERF_BLIT = 1ull << 18,     // PERF_BLIT
    RSX_DIAG_BLIT_GATE = 1ull << 19,     // NV3089_GATE
    RSX_DIAG_BLIT_FULL = 1ull << 20,     // NV3089_FULL
    RSX_DIAG_BLIT = 1ull << 21,          // NV3089_DBG
    RSX_DIAG_TRACE = 1ull << 22,         // RSX_TRACE
    RSX_DIAG_MT = 1ull << 23,            // MTDBG
    RSX_DIAG_SURF = 1ull << 24,          // SURFDBG
    RSX_DIAG_VPSEL = 1ull << 25,         // VPSEL
    RSX_DIAG_VDATA = 1ull << 26,         // VDATA_DBG
    RSX_DIAG_LOAD = 1ull << 27,          // LOAD_DBG
    RSX_DIAG_TCONST = 1ull << 28,        // TCONST_DBG
    RSX_DIAG_SEQ = 1ull << 29,           // SEQ_DBG
    RSX_DIAG_MVP = 1ull << 30,           // MVPDBG
    RSX_DIAG_VTX_TYPE = 1ull << 31,      // VTX_TYPEDBG
    RSX_DIAG_RTT_DUMP = 1ull << 32,      // RTT_DUMP (also tested again at each message)
};

struct RsxSwitches {
    // What the walker executes.
    uint32_t sema_acquire;     // GCM_SEMA_ACQUIRE: a mismatching acquire holds the walk
    uint32_t sema_acquire_ms;  // GCM_SEMA_ACQUIRE_MS: how long it may hold it (0: for ever)
    uint32_t full_frames;      // GCM_FULL_FRAMES: a flip word always ends the walk
    uint32_t subch1_2d;        // GCM_SUBCH1_2D: subchannel 1 goes to the 2D engine
    uint32_t get_eq_put;       // GCM_GET_EQ_PUT: drain walks publish PUT as GET
    uint32_t circle_passes;    // GCM_FIFO_CIRCLE_PASSES (default 4, 0 off)
    uint32_t bulk_off;         // the bulk copy paths are off
    // What the 2D engine does.
    uint32_t nv309e_blit;      // NV309E_BLIT (default 1): swizzled targets
    uint32_t rowcopy;          // NV3089_ROWCOPY (default 1)
    uint32_t scaled_rows;      // NV3089_SCALED_ROWS (default on)
    const char *scaled_rows_gate;  // NV3089_SCALED_ROWS_GATE: a file whose existence switches them
    uint32_t ppu_resv_store;   // PPU_RESV_STORE: host stores clear PPU reservations
    uint32_t write_watch;      // a guest write watch is set (PPU_WWATCH, PPU_WVAL)
    // Diagnostics: RSX_DIAG_* bits, and their arguments.
    uint64_t diag;
    uint32_t drain_every;      // GCM_DRAINDBG_EVERY (default 60)
    uint32_t snap_walks;       // GCM_FIFO_SNAP
    uint32_t word_stats_s;     // GCM_WORD_STATS
    uint32_t val_watch;        // GCM_VAL_WATCH (hexadecimal)
    const char *subch_gate;    // GCM_SUBCH_GATE
    uint32_t method_hist_s;    // GCM_METHOD_HIST
    uint32_t gcm2d_dbg;        // GCM2D_DBG (default 8)
    const char *blit_gate;     // NV3089_GATE
    uint32_t blit_dbg;         // NV3089_DBG
    uint32_t trace_n;          // RSX_TRACE: lines (its value when 2 or more, else 250)
};

// The record, read from the environment on first use. Read on every method word, so the test of
// "already read" is inline (one load).
extern RsxSwitches g_rsx_switches;
extern std::atomic<bool> g_rsx_switches_ready;
const RsxSwitches &rsx_switches_read();
inline const RsxSwitches &rsx_switches() {
    if (__builtin_expect(g_rsx_switches_ready.load(std::memory_order_acquire), 1)) return g_rsx_switches;
    return rsx_switches_read();
}
// Tests: the next rsx_switches() reads the environment again.
void rsx_switches_reset();
