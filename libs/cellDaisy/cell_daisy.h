// cellDaisy pipes: fixed-size entries in first-in, first-out order, held in host ring buffers and
// copied from and to guest memory. Rows of the generated main list; the game imports none of them.
// Any guest thread may call every function; none of them waits.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_DAISY_ERROR_INVAL = 0x80410B03u;   // argument or pipe handle
constexpr uint32_t CELL_DAISY_ERROR_NOMEM = 0x80410B04u;   // no free slot or no host memory
constexpr uint32_t CELL_DAISY_ERROR_FULL = 0x80410B05u;
constexpr uint32_t CELL_DAISY_ERROR_EMPTY = 0x80410B06u;

constexpr uint32_t DAISY_PIPE_COUNT = 32;
constexpr uint32_t DAISY_MAX_DEPTH = 256;
// Largest ring one pipe may hold (entry size x depth): a pipe is a mailbox between threads, not
// bulk storage, and 32 of them at this size stay within a sane share of host memory.
constexpr uint64_t DAISY_MAX_PIPE_BYTES = 16ull << 20;
constexpr uint32_t DAISY_ATTR_BYTES = 32;

#define DAISY_HANDLER(name)                                                                         \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

DAISY_HANDLER(cellDaisyPipeAttributeInitialize_hle);
DAISY_HANDLER(cellDaisyCreatePipe_hle);
DAISY_HANDLER(cellDaisyDestroyPipe_hle);
DAISY_HANDLER(cellDaisyPipePush_hle);   // also cellDaisyPipeTryPush
DAISY_HANDLER(cellDaisyPipePop_hle);    // also cellDaisyPipeTryPop
DAISY_HANDLER(cellDaisyPipeGetCount_hle);
DAISY_HANDLER(cellDaisyPipeGetFreeCount_hle);

#undef DAISY_HANDLER
