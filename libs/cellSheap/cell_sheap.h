// cellSheap shared heaps: a guest block the caller names, handed out in aligned blocks by a bump
// allocator that never reuses freed space. Rows of the generated main list; the game imports none
// of them. Any guest thread may call every function.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_SHEAP_ERROR_INVAL = 0x80410401u;   // argument or heap id
constexpr uint32_t CELL_SHEAP_ERROR_NOSLOT = 0x80410402u;  // all heap records in use
constexpr uint32_t CELL_SHEAP_ERROR_ALIGN = 0x80410403u;   // alignment not a power of two

constexpr uint32_t SHEAP_HEAP_COUNT = 8;
constexpr uint32_t SHEAP_MAX_BLOCKS = 256;
constexpr uint32_t SHEAP_DEFAULT_ALIGN = 16;

#define SHEAP_HANDLER(name)                                                                         \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

SHEAP_HANDLER(cellSheapInitialize_hle);
SHEAP_HANDLER(cellSheapFinalize_hle);
SHEAP_HANDLER(cellSheapAllocate_hle);
SHEAP_HANDLER(cellSheapFree_hle);
SHEAP_HANDLER(cellSheapQueryFree_hle);  // also cellSheapQueryMax

#undef SHEAP_HANDLER
