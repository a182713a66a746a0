// cellMouse: two mouse ports with movement accumulators and an eight-entry data ring. Nothing in
// the runner feeds them (the event entries are rows nobody calls), so no mouse is ever connected.
// Rows of the generated main list; any guest thread may call them.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_MOUSE_ERROR_INVALID_PARAMETER = 0x80121302u;
constexpr uint32_t CELL_MOUSE_ERROR_ALREADY_INITIALIZED = 0x80121303u;
constexpr uint32_t CELL_MOUSE_ERROR_UNINITIALIZED = 0x80121304u;
constexpr uint32_t CELL_MOUSE_ERROR_NO_DEVICE = 0x80121305u;

#define MOUSE_HANDLER(name)                                                                         \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

MOUSE_HANDLER(cellMouse_moveEvent_hle);
MOUSE_HANDLER(cellMouse_buttonEvent_hle);
MOUSE_HANDLER(cellMouse_wheelEvent_hle);
MOUSE_HANDLER(cellMouseInit_hle);
MOUSE_HANDLER(cellMouseEnd_hle);
MOUSE_HANDLER(cellMouseGetData_hle);
MOUSE_HANDLER(cellMouseGetDataList_hle);
MOUSE_HANDLER(cellMouseGetInfo_hle);
MOUSE_HANDLER(cellMouseSetTabletMode_hle);
MOUSE_HANDLER(cellMouseClearBuf_hle);

#undef MOUSE_HANDLER
