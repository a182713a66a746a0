// cellKb and cellKey2Char: the keyboard libraries. cellKb keeps two ports with their key state,
// buffer and key-code conversion; port 0 is connected from cellKbInit on, but nothing in the runner
// feeds it keys (the event entry is a row nobody calls), so it stays silent. cellKey2Char converts
// USB key codes to characters. Rows of the generated main list; any guest thread may call them.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_KB_ERROR_INVALID_PARAMETER = 0x80121202u;
constexpr uint32_t CELL_KB_ERROR_ALREADY_INITIALIZED = 0x80121203u;
constexpr uint32_t CELL_KB_ERROR_UNINITIALIZED = 0x80121204u;
constexpr uint32_t CELL_KB_ERROR_NO_DEVICE = 0x80121205u;

constexpr uint32_t CELL_K2C_ERROR_NO_HANDLE = 0x80121601u;
constexpr uint32_t CELL_K2C_ERROR_INVALID_HANDLE = 0x80121602u;
constexpr uint32_t CELL_K2C_ERROR_INVALID_PARAMETER = 0x80121603u;

#define KB_HANDLER(name)                                                                            \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

KB_HANDLER(cellKb_keyEvent_hle);
KB_HANDLER(cellKbInit_hle);
KB_HANDLER(cellKbEnd_hle);
KB_HANDLER(cellKbGetData_hle);
KB_HANDLER(cellKbGetInfo_hle);
KB_HANDLER(cellKbSetReadMode_hle);
KB_HANDLER(cellKbSetCodeType_hle);
KB_HANDLER(cellKbClearBuf_hle);

KB_HANDLER(cellKey2CharOpen_hle);
KB_HANDLER(cellKey2CharClose_hle);
KB_HANDLER(cellKey2CharKeyCodeToChar_hle);
KB_HANDLER(cellKey2CharSetMode_hle);
KB_HANDLER(cellKey2CharGetMode_hle);

#undef KB_HANDLER
