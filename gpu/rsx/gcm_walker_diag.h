// The walker's diagnostic switches (GCM_RATE, GCM_CTXDBG, GCM_DRAINDBG, GCM_SCANREF, GCM_FIFO_SNAP,
// GCM_WORD_STATS, GCM_FLIPCOUNT, TCONST_FIFO, GCM_SUBCH7, GCM_OBJDBG, GCM_VAL_WATCH, GCM_SUBCH_GATE,
// GCM_METHOD_HIST, RSX_LIVE_FEED_DBG). None changes what is executed; the walker calls these only
// while the folded diagnostic word says one of them is set. Frame-clock thread only.
#pragma once

#include <cstdint>

void gcm_walk_diag_begin(uint32_t get, uint32_t put);
void gcm_walk_diag_end(const char *reason, uint32_t start_get, uint32_t get, uint32_t put);
void gcm_walk_diag_word(uint32_t word, uint32_t io, uint32_t ea, uint32_t put);
void gcm_walk_diag_flipword();
void gcm_walk_diag_header(uint32_t method, uint32_t count);
void gcm_walk_diag_method(uint32_t subchannel, uint32_t method, uint32_t value, uint32_t get);
