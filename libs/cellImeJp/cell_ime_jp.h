// cellImeJp: the Japanese input method as a plain text buffer per handle (four handles, 255
// characters each): characters are added and removed, and the input and converted strings are both
// the buffer as it stands. Rows of the generated main list; any guest thread may call them.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_IMEJP_ERROR_PARAM = 0x80040603u;  // bad handle or argument
constexpr uint32_t CELL_IMEJP_ERROR_FULL = 0x80040604u;   // no free handle or the buffer is full

#define IMEJP_HANDLER(name)                                                                         \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

IMEJP_HANDLER(cellImeJpOpen_hle);
IMEJP_HANDLER(cellImeJpClose_hle);
IMEJP_HANDLER(cellImeJpReset_hle);
IMEJP_HANDLER(cellImeJpSetInputMode_hle);
IMEJP_HANDLER(cellImeJpGetInputMode_hle);
IMEJP_HANDLER(cellImeJpAddChar_hle);
IMEJP_HANDLER(cellImeJpBackspace_hle);
IMEJP_HANDLER(cellImeJpConfirm_hle);
IMEJP_HANDLER(cellImeJpGetString_hle);  // GetInputString and GetConvertedString

#undef IMEJP_HANDLER
