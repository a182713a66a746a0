// One operation the lifter can emit, with the decoder's claims about it (see ppu_lift_effects_gen).
#pragma once

#include "runtime/ppu/ppu_context.h"

#include <cstddef>
#include <cstdint>

struct LiftEffectsRow {
    const char *name;    // the ppu_op_ suffix
    uint32_t word;       // the instruction
    int access;          // LiftAccess
    const char *reads;   // one '0' or '1' per slot, in slot order
    const char *writes;
    bool memory;         // it loads or stores: its register operands hold guest addresses
    bool timed;          // its result is the time base, different on every run
    bool (*run)(PpuContext *ctx);  // the operation (a branch or trap test returns its outcome)
    // The operation as the emitter spells it on the locals (the CR fields in locals of their own),
    // with the fields composed back into the word at the end; null for rows that run on the context.
    bool (*run_emitted)(PpuContext *ctx);
};

extern const LiftEffectsRow lift_effects_rows[];
extern const size_t lift_effects_row_count;

// A run of floating-point arithmetic that lifted code tests for NaNs once (lift_fp_run_statements):
// as the emitter spells it on the locals, and instruction by instruction on the context.
struct LiftFpRunRow {
    const char *what;
    void (*emitted)(PpuContext *ctx);
    void (*one_by_one)(PpuContext *ctx);
};

extern const LiftFpRunRow lift_fp_run_rows[];
extern const size_t lift_fp_run_row_count;
