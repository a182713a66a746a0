// cellCamera: a virtual camera that is always attached (unless PS3_CAMERA starts with '0') and
// draws a moving test picture, 640 x 480 bytes of RAW8, into a fixed guest frame buffer on every
// read. Rows of the generated main list; any guest thread may call them.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_CAMERA_ERROR_NOT_INIT = 0x80140801u;
constexpr uint32_t CELL_CAMERA_ERROR_PARAM = 0x80140803u;
constexpr uint32_t CELL_CAMERA_ERROR_DEVICE_NOT_FOUND = 0x80140805u;
constexpr uint32_t CELL_CAMERA_ERROR_NOT_STARTED = 0x80140807u;

constexpr uint32_t CAMERA_FRAME_ADDRESS = 0x03200000u;
constexpr uint32_t CAMERA_WIDTH = 640;
constexpr uint32_t CAMERA_HEIGHT = 480;
constexpr uint32_t CAMERA_FRAME_BYTES = CAMERA_WIDTH * CAMERA_HEIGHT;

// The test picture of frame number f (RAW8, rows of 640 bytes) into out.
void camera_draw_frame(uint32_t f, uint8_t *out);

#define CAMERA_HANDLER(name)                                                                        \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

CAMERA_HANDLER(cellCameraInit_hle);
CAMERA_HANDLER(cellCameraEnd_hle);
CAMERA_HANDLER(cellCameraOpenEx_hle);  // also cellCameraOpen
CAMERA_HANDLER(cellCameraGetBufferSize_hle);
CAMERA_HANDLER(cellCameraClose_hle);
CAMERA_HANDLER(cellCameraStart_hle);
CAMERA_HANDLER(cellCameraStop_hle);
CAMERA_HANDLER(cellCameraRead_hle);
CAMERA_HANDLER(cellCameraReadEx_hle);
CAMERA_HANDLER(cellCameraIsAvailable_hle);  // also cellCameraIsAttached
CAMERA_HANDLER(cellCameraIsOpen_hle);
CAMERA_HANDLER(cellCameraIsStarted_hle);
CAMERA_HANDLER(cellCameraGetType_hle);
CAMERA_HANDLER(cellCameraGetAttribute_hle);
CAMERA_HANDLER(cellCameraNotifyEventQueue2_hle);  // Set and Remove

#undef CAMERA_HANDLER
