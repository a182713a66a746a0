// The debug record cellSpurs keeps of the lock-free queue it initialised last, for the developers'
// dump watcher: the queue's address, buffer, entry size and depth, and the first bytes of the first
// entries pushed since. The library writes it without a lock; a reader gets a snapshot that may
// mix an older and a newer push.
#pragma once

#include <cstdint>

constexpr uint32_t SPURS_LFQ_DEBUG_ENTRIES = 8;
constexpr uint32_t SPURS_LFQ_DEBUG_BYTES = 64;

struct SpursLfqDebug {
    uint32_t queue;   // guest address of the queue record
    uint32_t buffer;  // guest address of its entry buffer
    uint32_t size;    // entry size
    uint32_t depth;
    uint32_t count;   // entries copied below, at most 8
    uint8_t entries[SPURS_LFQ_DEBUG_ENTRIES][SPURS_LFQ_DEBUG_BYTES];  // first min(size, 64) bytes each
};

// Fills out and returns true once a lock-free queue was initialised; false (out untouched) before.
bool cellSpurs_lfq_debug_snapshot(SpursLfqDebug *out);
