// The record of one guest flip that the frame clock hands to the renderer's presentation path and
// to the frame pacing.
#pragma once

#include <cstdint>

struct FlipRecord {
    uint32_t flip;       // the guest's flip-request count that this record presents
    uint32_t waited;     // 1 when presentation had to wait for the renderer
    uint32_t coalesced;  // guest flips merged into this one
    uint32_t late;       // 1 when the wait lasted more than 16.7 ms
};

// Called after each presented flip: end of presentation and its duration, in milliseconds.
using FramePacingFn = void (*)(double end_ms, double present_ms, const FlipRecord *record);
