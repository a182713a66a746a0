// cellMic: the microphone library with no microphone: it initialises, and every device call answers
// that there is no device. Rows of the generated main list; any guest thread may call them.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_MIC_ERROR_NOT_INIT = 0x80140101u;
constexpr uint32_t CELL_MIC_ERROR_ALREADY_INIT = 0x80140102u;
constexpr uint32_t CELL_MIC_ERROR_PARAM = 0x80140103u;
constexpr uint32_t CELL_MIC_ERROR_DEVICE_NOT_FOUND = 0x80140104u;

#define MIC_HANDLER(name)                                                                           \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

MIC_HANDLER(cellMicInit_hle);
MIC_HANDLER(cellMicEnd_hle);
MIC_HANDLER(cellMicOpen_hle);
MIC_HANDLER(cellMicStart_hle);
MIC_HANDLER(cellMicRead_hle);
MIC_HANDLER(cellMicGetDeviceAttr_hle);
MIC_HANDLER(cellMicGetWord_hle);  // GetType and GetSignalState
MIC_HANDLER(cellMicSetNotifyCallback_hle);
MIC_HANDLER(cellMicGetDeviceGUID_hle);

#undef MIC_HANDLER
