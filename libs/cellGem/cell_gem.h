// cellGem: the motion-controller library with no controller. Initialisation and the queries work;
// everything that would need a tracked controller answers that there is none. Rows of the generated
// main list; any guest thread may call them.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_GEM_ERROR_NOT_INITIALIZED = 0x80121801u;
constexpr uint32_t CELL_GEM_ERROR_ALREADY_INITIALIZED = 0x80121802u;
constexpr uint32_t CELL_GEM_ERROR_INVALID_PARAMETER = 0x80121803u;
constexpr uint32_t CELL_GEM_NOT_CONNECTED = 0x80121804u;

#define GEM_HANDLER(name)                                                                           \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

GEM_HANDLER(cellGemInit_hle);
GEM_HANDLER(cellGemEnd_hle);
GEM_HANDLER(cellGemGetInfo_hle);
GEM_HANDLER(cellGemGetState_hle);
GEM_HANDLER(cellGemIsTrackableHue_hle);
GEM_HANDLER(cellGemGetHue_hle);
GEM_HANDLER(cellGemCalibrate_hle);
GEM_HANDLER(cellGemGetStatusFlags_hle);
GEM_HANDLER(cellGemWhenInitialised_hle);  // TrackHues, UpdateStart/Finish, Reset, the two Enable calls
GEM_HANDLER(cellGemGetMemorySize_hle);

#undef GEM_HANDLER
